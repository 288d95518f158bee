#pragma once
// Admission of client connections: which are served, which wait in the
// lobby, and which a cap refuses. It does no I/O and has no lock of its own:
// the server calls it under its connection lock, naming connections by id,
// and acts on the answers (wakes a connection the lobby lets in, answers a
// refusal and closes that connection). Nothing here ever picks a connection
// to close: a connection is refused when it arrives or when it presents a
// token, never later, and never to make room for another.
//
// Two rooms, apart from each other:
// - Connections without a live token (just accepted, sign-in lines, pings):
//   at most TokenlessMax served at once, TokenlessPerAddress per peer
//   address. The others wait in the lobby, unserved, at most LobbyMax in
//   all and LobbyPerAddress per address; a place that frees goes to the
//   waiting connection of the address holding the fewest places, the oldest
//   first. A newcomer that finds the lobby full (in all, or its address's
//   part) is refused at once: whoever already waits keeps its place.
// - Connections that presented a live token: at most MaxClients, TenantMax
//   per tenant database and UserMax per session holder (a signed-in user,
//   or a database role of the legacy "auth" from one address). A connection
//   counts for the tenant and holder of the token its latest line carried,
//   so a line with another token moves it, within the caps. A token
//   presented beyond one of them is refused; the token stays valid.
//   Token-less connections never take these places, so no flood of them
//   delays a signed-in terminal.
//
//   TAdmission a(limits);
//   if (a.Accept(id, "10.0.0.7") == TAdmit::Refused) { /* close it */ }
//   if (TCap cap = a.PresentToken(id, "velmar_demo", "velmar_demo\nusuario 3"); cap != TCap::None)
//     reply a.RefusalMessage(cap), then close;
//   a.Leave(id);
//   for (uint64_t w : a.TakeLetIn()) { /* w is served now */ }

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmar {

struct TAdmissionLimits {
  int MaxClients = 5000;  // connections with a live token
  int TenantMax = 500;    // of them, per tenant database
  int UserMax = 20;       // of them, per signed-in user
  int TokenlessMax = 2500;
  int TokenlessPerAddress = 10;
  int LobbyMax = 2500;
  int LobbyPerAddress = 10;

  // The rooms for a server of `maxClients` connections with a live token,
  // `tenantPercent` of them per tenant database, `userMax` per user; the
  // token-less room half as large, and the lobby as large as that.
  static TAdmissionLimits For(int maxClients, int tenantPercent, int userMax);
};

enum class TAdmit : uint8_t { Served, Waiting, Refused };
// Which cap a presented token met.
enum class TCap : uint8_t { None, Server, Tenant, User };

class TAdmission {
 public:
  explicit TAdmission(const TAdmissionLimits& limits);

  const TAdmissionLimits& Limits() const { return FLimits; }

  // A new connection from `peer`. Refused: nothing is kept of it.
  TAdmit Accept(uint64_t id, const std::string& peer);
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
  // Connections the lobby let in since the last call.
  std::vector<uint64_t> TakeLetIn();

  bool IsWaiting(uint64_t id) const;
  // The reply to a token refused by `cap`, naming the limit.
  std::string RefusalMessage(TCap cap) const;

  int Signed() const { return FSigned; }
  int Tokenless() const { return FTokenless; }
  int Waiting() const { return FWaiting; }

 private:
  enum class TPlace : uint8_t { Waiting, Tokenless, Signed };
  struct TEntry {
    std::string Peer;
    TPlace Place = TPlace::Waiting;
    std::string Tenant;
    std::string User;  // counted for this user; empty: for none
  };

  void LeavePlace(uint64_t id, TEntry& e);
  void LetIn();

  const TAdmissionLimits FLimits;
  std::unordered_map<uint64_t, TEntry> FEntries;
  std::unordered_map<std::string, std::deque<uint64_t>> FLobby;  // waiting, per address, the oldest first
  int FWaiting = 0;
  std::unordered_map<std::string, int> FTokenlessByPeer;
  std::unordered_map<std::string, int> FByTenant;
  std::unordered_map<std::string, int> FByUser;
  int FTokenless = 0;
  int FSigned = 0;
  std::vector<uint64_t> FLetIn;
};

}  // namespace velmar
