#pragma once
// Admission of client connections: which room a connection holds and which
// cap a presented token meets. It does no I/O and has no lock of its own:
// the server calls it under its connection lock, naming connections by id,
// and acts on the answers (closes the connection a full room gives up,
// answers a refusal and closes that connection).
//
// Two rooms, apart from each other:
// - Connections without a live token (just accepted, sign-in lines, pings):
//   every one is served at once, at most TokenlessMax together. A newcomer
//   that finds the room full takes the place of the connection that has
//   gone longest without sending a complete line (counted from its accept,
//   its last complete line or the reply to its last sign-in; a line waiting
//   unread in its socket counts as sent when the room is full, so a server
//   slow to read gives up nobody for it) among the addresses holding at
//   least a fair share of the room (the room over the addresses holding
//   any). No session is bound to that one, so nobody is signed out; a few
//   addresses filling the room, each within its own share, push out their
//   own connections, never a fresh address's station signing in, and a
//   swarm of single addresses its own quietest, never an office's terminals
//   signing in from one address. A connection
//   whose sign-in line is on the sign-in lane is never given up; one waiting
//   its address's sign-in delay is the client's own time, and goes like any
//   other (its quiet time counted from the line that waits).
// - Connections that presented a live token: at most MaxClients, TenantMax
//   per tenant database and UserMax per session holder (a signed-in user,
//   or a database role of the legacy "auth" from one address). A connection
//   counts for the tenant and holder of the token its latest line carried,
//   so a line with another token moves it, within the caps. A token
//   presented beyond one of them is refused; the token stays valid. A line
//   presenting a live token leaves the token-less room at once, so no flood
//   of token-less connections delays a signed-in terminal.
// A connection that closes leaves its room at once.
//
// What a peer without a token can hold is bounded per address and in time,
// so that a few addresses with many connections cost only themselves:
//
//   what                                   bound                       then
//   token-less connections of one address  TokenlessPerAddress         a newcomer from it takes the place of
//                                                                      its own connection longest without a
//                                                                      line, never another address's; when
//                                                                      every one of them is on the lane or has
//                                                                      a line unread, the newcomer is closed
//   a token-less connection's life         TokenlessLifeMs (the time   closed (LifeOver): its delays count,
//                                          on the lane not counted)    the server's time on its lines not
//   its failed sign-in lines               TokenlessFailedSignIns      closed after the reply to the last one
//   the whole room                         TokenlessMax                the quietest of the addresses holding
//                                                                      a fair share of the room or more
//   descriptors, when none is left         Shed                        an address holding more than an office
//                                                                      of a few stations, the one holding the
//                                                                      most, gives up its own (a line unread or
//                                                                      a line on the lane spares none of them);
//                                                                      else the chattiest, then of the address
//                                                                      holding the fewest, the quietest, never
//                                                                      one with a line unread nor one that just
//                                                                      signed in;
//                                                                      a newcomer of that address, when it holds
//                                                                      over a quarter of its share, is closed at
//                                                                      once (HoldsTheMost), shedding nobody
//
//   TAdmission a(limits);
//   if (uint64_t gone = a.Accept(id, "10.0.0.7", now, hasInput)) { /* close `gone` (may be `id` itself) */ }
//   a.LineArrived(id, now);  a.Serving(id, true, now);  a.Delayed(id, now);  ...  a.Serving(id, false, now);
//   if (a.SignInFailed(id)) close after the reply;  if (a.LifeOver(id, now)) close;
//   if (TCap cap = a.PresentToken(id, "velmar_demo", "velmar_demo\nusuario 3"); cap != TCap::None)
//     reply a.RefusalMessage(cap), then close;
//   a.Leave(id);

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace velmar {

struct TAdmissionLimits {
  int MaxClients = 5000;  // connections with a live token
  int TenantMax = 500;    // of them, per tenant database
  int UserMax = 20;       // of them, per signed-in user
  int TokenlessMax = 2500;
  int TokenlessPerAddress = 100;      // of them, per peer address (a NAT shop's terminals fit)
  uint64_t TokenlessLifeMs = 120000;  // a connection without a token, its lines' time on the lane not counted
  int TokenlessFailedSignIns = 100;   // failed sign-in lines of one connection without a token

  // The rooms for a server of `maxClients` connections with a live token,
  // `tenantPercent` of them per tenant database, `userMax` per user; the
  // token-less room half as large.
  static TAdmissionLimits For(int maxClients, int tenantPercent, int userMax);
};

// Which cap a presented token met.
enum class TCap : uint8_t { None, Server, Tenant, User };

class TAdmission {
 public:
  explicit TAdmission(const TAdmissionLimits& limits);

  const TAdmissionLimits& Limits() const { return FLimits; }

  // A new connection at tick `now`, served in the token-less
  // room. When the room was full, the connection that gave its place up
  // (already out of every room; the caller closes it); 0: none (every other
  // one is being served or has a line waiting, and the room holds one more
  // for a moment). `hasInput(id)`: bytes wait unread in that connection's
  // socket; it then counts as having sent a line at `now`.
  // `address` holding TokenlessPerAddress already, its own connection
  // longest without a line goes instead; `id` itself when none of them can.
  using THasInput = std::function<bool(uint64_t)>;
  uint64_t Accept(uint64_t id, const std::string& address, uint64_t now, const THasInput& hasInput = {});
  // A token-less connection sent a complete line at `now` ...
  void LineArrived(uint64_t id, uint64_t now);
  // ... or its sign-in line is on the sign-in lane (never given up
  // meanwhile; the time is the server's) or was answered at `now` ...
  void Serving(uint64_t id, bool serving, uint64_t now);
  // ... or waits its address's delay from `now` (the client's time: it
  // counts in its life, and it may be given up as quiet since its line).
  // Serving(id, true, …) again when the delay is over.
  void Delayed(uint64_t id, uint64_t now);
  // Its sign-in line was answered without success: true when that was the
  // last one its token-less life allows (the caller closes it after the reply).
  bool SignInFailed(uint64_t id);
  // Its sign-in line was answered with a session: until its next line
  // presents the token it is still token-less, but never shed for others.
  void SignedIn(uint64_t id);
  // Its token-less life is over at `now` (never while its line is on the lane).
  bool LifeOver(uint64_t id, uint64_t now) const;
  // No descriptor is left: the token-less connection to close first (out of
  // every room already); 0: none. An address holding more than an office of
  // a few stations (OfficeSize), the one holding the most, pays with its own:
  // its quietest without a line unread, else its quietest, else the one
  // longest on the lane. Otherwise the room is spread over offices and
  // single addresses, and a swarm of them pays before an office signing in:
  // the chattiest first (kChattyLines lines without a token: no station
  // signing in sends so many), then of the addresses holding the fewest the
  // quietest, sparing a line unread and a connection just signed in; with
  // none of those, the address holding the most loses its line longest on
  // the lane.
  uint64_t Shed(uint64_t now, const THasInput& hasInput = {});
  // Its line presents a live token of `tenant`, counted for `user` (the
  // session's holder: its signed-in user, or a legacy role from one
  // address). Asked for every line: None when it already holds that place,
  // or now holds a place of the signed-in room (from the token-less room, or
  // moved from the tenant and user it counted for before). Otherwise nothing
  // changed but that a connection refused for another user no longer counts
  // for the one it worked as.
  TCap PresentToken(uint64_t id, const std::string& tenant, const std::string& user);
  // It closed (or was refused after it was accepted).
  void Leave(uint64_t id);

  // The reply to a token refused by `cap`, naming the limit and what helps.
  std::string RefusalMessage(TCap cap) const;

  int Signed() const { return FSigned; }
  int Tokenless() const { return FTokenless; }
  int TokenlessOf(const std::string& address) const;
  // `address` holds token-less connections, and none holds more.
  bool HoldsTheMost(const std::string& address) const;

 private:
  enum class TPlace : uint8_t { Tokenless, Signed };
  using TQuietSet = std::set<std::pair<uint64_t, uint64_t>>;  // (when it last sent a line, id): the first goes first
  struct TEntry {
    TPlace Place = TPlace::Tokenless;
    // Token-less only:
    std::string Address;
    uint64_t Quiet = 0;      // when it last sent a line (or was answered)
    bool OnLane = false;     // its sign-in line is on the lane: in no quiet set
    uint64_t Accepted = 0;   // its life counts from here ...
    uint64_t LaneMs = 0;     // ... less the time its lines spent on the lane
    uint64_t LaneSince = 0;  // while OnLane
    int FailedSignIns = 0;
    int Lines = 0;          // complete lines it sent
    bool SignedIn = false;  // its sign-in was answered with a session
    // Signed only:
    std::string Tenant;
    std::string User;  // counted for this user; empty: for none
  };
  struct TAddressRoom {
    int Count = 0;
    TQuietSet Quiet;         // its token-less connections not on the lane
    TQuietSet OnLane;        // the others, by (when their line went to the lane, id)
    int RankedCount = 0;     // its key in FRank (0: not in it)
    uint64_t RankedKey = 0;  // ~0 less its quietest's time; 0: none quiet
  };

  void LeavePlace(uint64_t id, const TEntry& e);
  void Stamp(uint64_t id, TEntry& e, uint64_t quiet);  // moves it in the quiet sets
  void Unquiet(uint64_t id, const TEntry& e);          // out of the quiet sets
  void OffLane(uint64_t id, TEntry& e, uint64_t now);  // its line left the lane at `now`
  void Count(const std::string& address, int delta);   // its token-less count, ranked
  void Rank(const std::string& address, TAddressRoom& room);
  // Frees the place of the first of `from` that has no line unread; 0: none.
  uint64_t GiveUpQuietest(const TQuietSet& from, uint64_t now, const THasInput& hasInput);
  int FairShare(int room) const;
  int OfficeSize() const;
  uint64_t GiveUpOwn(const std::string& address, const THasInput& hasInput);
  uint64_t GiveUpFromASwarm(const THasInput& hasInput);
  uint64_t GiveUpBeyondFairShare(uint64_t now, const THasInput& hasInput, int fair, bool orOnLane);
  uint64_t GiveUpFromTheMost(uint64_t now, const THasInput& hasInput, bool orOnLane, int atLeast = 1);

  const TAdmissionLimits FLimits;
  std::unordered_map<uint64_t, TEntry> FEntries;
  // Token-less connections not on the lane: the whole room's, and each address's.
  TQuietSet FQuiet;
  std::unordered_map<std::string, TAddressRoom> FByAddress;
  // (token-less connections, ~0 less its quietest's time, address) of every
  // address holding one: the last gives a place up first.
  std::set<std::tuple<int, uint64_t, std::string>> FRank;
  std::unordered_map<std::string, int> FByTenant;
  std::unordered_map<std::string, int> FByUser;
  int FTokenless = 0;
  int FSigned = 0;
};

}  // namespace velmar
