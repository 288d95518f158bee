#pragma once
// The server's memory for replies: the bytes of replies that connections
// have built and their clients have not yet taken, all connections together
// and per tenant database, each under a ceiling ([Server] ReplyMemoryBytes,
// and TenantReplyShare percent of it per tenant). It does no I/O; a
// connection asks it on its strand and acts on the answers.
//
//   what happens                                   counts                      refused / paused
//   a reply under kAlwaysFits (1 MiB)              nothing                     never
//   a larger reply that fits both ceilings         its bytes, for its tenant   -
//   a larger reply past the server's ceiling       nothing                     answered "… (ReplyMemoryBytes) …"
//   a larger reply past its tenant's ceiling       nothing                     answered "… (TenantReplyShare) …"
//   an outside call's reply (Force)                its bytes, for its tenant   never: its outcome must reach the client
//   the connection's replies all sent, or closed   given back                  -
//   a line, while the server or its tenant is      -                           a connection with replies unsent takes
//     at its ceiling (Over)                                                    no line until they are out
//
// A connection with nothing unsent always takes its next line: a budget
// held by others never keeps a client from being answered, only a large
// reply that cannot fit is refused, and it is never built past the room
// left (Room). One tenant holds at most its share, so a station with twenty
// slow readers leaves room for the other tenants. Replies under 1 MiB are
// not counted: a connection holds at most 2 MiB of them unsent
// (MAX_UNSENT_BYTES).
//
//   TReplyBudget b(TReplyBudgetLimits::For(256 << 20, 50));
//   TReplyRoom room = b.Room("velmar_demo");          // build the reply within room.Bytes
//   if (TReplyLimit l = b.Charge("velmar_demo", n); l != TReplyLimit::None) answer b.RefusalMessage(l);
//   ...  b.Release("velmar_demo", n);                 // once those bytes are sent
//
// The rows a line's reads take from PostgreSQL count too, while the line
// runs (TReplyReadMeter): past the first kAlwaysFits, in steps of as much,
// given back when the line's reply is built (which counts in their place). A read that
// cannot fit is stopped there and the line answered with the ceiling named,
// so many large reads at once never hold more than the budget of rows.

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

// Which ceiling a reply cannot fit under.
enum class TReplyLimit : uint8_t { None, Server, Tenant };

// The room left to a tenant's next reply, and the ceiling that leaves the least.
struct TReplyRoom {
  size_t Bytes = 0;
  TReplyLimit Limit = TReplyLimit::None;
};

class TReplyBudget {
 public:
  static constexpr size_t kAlwaysFits = 1024 * 1024;

  explicit TReplyBudget(TReplyBudgetLimits limits) : FLimits(limits) {}

  // Never less than kAlwaysFits.
  TReplyRoom Room(const std::string& tenant) const;
  // Counts a reply of `bytes` for `tenant`; None when it fits (or is too
  // small to count), else the ceiling it passes, nothing counted.
  TReplyLimit Charge(const std::string& tenant, size_t bytes);
  // Counts it whatever the ceilings (an outside call's outcome).
  void Force(const std::string& tenant, size_t bytes);
  void Release(const std::string& tenant, size_t bytes);
  // The server or the tenant is at its ceiling.
  bool Over(const std::string& tenant) const;
  std::string RefusalMessage(TReplyLimit limit) const;
  size_t Unsent() const;
  size_t Unsent(const std::string& tenant) const;
  const TReplyBudgetLimits& Limits() const { return FLimits; }

 private:
  const TReplyBudgetLimits FLimits;  // fixed at construction
  mutable std::mutex FLock;          // guards FTotal, FTenants
  size_t FTotal = 0;
  std::unordered_map<std::string, size_t> FTenants;  // only tenants with bytes counted
};

// One line's reads, counted for its tenant while the line runs.
class TReplyReadMeter final : public TReadMeter {
 public:
  static constexpr size_t kStep = TReplyBudget::kAlwaysFits;

  TReplyReadMeter(TReplyBudget& budget, std::string tenant) : FBudget(budget), FTenant(std::move(tenant)) {}
  ~TReplyReadMeter() override;
  TReplyReadMeter(const TReplyReadMeter&) = delete;
  TReplyReadMeter& operator=(const TReplyReadMeter&) = delete;

  bool Allow(size_t more) override;
  bool Refused() const override { return FRefused != TReplyLimit::None; }
  // The ceiling a read could not fit under (None: none was stopped).
  TReplyLimit RefusedBy() const { return FRefused; }

 private:
  TReplyBudget& FBudget;
  const std::string FTenant;
  size_t FTaken = 0;    // by the line's reads
  size_t FCharged = 0;  // of it, counted in the budget
  TReplyLimit FRefused = TReplyLimit::None;
};

}  // namespace velmar
