/*
 * Joins two random draws into the request's identifier and stores it in both the context and its
 * report.
 */
#include "Core/Steps/uRequestIdStep.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace velmar {

namespace {

// Draws lie in 0 .. 2147483646, so the first hex digit of each half is 0-7.
constexpr uint32_t kMaxDraw = 2147483646u;

uint32_t NextDraw() {
  // Each thread seeds its own generator, as std::mt19937 may not be shared without a lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> dist(0, kMaxDraw);
  return dist(generator);
}

}  // namespace

std::string TRequestIdStep::NewRequestId() {
  const uint32_t first = NextDraw();
  const uint32_t second = NextDraw();
  // The later draw comes first: draws 1 then 2 give 0000000200000001.
  return fmt::format("{:08X}{:08X}", second, first);
}

void TRequestIdStep::Execute(TPipelineContext& ctx) {
  ctx.RequestId = NewRequestId();
  ctx.Report.RequestId = ctx.RequestId;
}

void RegisterRequestIdStep() { RegisterPipelineStep<TRequestIdStep>(TRequestIdStep::STEP_ORDER); }

}  // namespace velmar
