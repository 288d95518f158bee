#pragma once
// Admission of client connections: which room a connection holds and which
// cap a presented token meets. It does no I/O and has no lock of its own:
// the server calls it under its connection lock, naming connections by id,
// and acts on the answers (closes the connection a full room gives up,
// answers a refusal and closes that connection).
//
// Two rooms, apart from each other:
// - Connections without a live token (just accepted, sign-in lines, pings):
//   every one is served at once, at most TokenlessMax together, with no
//   limit per address. A newcomer that finds the room full takes the place
//   of the connection that has gone longest without sending a complete line
//   (counted from its accept, its last complete line or the reply to its
//   last sign-in; a line waiting unread in its socket counts as sent when
//   the room is full, so a server slow to read gives up nobody for it): no
//   session is bound to that one, so nobody is signed out, and neither
//   silent connections spread over many addresses nor one address (a NAT
//   office, the relay) can push out clients that are signing in. A
//   connection whose sign-in line is being served is never given up.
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
//   TAdmission a(limits);
//   if (uint64_t gone = a.Accept(id, now, hasInput)) { /* close connection `gone` */ }
//   a.LineArrived(id, now);  a.Serving(id, true, now);  ...  a.Serving(id, false, now);
//   if (TCap cap = a.PresentToken(id, "velmar_demo", "velmar_demo\nusuario 3"); cap != TCap::None)
//     reply a.RefusalMessage(cap), then close;
//   a.Leave(id);

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmar {

struct TAdmissionLimits {
  int MaxClients = 5000;  // connections with a live token
  int TenantMax = 500;    // of them, per tenant database
  int UserMax = 20;       // of them, per signed-in user
  int TokenlessMax = 2500;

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
  using THasInput = std::function<bool(uint64_t)>;
  uint64_t Accept(uint64_t id, uint64_t now, const THasInput& hasInput = {});
  // A token-less connection sent a complete line at `now` ...
  void LineArrived(uint64_t id, uint64_t now);
  // ... or its sign-in line is being served (never given up meanwhile) or
  // was answered at `now`.
  void Serving(uint64_t id, bool serving, uint64_t now);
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

 private:
  enum class TPlace : uint8_t { Tokenless, Signed };
  struct TEntry {
    TPlace Place = TPlace::Tokenless;
    uint64_t Quiet = 0;  // token-less: when it last sent a line (or was answered); 0: being served
    std::string Tenant;
    std::string User;  // counted for this user; empty: for none
  };

  void LeavePlace(uint64_t id, const TEntry& e);
  void Stamp(uint64_t id, TEntry& e, uint64_t quiet);                // moves it in FQuiet
  uint64_t GiveUpQuietest(uint64_t now, const THasInput& hasInput);  // the room is full: frees one place

  const TAdmissionLimits FLimits;
  std::unordered_map<uint64_t, TEntry> FEntries;
  // Token-less connections not being served, by (when they last sent a line, id): the first goes first.
  std::set<std::pair<uint64_t, uint64_t>> FQuiet;
  std::unordered_map<std::string, int> FByTenant;
  std::unordered_map<std::string, int> FByUser;
  int FTokenless = 0;
  int FSigned = 0;
};

}  // namespace velmar
