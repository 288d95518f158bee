#include "uRequestScheduler.h"

#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <chrono>

namespace velmar {

namespace asio = boost::asio;

namespace {

// A line running longer than this wakes one more request worker.
constexpr auto kNudgeAfter = std::chrono::microseconds(1000);

// Lines before a session is bound share one key of the outside-call pool, of
// their own: the database a sign-in names is the client's choice, so an
// anonymous client waits only for other anonymous ones and never spends that
// tenant's share. No database name holds a NUL.
const std::string kAnonymousShareKey = std::string(1, '\0') + "anonimo";

}  // namespace

TRequestScheduler::TRequestScheduler(int workers, int workerSharePercent, int outsideWorkers, size_t outsideQueue,
                                     int outsideSharePercent)
    : FWorkerCount(workers < 1 ? 1 : workers),
      FWorkerShare(std::make_unique<TFairShare>(ShareOf(FWorkerCount, workerSharePercent))),
      FWork(asio::make_work_guard(FIo)),
      FNudge(std::make_unique<TWorkerNudge>(
          FWorkerCount, [this] { asio::post(FIo, [] {}); }, kNudgeAfter)),
      FOutside(std::make_unique<TOutsideCallPool>(outsideWorkers, outsideQueue, outsideSharePercent)) {}

TRequestScheduler::~TRequestScheduler() { Stop(); }

bool TRequestScheduler::EnterWorker(const std::string& tenant, std::function<void()> granted) {
  return FWorkerShare->Enter(tenant, std::move(granted));
}

void TRequestScheduler::LeaveWorker(const std::string& tenant) { FWorkerShare->Leave(tenant); }

void TRequestScheduler::SubmitOutside(const std::string& tenant, std::function<void()> job) {
  FOutside->Submit(tenant.empty() ? kAnonymousShareKey : tenant, std::move(job));
}

void TRequestScheduler::Start() {
  FNudge->Start();
  for (int i = 0; i < FWorkerCount; ++i)
    FWorkers.emplace_back([this, i] {
      FNudge->BindThread(i);
      for (;;) {
        try {
          FIo.run();
          return;
        } catch (const std::exception& e) {
          Logger().Error("Worker [" + ExceptionClassName(e) + "]: " + e.what());
        } catch (...) {
          Logger().Error("Worker: exceção desconhecida");
        }
      }
    });
}

void TRequestScheduler::Stop() {
  if (FStopped) return;
  FStopped = true;
  // Outside calls still running end on their own time-outs; nothing of them
  // may outlive the processor they call.
  FOutside->Stop();
  FWork.reset();
  FIo.stop();
  for (auto& t : FWorkers)
    if (t.joinable()) t.join();
  FNudge->Stop();
}

}  // namespace velmar
