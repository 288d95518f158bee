#include "uRequestScheduler.h"

#include "Core/uConnectGate.h"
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

}  // namespace

TRequestScheduler::TRequestScheduler(int workers, int workerSharePercent, int outsideWorkers, int tenantOutsideMax)
    : FWorkerCount(workers < 1 ? 1 : workers),
      FWorkerShare(std::make_unique<TFairShare>(ShareOf(FWorkerCount, workerSharePercent))),
      FWork(asio::make_work_guard(FIo)),
      FNudge(std::make_unique<TWorkerNudge>(
          FWorkerCount, [this] { asio::post(FIo, [] {}); }, kNudgeAfter)),
      FOutside(std::make_unique<TOutsideCallPool>(outsideWorkers, tenantOutsideMax)),
      FSignIn(std::make_unique<TOutsideCallPool>(kSignInWorkers, kSignInPerAddress)),
      FSignInConnects(std::make_unique<TConnectGate>(kSignInConnectsPerAddress)) {}

TRequestScheduler::~TRequestScheduler() { Stop(); }

bool TRequestScheduler::EnterWorker(const std::string& tenant, std::function<void()> granted) {
  return FWorkerShare->Enter(tenant, std::move(granted));
}

void TRequestScheduler::LeaveWorker(const std::string& tenant) { FWorkerShare->Leave(tenant); }

void TRequestScheduler::SubmitOutside(const std::string& tenant, std::function<void()> job) {
  FOutside->Submit(tenant, std::move(job));
}

void TRequestScheduler::SubmitSignIn(const std::string& peer, std::function<void()> job) {
  FSignIn->Submit(peer, [this, peer, job = std::move(job)] {
    TConnectGate::TScope scope(*FSignInConnects, peer);
    job();
  });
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
  FSignIn->Stop();
  FWork.reset();
  FIo.stop();
  for (auto& t : FWorkers)
    if (t.joinable()) t.join();
  FNudge->Stop();
}

}  // namespace velmar
