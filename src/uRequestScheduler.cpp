#include "uRequestScheduler.h"

#include "Core/uConnectGate.h"
#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;

namespace {

int NewEpoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error("epoll_create1 falhou");
  return fd;
}

// The watcher's mark for its own wake-up among the contexts' indexes.
constexpr uint32_t kWakeMark = 0xFFFFFFFFu;

// The context this thread runs (its worker's, or the one a spare is lent to).
thread_local int tWorker = -1;
// Jobs this thread runs once its current handler has returned (RunNext).
thread_local std::vector<std::function<void()>> tNext;

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Logger().Error(std::string(what) + " [" + ExceptionClassName(e) + "]: " + e.what());
  } catch (...) {
    Logger().Error(std::string(what) + ": exceção desconhecida");
  }
}

}  // namespace

TRequestScheduler::TContext::TContext(int index)
    : Index(index), Io(), Work(asio::make_work_guard(Io)), Canary(NewEpoll()) {
  // Its reactor's descriptors are opened now, not with its first
  // connection: the server's descriptors at rest are all there from the start.
  const asio::steady_timer opens(Io);
  const asio::ip::tcp::socket registers(Io);
}

TRequestScheduler::TContext::~TContext() { ::close(Canary); }

TRequestScheduler::TRequestScheduler(int workers, int workerSharePercent, int outsideWorkers, int tenantOutsideMax)
    : FWorkerCount(workers < 1 ? 1 : workers),
      FWorkerShare(std::make_unique<TFairShare>(ShareOf(FWorkerCount, workerSharePercent))),
      FOutside(std::make_unique<TOutsideCallPool>(outsideWorkers, tenantOutsideMax)),
      FSignIn(std::make_unique<TOutsideCallPool>(kSignInWorkers, kSignInPerAddress)),
      FSignInConnects(std::make_unique<TConnectGate>(kSignInConnectsPerAddress)),
      FWatchSet(NewEpoll()),
      FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FWake < 0) throw std::runtime_error("eventfd falhou");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kWakeMark;
  ::epoll_ctl(FWatchSet, EPOLL_CTL_ADD, FWake, &ev);
  for (int i = 0; i < FWorkerCount; ++i) {
    FContexts.push_back(std::make_unique<TContext>(i));
    // Registered disarmed: armed (one shot) only while all its threads are inside lines.
    epoll_event cev{};
    cev.events = 0;
    cev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(FWatchSet, EPOLL_CTL_ADD, FContexts.back()->Canary, &cev);
  }
}

TRequestScheduler::~TRequestScheduler() {
  Stop();
  ::close(FWake);
  ::close(FWatchSet);
}

asio::io_context& TRequestScheduler::Io(int worker) { return FContexts[static_cast<size_t>(worker)]->Io; }

int TRequestScheduler::Pick() const {
  int best = 0;
  int fewest = FContexts[0]->Connections.load();
  for (int i = 1; i < FWorkerCount; ++i) {
    const int n = FContexts[static_cast<size_t>(i)]->Connections.load();
    if (n < fewest) {
      fewest = n;
      best = i;
    }
  }
  return best;
}

void TRequestScheduler::Watch(int worker, int fd) {
  TContext& c = *FContexts[static_cast<size_t>(worker)];
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  ::epoll_ctl(c.Canary, EPOLL_CTL_ADD, fd, &ev);
  c.Connections.fetch_add(1);
}

void TRequestScheduler::Forget(int worker, int fd) {
  TContext& c = *FContexts[static_cast<size_t>(worker)];
  ::epoll_ctl(c.Canary, EPOLL_CTL_DEL, fd, nullptr);
  c.Connections.fetch_sub(1);
}

void TRequestScheduler::Armed(int worker, int delta) {
  TContext& c = *FContexts[static_cast<size_t>(worker)];
  c.Armed.fetch_add(delta);
  if (delta > 0) Nudge(c);
}

void TRequestScheduler::Nudge(TContext& c) {
  std::lock_guard<std::mutex> lk(c.Lock);
  LendLocked(c);
}

int TRequestScheduler::ThisWorker() { return tWorker; }

bool TRequestScheduler::RunNext(std::function<void()> job) {
  if (tWorker < 0) return false;
  tNext.push_back(std::move(job));
  return true;
}

// The jobs the handler just run left for this thread, and those they leave in turn.
void TRequestScheduler::RunNextJobs() {
  while (!tNext.empty()) {
    std::function<void()> job = std::move(tNext.front());
    tNext.erase(tNext.begin());
    Guarded("Worker", job);
  }
}

TRequestScheduler::TLine::TLine(TRequestScheduler& s, int worker, int fd)
    : FScheduler(s), FWorker(tWorker >= 0 ? tWorker : worker), FFd(fd) {
  FScheduler.Enter(*FScheduler.FContexts[static_cast<size_t>(FWorker)], fd, FWorker == worker);
}

TRequestScheduler::TLine::~TLine() { FScheduler.Leave(*FScheduler.FContexts[static_cast<size_t>(FWorker)], FFd); }

// A line starts: when it takes the context's last free thread, what the
// context already has to do (a posted handler, a timer, a slow write, a
// socket that became readable before the line) lends it now; else the
// canary is watched for what comes during the line.
void TRequestScheduler::Enter(TContext& c, int fd, bool own) {
  std::lock_guard<std::mutex> lk(c.Lock);
  c.BusyFds.push_back(fd);
  if (static_cast<int>(c.BusyFds.size()) < c.Runners) return;
  const bool others = c.Connections.load() > (own ? 1 : 0);
  if (c.Posted.load() > 0 || c.Armed.load() > 0 || (others && CanaryRang(c))) {
    LendLocked(c);
    return;
  }
  if (others) SetWatched(c, true);
}

void TRequestScheduler::Leave(TContext& c, int fd) {
  std::lock_guard<std::mutex> lk(c.Lock);
  // Lines end in any order.
  if (auto it = std::find(c.BusyFds.begin(), c.BusyFds.end(), fd); it != c.BusyFds.end()) c.BusyFds.erase(it);
  if (c.Watched) SetWatched(c, false);
}

bool TRequestScheduler::CanaryRang(TContext& c) {
  bool rang = false;
  epoll_event ev[32];
  for (;;) {
    const int n = ::epoll_wait(c.Canary, ev, 32, 0);
    for (int i = 0; i < n; ++i)
      if (std::find(c.BusyFds.begin(), c.BusyFds.end(), ev[i].data.fd) == c.BusyFds.end()) rang = true;
    if (n < 32) return rang;
  }
}

void TRequestScheduler::SetWatched(TContext& c, bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLONESHOT : 0;
  ev.data.u32 = static_cast<uint32_t>(c.Index);
  ::epoll_ctl(FWatchSet, EPOLL_CTL_MOD, c.Canary, &ev);
  c.Watched = on;
}

void TRequestScheduler::LendLocked(TContext& c) {
  if (static_cast<int>(c.BusyFds.size()) < c.Runners || c.Wanted) return;
  std::lock_guard<std::mutex> lk(FSpareLock);
  if (FStopping) return;
  if (FIdle == 0 && static_cast<int>(FSpareThreads.size()) >= FWorkerCount) return;  // every spare is lent
  c.Wanted = true;
  FAssigned.push_back(&c);
  if (FIdle > 0) {
    --FIdle;
    FSpareCv.notify_one();
  } else {
    FSpareThreads.emplace_back([this] { RunSpare(); });
  }
}

void TRequestScheduler::RunSpare() {
  for (;;) {
    TContext* c = nullptr;
    {
      std::unique_lock<std::mutex> lk(FSpareLock);
      FSpareCv.wait(lk, [this] { return FStopping || !FAssigned.empty(); });
      if (FStopping) return;
      c = FAssigned.front();
      FAssigned.erase(FAssigned.begin());
    }
    {
      std::lock_guard<std::mutex> lk(c->Lock);
      c->Wanted = false;
      // A line of it ended meanwhile: its thread does what there is.
      if (static_cast<int>(c->BusyFds.size()) < c->Runners) {
        std::lock_guard<std::mutex> spares(FSpareLock);
        ++FIdle;
        continue;
      }
      ++c->Runners;
      // The context has a free thread now: its canary needs no watching.
      if (c->Watched) SetWatched(*c, false);
    }
    tWorker = c->Index;
    for (;;) {
      size_t ran = 1;  // a handler that threw ran
      Guarded("Worker", [&] { ran = c->Io.run_one(); });
      RunNextJobs();
      std::lock_guard<std::mutex> lk(c->Lock);
      // Back to the spares once no line of the context runs: a busy
      // context keeps it, so that its lines do not lend and take it back
      // one by one.
      if (ran == 0 || c->BusyFds.empty()) {
        --c->Runners;
        break;
      }
    }
    tWorker = -1;
    std::lock_guard<std::mutex> lk(FSpareLock);
    if (FStopping) return;
    ++FIdle;
  }
}

// Woken only by a canary armed while every thread of its context is inside
// a line, or by Stop: an idle or quiet server leaves it asleep.
void TRequestScheduler::RunWatcher() {
  epoll_event ev[16];
  for (;;) {
    const int n = ::epoll_wait(FWatchSet, ev, 16, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.u32 == kWakeMark) return;
      TContext& c = *FContexts[ev[i].data.u32];
      std::lock_guard<std::mutex> lk(c.Lock);
      c.Watched = false;  // one shot
      if (static_cast<int>(c.BusyFds.size()) < c.Runners) continue;
      if (CanaryRang(c))
        LendLocked(c);
      else
        SetWatched(c, true);  // only the lines' own sockets rang
    }
  }
}

bool TRequestScheduler::EnterWorker(const std::string& tenant, int worker, std::function<void()> granted) {
  return FWorkerShare->Enter(tenant, std::move(granted), worker);
}

bool TRequestScheduler::TryEnterWorker(const std::string& tenant) { return FWorkerShare->TryEnter(tenant); }

void TRequestScheduler::LeaveWorker(const std::string& tenant, int next) { FWorkerShare->Leave(tenant, next); }

void TRequestScheduler::SubmitOutside(const std::string& tenant, std::function<void()> job) {
  FOutside->Submit(tenant, std::move(job));
}

void TRequestScheduler::SubmitSignIn(const std::string& peer, std::function<void()> job) {
  FSignIn->Submit(peer, [this, peer, job = std::move(job)] {
    TConnectGate::TScope scope(*FSignInConnects, peer);
    job();
  });
}

// One handler at a time, so that what a handler leaves for this thread
// (RunNext) runs right after it.
void TRequestScheduler::RunWorker(TContext& c) {
  tWorker = c.Index;
  for (;;) {
    size_t ran = 1;  // a handler that threw ran
    Guarded("Worker", [&] { ran = c.Io.run_one(); });
    RunNextJobs();
    if (ran == 0) return;  // stopped
  }
}

void TRequestScheduler::Start() {
  for (auto& c : FContexts) FWorkers.emplace_back([this, ctx = c.get()] { RunWorker(*ctx); });
  FWatcher = std::thread([this] { RunWatcher(); });
}

void TRequestScheduler::Stop() {
  if (FStopped) return;
  FStopped = true;
  // Outside calls still running end on their own time-outs; nothing of them
  // may outlive the processor they call.
  FOutside->Stop();
  FSignIn->Stop();
  for (auto& c : FContexts) {
    c->Work.reset();
    c->Io.stop();
  }
  std::vector<std::thread> spares;
  {
    std::lock_guard<std::mutex> lk(FSpareLock);
    FStopping = true;
    spares.swap(FSpareThreads);
  }
  FSpareCv.notify_all();
  const uint64_t one = 1;
  if (::write(FWake, &one, sizeof one) < 0) {
  }
  for (auto& t : FWorkers)
    if (t.joinable()) t.join();
  for (auto& t : spares)
    if (t.joinable()) t.join();
  if (FWatcher.joinable()) FWatcher.join();
}

}  // namespace velmar
