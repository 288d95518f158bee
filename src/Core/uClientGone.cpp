#include "uClientGone.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace velmar {

namespace {

// The cancels' own threads. PQcancel connects to PostgreSQL and waits for it
// to close the connection, with no time-out of its own: one PostgreSQL (or a
// proxy before it) never answers would hold its thread for good. So these
// threads are nobody else's (not the outside-call pool's, which a stop
// waits for), a few at most, and never joined: a cancel left unanswered
// holds one of them, not a stop of the server nor another tenant's call.
// Past kQueued cancels waiting, a cancel is dropped: its read runs to its
// end, as any read whose client stays.
class TCancelLane {
 public:
  void Send(TCancelKey key) {
    const std::lock_guard lock(FLock);
    if (FQueue.size() >= kQueued) return;
    FQueue.push_back(std::move(key));
    if (FIdle > 0) FReady.notify_one();
    // A cancel left unanswered keeps its thread: the next one takes another.
    if (FQueue.size() <= FIdle || FThreads >= kThreads) return;
    ++FThreads;
    std::thread([this] { Run(); }).detach();
  }

 private:
  static constexpr size_t kThreads = 4;
  static constexpr size_t kQueued = 1024;

  void Run() {
    std::unique_lock lock(FLock);
    for (;;) {
      ++FIdle;
      const bool some = FReady.wait_for(lock, std::chrono::minutes(1), [this] { return !FQueue.empty(); });
      --FIdle;
      if (!some) break;
      const TCancelKey key = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      // Its outcome changes nothing: the read fails or ends on its own, and
      // its connection is closed either way.
      char error[256];
      PQcancel(key.get(), error, sizeof error);
      lock.lock();
    }
    --FThreads;
  }

  std::mutex FLock;  // guards the three below
  std::condition_variable FReady;
  std::deque<TCancelKey> FQueue;
  size_t FThreads = 0;
  size_t FIdle = 0;
};

}  // namespace

void SendCancel(TCancelKey key) {
  // Never destroyed: its threads may outlive main.
  static TCancelLane* const lane = new TCancelLane;
  lane->Send(std::move(key));
}

TClientGone& TClientGone::This() {
  thread_local TClientGone tLine;
  return tLine;
}

// The watcher finds a record only between Enter and Leave of its line,
// under the scheduler's context lock, which orders its last look at the
// line before and these writes: no lock needed here.
void TClientGone::LineStarts(int fd) {
  if (FDepth++ > 0) return;
  FWrote = false;
  FFd = fd;
  FGone = false;
}

void TClientGone::LineEnds() { --FDepth; }

TCancelKey TClientGone::ClientLeft(int fd) {
  const std::lock_guard lock(FLock);
  if (fd != FFd) return {};
  FGone = true;
  if (!FKey || FTaken) return {};
  FTaken = true;
  return *FKey;
}

TCancellableRead::TCancellableRead(TPgConnection& conn, bool& cancelled)
    : FConn(conn), FCancelled(cancelled), FLine(TClientGone::This()) {
  const std::lock_guard lock(FLine.FLock);
  if (FLine.FGone) throw EClientGone();
  FLine.FKey = &conn.CancelKey();
  FLine.FTaken = false;
}

TCancellableRead::~TCancellableRead() {
  bool taken = false;
  {
    const std::lock_guard lock(FLine.FLock);
    taken = FLine.FTaken;
    FLine.FKey = nullptr;
    FLine.FTaken = false;
  }
  if (!taken) return;
  // The cancel may still be on its way to the backend: the connection ends
  // here, so it can never stop a statement run after this read.
  FConn.Close();
  FCancelled = true;
}

}  // namespace velmar
