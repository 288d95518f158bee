#include "uRequestScheduler.h"

#include "Core/uClientGone.h"
#include "Core/uConnectGate.h"
#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <poll.h>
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
// Above the 32 bits of a context's index: a client socket, its descriptor below.
constexpr uint64_t kPeerMark = uint64_t{1} << 32;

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
  // No event asked: epoll reports a socket's error and hang-up whatever is
  // asked, so the watcher wakes for a reset (or a keep-alive's end) and never
  // for a line. A half-close is neither: its client still reads the answer.
  {
    // A new client: whatever was noted of an earlier socket of this number
    // (an event judged after its connection forgot it) is not of this one.
    std::lock_guard<std::mutex> lk(FGoneLock);
    if (static_cast<size_t>(fd) >= FPeers.size()) FPeers.resize(static_cast<size_t>(fd) + 1, TPeer::Unwatched);
    SetPeerLocked(fd, TPeer::Watched);
  }
  epoll_event gone{};
  gone.events = EPOLLET;
  gone.data.u64 = kPeerMark | static_cast<uint32_t>(fd);
  ::epoll_ctl(FWatchSet, EPOLL_CTL_ADD, fd, &gone);
  c.Connections.fetch_add(1);
}

void TRequestScheduler::Forget(int worker, int fd) {
  TContext& c = *FContexts[static_cast<size_t>(worker)];
  ::epoll_ctl(c.Canary, EPOLL_CTL_DEL, fd, nullptr);
  ::epoll_ctl(FWatchSet, EPOLL_CTL_DEL, fd, nullptr);
  // Taken even when the list is empty: the socket's number is not given
  // back (its close follows) while the watcher judges an event of it.
  std::lock_guard<std::mutex> lk(FGoneLock);
  if (static_cast<size_t>(fd) < FPeers.size()) SetPeerLocked(fd, TPeer::Unwatched);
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
  TClientGone& line = TClientGone::This();
  line.LineStarts(fd);
  FScheduler.Enter(*FScheduler.FContexts[static_cast<size_t>(FWorker)], fd, FWorker == worker, line);
  if (FScheduler.FGoneCount.load() > 0) FScheduler.LeftBefore(fd, line);
}

TRequestScheduler::TLine::~TLine() {
  FScheduler.Leave(*FScheduler.FContexts[static_cast<size_t>(FWorker)], FFd);
  TClientGone::This().LineEnds();
}

// A line starts: when it takes the context's last free thread, what the
// context already has to do (a posted handler, a timer, a slow write, a
// socket that became readable before the line) lends it now; else the
// canary is watched for what comes during the line.
void TRequestScheduler::Enter(TContext& c, int fd, bool own, TClientGone& line) {
  std::lock_guard<std::mutex> lk(c.Lock);
  c.BusyFds.push_back(fd);
  c.Lines.push_back(&line);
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
  if (auto it = std::find(c.BusyFds.begin(), c.BusyFds.end(), fd); it != c.BusyFds.end()) {
    c.Lines.erase(c.Lines.begin() + (it - c.BusyFds.begin()));
    c.BusyFds.erase(it);
  }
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
      if (ev[i].data.u64 & kPeerMark) {
        PeerGone(static_cast<int>(ev[i].data.u64 & 0xFFFFFFFFu));
        continue;
      }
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

// The socket is noted gone before the lines are looked at, and a line
// looks at the note after it is registered: a line that starts meanwhile is
// found one way or the other. A reset socket never comes back; its
// connection's own handlers close it.
void TRequestScheduler::PeerGone(int fd) {
  TCancelKey key;
  {
    std::lock_guard<std::mutex> gone(FGoneLock);
    // The event may be older than the socket that has the number now: its
    // connection forgotten, the socket shut by the server itself (hung up)
    // on its way to its close, or the number taken again. Only a client
    // socket watched now counts, and only in error or hung up; Forget waits
    // for this lock, so the number does not change hands meanwhile.
    // A socket noted gone already wakes it again for every shutdown and
    // error after (the server's own, as it closes): nothing more to do.
    if (fd < 0 || static_cast<size_t>(fd) >= FPeers.size() || FPeers[static_cast<size_t>(fd)] != TPeer::Watched) return;
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLERR | POLLHUP))) return;
    SetPeerLocked(fd, TPeer::Gone);
    for (auto& c : FContexts) {
      std::lock_guard<std::mutex> lk(c->Lock);
      auto it = std::find(c->BusyFds.begin(), c->BusyFds.end(), fd);
      if (it == c->BusyFds.end()) continue;
      key = c->Lines[static_cast<size_t>(it - c->BusyFds.begin())]->ClientLeft(fd);
      break;
    }
  }
  if (key) SendCancel(std::move(key));
}

void TRequestScheduler::LeftBefore(int fd, TClientGone& line) {
  std::lock_guard<std::mutex> lk(FGoneLock);
  // No read is in flight yet: nothing to send, its reads are only refused.
  if (static_cast<size_t>(fd) < FPeers.size() && FPeers[static_cast<size_t>(fd)] == TPeer::Gone) line.ClientLeft(fd);
}

void TRequestScheduler::SetPeerLocked(int fd, TPeer state) {
  TPeer& now = FPeers[static_cast<size_t>(fd)];
  if (now == TPeer::Gone) FGoneCount.fetch_sub(1);
  if (state == TPeer::Gone) FGoneCount.fetch_add(1);
  now = state;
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
