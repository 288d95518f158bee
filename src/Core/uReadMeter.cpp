/*
 * Holds each thread's current meter in a thread-local pointer; nested scopes restore the one they
 * replaced.
 */
#include "Core/uReadMeter.h"

namespace velmar {

namespace {
thread_local TReadMeter* tMeter = nullptr;
}  // namespace

TReadMeter* TReadMeter::Current() { return tMeter; }

TReadMeter::TScope::TScope(TReadMeter& meter) : FPrevious(tMeter) { tMeter = &meter; }

TReadMeter::TScope::~TScope() { tMeter = FPrevious; }

}  // namespace velmar
