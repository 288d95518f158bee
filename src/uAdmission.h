#pragma once
// Admission of client connections: which room a connection holds, which
// cap a presented token meets, and who gives a place up when there is none.
// It does no I/O and has no lock of its own (the known peers' table locks on
// its own): the server calls it under its connection lock, naming
// connections by id, and acts on the answers (closes the connection a full
// room gives up, answers a refusal and closes that connection).
//
// Two rooms, apart from each other:
// - Connections without a live token (just accepted, sign-in lines, pings):
//   every one is served at once, at most TokenlessMax together.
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
// Known peers and strangers (Core/uKnownPeers): a token-less connection is
// a known peer's when a station at its address signed in lately, else a
// stranger's. Strangers are counted per network block as well, since
// whoever holds one address of a block holds the whole block as easily.
// What strangers do costs only strangers: a known peer's connection is
// never given up for a stranger's, and among strangers the block holding
// the most pays. Nothing a flood chooses (how often it sends, how many
// addresses it spreads over) moves the cost onto a known peer, and a new
// shop (a first sign-in from a new address) competes with strangers only
// within its own block: a flood from other blocks holds more than it.
//
//   condition                              who goes first
//   an address holds TokenlessPerAddress   its own first-to-go; that one calm and younger than
//                                          TokenlessGraceMs: the newcomer is served past the share as
//                                          the address's first to go; nobody that could go: it is closed
//   the room is full, a known newcomer     the strangers' block holding the most, its first-to-go; no
//                                          stranger can go: the known address holding the most
//   the room is full, a stranger newcomer  its block gave a connection up for the room within
//                                          GivenUpMemoryMs: the newcomer takes the one place past the
//                                          room as the first to go (whoever held it goes; gone to another
//                                          block's newcomer, or held by a line on the lane or unread: the
//                                          newcomer is closed); else the strangers'
//                                          block holding the most (between blocks holding as many, the
//                                          newcomer's own is spared; one holding fewer than the newcomer's
//                                          own never pays); its own block holding the most: its
//                                          first-to-go, or past the share as above; nobody of it that can
//                                          go: the newcomer is closed; no stranger at all: the newcomer
//                                          is closed, never a known peer
//   no descriptor left (Shed)              the strangers' block holding the most: its first-to-go, then
//                                          one with a line unread, then its line longest on the lane; no
//                                          stranger: the known address holding the most, its first-to-go
//   no descriptor but the reserve          a stranger newcomer whose block holds the most strangers' (and
//   (RefusedInReserve)                     any) is closed at once, shedding nobody; a known one never
//   a token-less connection's life         TokenlessLifeMs: closed (LifeOver); its time on the lane is not
//                                          counted, a wait on a timer (its delay, the server's turn) is
//   its failed sign-in lines               TokenlessFailedSignIns: closed after the reply to the last one
//
// Within an address or a block, the first to go is the chattiest (kChattyLines
// lines without a token: no station signing in sends so many), then the one
// that came first (its accept; nothing it sends moves it, so a flood cannot
// keep itself behind a station whose user is still typing). Never one whose
// sign-in line is on the lane nor one whose sign-in was just answered with a
// session (its next line presents the token); a line waiting unread in its
// socket counts as sent when the room is full, so a server slow to read gives
// up nobody for it (it goes to the back). Between blocks holding as many, the
// one whose first-to-go came first pays.
//
// Two rules stop a flood from aiming the room at a station by coming back:
// a connection given up reconnects as a newcomer, so a swarm reopening at
// once what is closed would give up the whole room in turn in a moment. A
// strangers' block that gave a connection up for the full room (to another
// block's newcomer) pays for its own newcomers for a while: a swarm needs a
// fresh block for every place it takes. And within one address (a shop's
// NAT, shared with whoever sits behind it) or the block alone holding the
// most, a calm connection gets a sign-in's time before a newcomer of its
// own may take its place. The newcomer pays meanwhile: it is served past
// the share as the first to go, so a terminal reconnecting with its token
// (whose first line takes it out of this room) is never refused for it, and
// a flood's next newcomer gives up only the one before.
//
//   TAdmission a(limits, &KnownPeers());
//   if (uint64_t gone = a.Accept(id, "10.0.0.7", now, hasInput)) { /* close `gone` (may be `id` itself) */ }
//   a.LineArrived(id, now);  a.Serving(id, true, now);  a.Delayed(id, now);  ...  a.Serving(id, false, now);
//   if (a.SignInFailed(id)) close after the reply;  if (a.LifeOver(id, now)) close;
//   if (TCap cap = a.PresentToken(id, "velmar_demo", "velmar_demo\nusuario 3"); cap != TCap::None)
//     reply a.RefusalMessage(cap), then close;
//   a.PeerSignedIn("10.0.0.7", now);  // a token issued to a sign-in from there came back
//   a.Leave(id);

#include "Core/uKnownPeers.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmar {

struct TAdmissionLimits {
  int MaxClients = 5000;  // connections with a live token
  int TenantMax = 500;    // of them, per tenant database
  int UserMax = 20;       // of them, per signed-in user
  int TokenlessMax = 2500;
  int TokenlessPerAddress = 100;      // of them, per peer address (a NAT shop's terminals fit)
  uint64_t TokenlessLifeMs = 120000;  // a connection without a token, its lines' time on the lane not counted
  int TokenlessFailedSignIns = 100;   // failed sign-in lines of one connection without a token
  uint64_t TokenlessGraceMs = 30000;  // a calm connection's sign-in time, safe from its own address's newcomers
  uint64_t GivenUpMemoryMs = 30000;   // a strangers' block that gave one up for the room pays this long

  // The rooms for a server of `maxClients` connections with a live token,
  // `tenantPercent` of them per tenant database, `userMax` per user; the
  // token-less room half as large.
  static TAdmissionLimits For(int maxClients, int tenantPercent, int userMax);
};

// Which cap a presented token met.
enum class TCap : uint8_t { None, Server, Tenant, User };

class TAdmission {
 public:
  // `peers`: who is known, and a stranger's block; none: a table of its own
  // with the default settings.
  explicit TAdmission(const TAdmissionLimits& limits, TKnownPeers* peers = nullptr);

  const TAdmissionLimits& Limits() const { return FLimits; }

  // A new connection at tick `now`, served in the token-less room. The
  // connection that gave its place up (already out of every room; the
  // caller closes it), `id` itself when the newcomer is the one to close;
  // 0: none (the room was not full, or nobody but a known peer's or a line
  // on the lane or unread could go, and the room holds one more for a
  // moment). `hasInput(id)`: bytes wait unread in that connection's socket.
  using THasInput = std::function<bool(uint64_t)>;
  uint64_t Accept(uint64_t id, const std::string& address, uint64_t now, const THasInput& hasInput = {});
  // A token-less connection sent a complete line at `now` ...
  void LineArrived(uint64_t id, uint64_t now);
  // ... or its sign-in line is on the sign-in lane (never given up
  // meanwhile; the time is the server's) or was answered at `now` ...
  void Serving(uint64_t id, bool serving, uint64_t now);
  // ... or waits on a timer from `now`: its address's delay or the server's
  // turn (it counts in its life and its block's share, and it may be given
  // up meanwhile, in its turn). Serving(id, true, …) again when it runs.
  void Delayed(uint64_t id, uint64_t now);
  // Its sign-in line was answered without success: true when that was the
  // last one its token-less life allows (the caller closes it after the reply).
  bool SignInFailed(uint64_t id);
  // Its sign-in line was answered with a session: until its next line
  // presents the token it is still token-less, but never given up for others.
  void SignedIn(uint64_t id);
  // A token issued to a sign-in from `address` was presented at `now`: the
  // address is a known peer from now on, its token-less connections too.
  void PeerSignedIn(const std::string& address, uint64_t now);
  // Its token-less life is over at `now` (never while its line is on the lane).
  bool LifeOver(uint64_t id, uint64_t now) const;
  // The first time LifeOver holds, as things stand (its line going on the
  // lane puts it off); UINT64_MAX: never (it has a token, or its line is on the lane).
  uint64_t LifeDue(uint64_t id) const;
  // No descriptor is left: the token-less connection to close first (out of
  // every room already); 0: none. See the table above.
  uint64_t Shed(uint64_t now, const THasInput& hasInput = {});
  // No descriptor is left but the server's reserve: a newcomer from
  // `address` is closed at once, shedding nobody (its block pays).
  bool RefusedInReserve(const std::string& address, uint64_t now) const;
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
  // Token-less connections of strangers in `block` (TKnownPeers::BlockOf).
  int StrangersIn(const std::string& block) const;
  bool IsKnown(const std::string& address, uint64_t now) const { return FPeers->IsKnown(address, now); }

 private:
  enum class TPlace : uint8_t { Tokenless, Signed };
  using TGoSet = std::set<std::pair<uint64_t, uint64_t>>;  // (its order to go, id): the first goes first
  struct TEntry {
    TPlace Place = TPlace::Tokenless;
    // Token-less only:
    std::string Address;
    std::string Group;       // its stranger's block, or its known address
    bool Known = false;      // of a known peer
    uint64_t Turn = 0;       // its turn to go: its accept (later when spared for a line unread)
    uint64_t GoKey = 0;      // its order to go: the chatty first, then by Turn
    bool OnLane = false;     // its sign-in line is on the lane: in no go set
    uint64_t Accepted = 0;   // its life counts from here ...
    uint64_t LaneMs = 0;     // ... less the time its lines spent on the lane
    uint64_t LaneSince = 0;  // while OnLane
    int FailedSignIns = 0;
    int Lines = 0;          // complete lines it sent
    bool SignedIn = false;  // its sign-in was answered with a session
    bool Past = false;      // admitted past a share: the first to go, never spared for its sign-in's time
    // Signed only:
    std::string Tenant;
    std::string User;  // counted for this user; empty: for none
  };
  // The token-less connections of an address, of a strangers' block or of a known address.
  struct TRoom {
    int Count = 0;
    TGoSet ToGo;             // those not on the lane
    TGoSet OnLane;           // the others, by (when their line went to the lane, id)
    int RankedCount = 0;     // its key in its rank (0: not in it)
    uint64_t RankedKey = 0;  // ~0 less its first-to-go's key; 0: none off the lane
  };
  using TRank = std::set<std::tuple<int, uint64_t, std::string>>;  // (count, key, group): the last pays first
  enum class TGive : uint8_t { Room, Quiet, Shed };

  TRoom& GroupOf(const TEntry& e) { return (e.Known ? FKnownGroups : FStrangerGroups)[e.Group]; }
  TRank& RankOf(bool known) { return known ? FKnownRank : FStrangerRank; }
  void LeavePlace(uint64_t id, const TEntry& e);
  void Stamp(uint64_t id, TEntry& e, uint64_t turn);   // moves it in the go sets
  void Unquiet(uint64_t id, const TEntry& e);          // out of the go sets
  void OffLane(uint64_t id, TEntry& e, uint64_t now);  // its line left the lane at `now`
  void Count(const TEntry& e, int delta, bool address = true);
  void Rank(bool known, const std::string& group, TRoom& room);
  // The first of `from` that can go, by `how`; 0: none.
  // `grace`: a calm one accepted less than this before `now` is spared.
  // `beyond`: the newcomer stands past a share (one was spared and nobody
  // went, or the one that went stood past it).
  uint64_t GiveUpFirst(TRoom& from, uint64_t now, const THasInput& hasInput, TGive how, uint64_t grace = 0,
                       bool* beyond = nullptr);
  bool GaveUpLately(const std::string& block, uint64_t now);  // forgets what is older
  void GaveUp(const std::string& block, uint64_t now);
  // The groups of `rank` holding the most (`atLeast` each), in the order they pay; a few.
  std::vector<std::string> Most(const TRank& rank, int atLeast = 1) const;
  // Where a newcomer admitted past a share stands.
  enum class TPast : uint8_t { No, Own, Room };
  uint64_t GiveUpFor(bool knownNewcomer, const std::string& group, uint64_t now, const THasInput& hasInput,
                     TPast& past);
  TPast PastOf(uint64_t gone) const;

  const TAdmissionLimits FLimits;
  TKnownPeers FOwnPeers;
  TKnownPeers* const FPeers;
  std::unordered_map<uint64_t, TEntry> FEntries;
  std::unordered_map<std::string, TRoom> FByAddress;
  std::unordered_map<std::string, TRoom> FStrangerGroups;  // by block
  std::unordered_map<std::string, TRoom> FKnownGroups;     // by address
  TRank FStrangerRank;
  TRank FKnownRank;
  std::unordered_map<std::string, uint64_t> FGivenUp;  // strangers' block -> when it last gave one up for the room
  std::set<std::pair<uint64_t, std::string>> FGivenUpByAge;  // the same, the oldest first
  uint64_t FPastTheRoom = 0;  // the one place past the full room: a newcomer of a block that gave one up lately
  std::unordered_map<std::string, int> FByTenant;
  std::unordered_map<std::string, int> FByUser;
  int FTokenless = 0;
  int FSigned = 0;
};

}  // namespace velmar
