// The request workers' io_context runs in single-thread mode: a worker busy
// with a long line must not keep the other connections' events waiting.

#include "Core/uWorkerNudge.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace velmar;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Two workers on one io_context like the server's, each bound to the watch.
struct TWorkers {
  asio::io_context Io{1};
  asio::executor_work_guard<asio::io_context::executor_type> Work = asio::make_work_guard(Io);
  TWorkerNudge Nudge{2, [this] { asio::post(Io, [] {}); }, 2ms};
  std::vector<std::thread> Threads;

  void Start() {
    Nudge.Start();
    for (int i = 0; i < 2; ++i)
      Threads.emplace_back([this, i] {
        Nudge.BindThread(i);
        Io.run();
      });
  }
  void Stop() {
    Work.reset();
    Io.stop();
    for (auto& t : Threads)
      if (t.joinable()) t.join();
    Nudge.Stop();
  }
  ~TWorkers() { Stop(); }
};

// Socket 1's handler blocks until released; socket 2's data comes while it
// blocks. True when socket 2's handler ran before the release.
bool SecondServedWhileFirstBlocks() {
  TWorkers w;
  asio::local::stream_protocol::socket a1(w.Io), b1(w.Io), a2(w.Io), b2(w.Io);
  asio::local::connect_pair(a1, b1);
  asio::local::connect_pair(a2, b2);
  char buf1[8], buf2[8];
  std::promise<void> firstStarted, secondRan;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  a1.async_read_some(asio::buffer(buf1), [&](const boost::system::error_code&, size_t) {
    TWorkerNudge::TBusy busy(w.Nudge);
    firstStarted.set_value();
    released.wait_for(30s);
  });
  a2.async_read_some(asio::buffer(buf2), [&](const boost::system::error_code&, size_t) { secondRan.set_value(); });
  w.Start();
  std::this_thread::sleep_for(100ms);  // pacing: one worker waits in the reactor, the other asleep
  asio::write(b1, asio::buffer("x", 1));
  firstStarted.get_future().wait();
  asio::write(b2, asio::buffer("y", 1));
  const bool served = secondRan.get_future().wait_for(20s) == std::future_status::ready;
  release.set_value();
  w.Stop();  // before the sockets and promises the handlers use go
  return served;
}

}  // namespace

TEST(WorkerNudge, ALongLineLetsAnotherWorkerTakeTheOtherConnections) {
  // Without the watch the single-thread io_context keeps the second
  // connection waiting for the whole first line (seen when this was built);
  // that half is not asserted here, since a worker that starts late on a
  // loaded machine takes the reactor and serves it anyway.
  EXPECT_TRUE(SecondServedWhileFirstBlocks());
}

TEST(WorkerNudge, WakesForALongLineOrABacklogNotForSpacedShortLines) {
  // A line is long after 50 ms: far beyond what a busy machine takes from a
  // thread inside a short line. Each wake awaited is waited for while the
  // line (or the backlog) goes on, with a generous deadline.
  std::atomic<int> wakes{0};
  TWorkerNudge nudge(
      1, [&] { ++wakes; }, 50ms);
  nudge.Start();
  std::thread worker([&] {
    nudge.BindThread(0);
    for (int i = 0; i < 20; ++i) {
      {
        TWorkerNudge::TBusy busy(nudge);
        TWorkerNudge::TBusy nested(nudge);
      }
      std::this_thread::sleep_for(1ms);  // pacing: idle between the lines
    }
    EXPECT_EQ(wakes.load(), 0) << "short lines with the worker idle between them";

    // Lines back to back: a backlog, like one long line.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (wakes.load() == 0 && std::chrono::steady_clock::now() < end) TWorkerNudge::TBusy busy(nudge);
    EXPECT_GE(wakes.load(), 1) << "a backlog of short lines";

    std::this_thread::sleep_for(1300ms);  // the watch parks after a quiet second: its own clock
    const int before = wakes.load();
    {
      TWorkerNudge::TBusy busy(nudge);
      end = std::chrono::steady_clock::now() + 20s;
      while (wakes.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);  // the line goes on: no second wake for it
    }
    EXPECT_EQ(wakes.load(), before + 1) << "one wake for the one long line after a quiet second";
  });
  worker.join();
  // A thread that is no bound worker marks nothing.
  const int before = wakes.load();
  {
    TWorkerNudge::TBusy busy(nudge);
    std::this_thread::sleep_for(100ms);  // twice the long line's time
  }
  EXPECT_EQ(wakes.load(), before);
}
