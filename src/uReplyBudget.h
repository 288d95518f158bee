#pragma once
// The server's memory for replies: the bytes of replies that connections
// have built and their clients have not yet taken, and of the results the
// lines being answered are reading, all connections together and per tenant
// database, each under a ceiling ([Server] ReplyMemoryBytes, and
// TenantReplyShare percent of it per tenant). Every byte counts, in whole
// pages. It does no I/O; a connection asks it on its strand and acts on the
// answers.
//
//   what happens                                   counts                      refused / paused
//   a reply the socket takes at once               nothing                     never
//   a reply under kAlwaysFits (64 KiB) left        the pages left unsent,      never: its refusal would take
//     unsent, a refusal, a line's outcome            for its tenant              as much
//   a larger reply that fits both ceilings         its pages, for its tenant   -
//   a larger reply past the server's ceiling       nothing                     answered "… (ReplyMemoryBytes) …"
//   a larger reply past its tenant's ceiling       nothing                     answered "… (TenantReplyShare) …"
//   a line's reads (TReplyReadMeter)               in kAlwaysFits steps, the   a read past a ceiling is stopped,
//                                                    first one whatever          or its rows dropped (a write's)
//   the connection's replies all sent, or closed   given back                  -
//   the room of a large reply a connection keeps   its pages, in a ceiling of  one past either is not kept
//     for its next one (2 s at most), and the        their own (KeepRoom): an    (the replies waiting are moved
//     buffer's room beyond replies waiting in it     eighth of each above        into a buffer of their size)
//   a line, while the server or its tenant is      -                           a connection with replies unsent takes
//     at its ceiling (Over)                                                    no line until they are out
//   a line being received, and the lines kept      all its room, for the       beyond its first kAlwaysFits, one
//     behind one that waits: the read buffer's       connection's tenant, or     past either: that connection is
//     room (TakeLine); a line handed to the          for that of a live token    answered so and closed
//     outside-call pool or the sign-in lane, while   in the line's first
//     it waits and runs there (its bytes)            kAlwaysFits bytes
//   the unfinished line of a connection without    all its room, from the      one past either: that connection is
//     a token, and the lines it keeps waiting        first page, per peer        answered so and closed
//                                                    address at most an eighth
//                                                    of a tenant's; beyond the
//                                                    first page also in a
//                                                    ceiling of all such lines
//                                                    (an eighth of the server's)
//
// Kept rooms and the lines of connections without a token never take room
// from a reply: they have ceilings of their own, so the server's memory for
// replies and lines is at most ten eighths of the budget, and a flood of
// unfinished lines from peers without a token refuses nobody else's reply.
//
// A connection with nothing unsent always takes its next line: a budget
// held by others never keeps a client from being answered, only a large
// reply that cannot fit is refused, and it is never built past the room
// left (Room). One tenant holds at most its share, so a station with twenty
// slow readers leaves room for the other tenants. A reply under kAlwaysFits
// is never refused but counted all the same once it waits, so the
// connections of one tenant, each with a few such replies unsent, stop
// taking lines at the share as those with large ones do.
//
//   TReplyBudget b(TReplyBudgetLimits::For(256 << 20, 50));
//   TReplyRoom room = b.Room("velmar_demo");          // build the reply within room.Bytes
//   if (TReplyLimit l = b.Charge("velmar_demo", n); l != TReplyLimit::None) answer b.RefusalMessage(l);
//   ...  b.Release("velmar_demo", n);                 // once those bytes are sent
//
// The rows a line's reads take from PostgreSQL count too, while the line
// runs (TReplyReadMeter), given back when the line's reply is built (which
// counts in their place). A read that cannot fit is stopped there and the
// line answered with the ceiling named, so many large reads at once never
// hold more than the budget of rows; a write's rows past it are read on and
// dropped, its client told that it ran and that they were not sent.

#include "Core/uReadMeter.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

struct TReplyBudgetLimits {
  size_t ServerBytes = 256u << 20;  // all connections together
  size_t TenantBytes = 128u << 20;  // one tenant database

  static TReplyBudgetLimits For(size_t serverBytes, int tenantPercent);
};

// Which ceiling a reply cannot fit under; Address: that of the lines of
// connections without a token (all of them, or those of one peer address).
enum class TReplyLimit : uint8_t { None, Server, Tenant, Address };

// The room left to a tenant's next reply, and the ceiling that leaves the least.
struct TReplyRoom {
  size_t Bytes = 0;
  TReplyLimit Limit = TReplyLimit::None;
};

class TReplyBudget {
 public:
  // A reply under this is never refused (a refusal takes about as much).
  static constexpr size_t kAlwaysFits = 64 * 1024;
  // What is counted is counted in whole pages.
  static constexpr size_t kPage = 4096;
  static size_t Pages(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }
  // Kept rooms take at most this fraction of each ceiling, beside it.
  static constexpr size_t kRoomShare = 8;

  explicit TReplyBudget(TReplyBudgetLimits limits) : FLimits(limits) {}

  // Never less than kAlwaysFits.
  TReplyRoom Room(const std::string& tenant) const;
  // Counts Pages(bytes) for `tenant`; None when they fit, else the ceiling
  // they pass, nothing counted.
  TReplyLimit Charge(const std::string& tenant, size_t bytes);
  // Counts Pages(bytes) whatever the ceilings: a small reply left unsent, a
  // refusal, a line's outcome.
  void Force(const std::string& tenant, size_t bytes);
  // Gives back Pages(bytes) counted before.
  void Release(const std::string& tenant, size_t bytes);
  // The empty room of a connection's reply buffer, kept for its next reply:
  // counted in the rooms' own ceilings (an eighth of the server's and of
  // the tenant's), true when it fits, else nothing counted and it is not kept.
  bool KeepRoom(const std::string& tenant, size_t bytes);
  void ReleaseRoom(const std::string& tenant, size_t bytes);
  size_t Rooms() const;
  // A connection's read buffer is to grow by `bytes` for the line it is
  // receiving: counted for `tenant` within both ceilings, as a reply; for a
  // connection without a token (`tenant` empty) in the ceilings of such
  // lines, for its peer `address`. None when it fits, else the ceiling it
  // passes, nothing counted. `first`: of those bytes, the ones of the line's
  // first part, which no other client's use refuses: for a tenant the first
  // kAlwaysFits, counted whatever the ceilings (as a small reply); for a
  // connection without a token its first page, counted for its address
  // only, so that peers filling the ceiling of all such lines never refuse
  // a fresh address's short line arriving in parts (the token-less room's
  // TokenlessMax connections hold at most a page each beside that ceiling).
  TReplyLimit TakeLine(const std::string& tenant, const std::string& address, size_t bytes, size_t first = 0);
  void ReleaseLine(const std::string& tenant, const std::string& address, size_t bytes, size_t first = 0);
  size_t TokenlessLines() const;  // beyond their first pages'

  // The answer to a connection closed for a line that cannot fit.
  std::string LineRefusalMessage(TReplyLimit limit) const;
  // The server or the tenant is at its ceiling.
  bool Over(const std::string& tenant) const;
  std::string RefusalMessage(TReplyLimit limit) const;
  // The ceiling named for a result whose rows were not sent.
  std::string LimitText(TReplyLimit limit) const;
  // The ceiling named for a text whose parse it stopped (a line, an answer).
  std::string ParseLimitText(TReplyLimit limit) const;
  size_t Unsent() const;
  size_t Unsent(const std::string& tenant) const;
  const TReplyBudgetLimits& Limits() const { return FLimits; }

 private:
  // Lines of connections without a token: at most these, all and per address.
  size_t TokenlessLineBytes() const { return FLimits.ServerBytes / kRoomShare; }
  size_t AddressLineBytes() const { return FLimits.TenantBytes / kRoomShare; }

  const TReplyBudgetLimits FLimits;  // fixed at construction
  mutable std::mutex FLock;          // guards FTotal, FTenants, FRooms, FTenantRooms, FLines, FAddressLines
  size_t FTotal = 0;
  std::unordered_map<std::string, size_t> FTenants;       // only tenants with bytes counted
  size_t FRooms = 0;                                      // rooms kept, all connections
  std::unordered_map<std::string, size_t> FTenantRooms;   // only tenants with rooms kept
  size_t FLines = 0;                                      // lines of connections without a token
  std::unordered_map<std::string, size_t> FAddressLines;  // only addresses with such lines counted
};

// One line's reads, counted for its tenant while the line runs: in steps of
// kStep, the first whatever the ceilings, the next ones only while they fit.
class TReplyReadMeter final : public TReadMeter {
 public:
  static constexpr size_t kStep = TReplyBudget::kAlwaysFits;

  TReplyReadMeter(TReplyBudget& budget, std::string tenant) : FBudget(budget), FTenant(std::move(tenant)) {}
  ~TReplyReadMeter() override;
  TReplyReadMeter(const TReplyReadMeter&) = delete;
  TReplyReadMeter& operator=(const TReplyReadMeter&) = delete;

  bool Allow(size_t more) override;
  void GiveBack(size_t bytes) override;
  bool TryAllow(size_t more) override;
  bool Refused() const override { return FRefused != TReplyLimit::None; }
  std::string LimitText() const override;
  // The ceiling a read could not fit under (None: none was stopped).
  TReplyLimit RefusedBy() const { return FRefused; }
  // An outside call's answer: counted with the line's reads, in the same
  // steps; past a ceiling the call is stopped, the line not refused.
  std::string TakeBody(size_t more) override;
  // A parse's memory (Core/uJsonBounded): as an answer's, its refusal
  // naming what was read.
  std::string TakeParse(size_t more) override;

 private:
  TReplyLimit Take(size_t more);
  // For TakeBody and TakeParse: None when `more` fits, else the ceiling, nothing of it counted.
  TReplyLimit TakeAside(size_t more);
  TReplyBudget& FBudget;
  const std::string FTenant;
  size_t FTaken = 0;    // by the line's reads, less what they gave back
  size_t FCharged = 0;  // of it, counted in the budget
  TReplyLimit FRefused = TReplyLimit::None;
};

}  // namespace velmar
