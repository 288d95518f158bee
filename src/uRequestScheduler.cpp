#include "uRequestScheduler.h"

#include "Core/uConnectGate.h"
#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

namespace velmar {

namespace asio = boost::asio;

TRequestScheduler::TRequestScheduler(int workers, int workerSharePercent, int outsideWorkers, int tenantOutsideMax)
    : FWorkerCount(workers < 1 ? 1 : workers),
      FWorkerShare(std::make_unique<TFairShare>(ShareOf(FWorkerCount, workerSharePercent))),
      // More than one thread runs it: a worker taking a handler while others
      // wait wakes one more to take them.
      FIo(FWorkerCount),
      FWork(asio::make_work_guard(FIo)),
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
  for (int i = 0; i < FWorkerCount; ++i)
    FWorkers.emplace_back([this] {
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
}

}  // namespace velmar
