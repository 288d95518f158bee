// A request worker inside a line holds nothing else of its context: a
// handler posted to it, and a socket of another of its connections that
// becomes readable, are run beside the line by a spare thread.

#include "uRequestScheduler.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace velmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One worker, its only thread held inside a line until Release.
struct THeldLine {
  TRequestScheduler Scheduler{1, 100, 1, 1};
  std::promise<void> Entered;
  std::promise<void> Released;

  // `fd`: the line's own socket; `watched`: the worker's connections.
  explicit THeldLine(int fd, std::initializer_list<int> watched = {}) {
    for (int w : watched) Scheduler.Watch(0, w);
    Scheduler.Start();
    std::shared_future<void> released = Released.get_future().share();
    Scheduler.Post(0, asio::make_strand(Scheduler.Io(0)), [this, fd, released] {
      const TRequestScheduler::TLine line(Scheduler, 0, fd);
      Entered.set_value();
      released.wait();
    });
    Entered.get_future().wait();
  }
  ~THeldLine() { Scheduler.Stop(); }
  void Release() { Released.set_value(); }
};

TEST(RequestScheduler, HandlerPostedWhileTheWorkerIsInsideALineRunsBesideIt) {
  THeldLine held(-1);
  std::promise<void> ran;
  held.Scheduler.Post(0, asio::make_strand(held.Scheduler.Io(0)), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  held.Release();
}

TEST(RequestScheduler, AnotherConnectionReadableWhileTheWorkerIsInsideALineIsServed) {
  int a[2];
  int b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  {
    THeldLine held(a[0], {a[0], b[0]});
    asio::posix::stream_descriptor other(held.Scheduler.Io(0), ::dup(b[0]));
    std::promise<void> readable;
    other.async_wait(asio::posix::stream_descriptor::wait_read,
                     [&readable](const boost::system::error_code&) { readable.set_value(); });
    ASSERT_EQ(::write(b[1], "x\n", 2), 2);
    EXPECT_EQ(readable.get_future().wait_for(10s), std::future_status::ready);
    held.Release();
    held.Scheduler.Forget(0, a[0]);
    held.Scheduler.Forget(0, b[0]);
  }
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace velmar
