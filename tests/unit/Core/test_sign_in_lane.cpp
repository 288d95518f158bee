// The sign-in lane's turns between peer addresses: an address with sign-ins
// running never stands in front of one with fewer, so a flood from some
// addresses costs another address at most the lines already running.

#include "Core/uOutsideCalls.h"
#include "uRequestScheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace velmar;

namespace {

// Jobs that note their start and, when asked, wait to be let go.
class TLane {
 public:
  explicit TLane(int threads) : FPool(threads, kSignInPerAddress) {}
  ~TLane() {
    LetAllGo();
    FPool.Stop();
  }

  void Submit(const std::string& address, const std::string& name, bool held) {
    FPool.Submit(address, [this, name, held] {
      std::unique_lock<std::mutex> lk(FLock);
      FStarted.push_back(name);
      FChanged.notify_all();
      if (held) FChanged.wait(lk, [&] { return FAll || FLetGo.count(name) > 0; });
    });
  }
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lk(FLock);
    return FChanged.wait_for(lk, std::chrono::seconds(10), [&] { return FStarted.size() >= n; });
  }
  void LetGo(const std::string& name) {
    std::lock_guard<std::mutex> lk(FLock);
    FLetGo.insert(name);
    FChanged.notify_all();
  }
  void LetAllGo() {
    std::lock_guard<std::mutex> lk(FLock);
    FAll = true;
    FChanged.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lk(FLock);
    return FStarted;
  }
  void Stop() { FPool.Stop(); }

 private:
  TOutsideCallPool FPool;
  std::mutex FLock;  // guards the three below
  std::condition_variable FChanged;
  std::vector<std::string> FStarted;
  std::set<std::string> FLetGo;
  bool FAll = false;
};

}  // namespace

// Two threads, both held by a flooding address with four more lines queued;
// two other addresses send one line each after them. The first thread freed
// serves both newcomers before the flood's queue.
TEST(SignInLane, AnAddressWithoutLinesRunningGoesBeforeAFloodsQueue) {
  TLane lane(2);
  lane.Submit("10.0.0.1", "f0", true);
  lane.Submit("10.0.0.1", "f1", true);
  ASSERT_TRUE(lane.WaitStarted(2));
  for (const char* name : {"f2", "f3", "f4", "f5"}) lane.Submit("10.0.0.1", name, false);
  lane.Submit("10.0.0.2", "a0", false);
  lane.Submit("10.0.0.3", "b0", false);

  lane.LetGo("f0");
  ASSERT_TRUE(lane.WaitStarted(8));
  lane.LetAllGo();
  lane.Stop();
  const std::vector<std::string> started = lane.Started();
  const std::vector<std::string> after(started.begin() + 2, started.end());
  EXPECT_EQ(after, (std::vector<std::string>{"a0", "b0", "f2", "f3", "f4", "f5"}));
}

// Addresses with lines queued take turns, one line each, whatever their
// queues hold, in the order they came; a line ending gives its address its
// place back among those with as many running.
TEST(SignInLane, QueuedAddressesTakeTurnsOneLineEach) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // address, line, in arrival order
    std::vector<std::string> expected;                       // after the held first line
  };
  const std::vector<Case> cases = {
      {"two queues", {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"b", "b2"}}, {"a1", "b1", "a2", "b2", "a3"}},
      {"a newcomer behind a long queue",
       {{"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"a", "a4"}, {"c", "c1"}},
       {"a1", "c1", "a2", "a3", "a4"}},
      {"the held address keeps its place",
       {{"b", "b1"}, {"h", "h1"}, {"b", "b2"}, {"c", "c1"}},
       {"b1", "h1", "c1", "b2"}},
  };
  for (const Case& c : cases) {
    TLane lane(1);
    lane.Submit("h", "h0", true);
    ASSERT_TRUE(lane.WaitStarted(1)) << c.name;
    for (const auto& [address, line] : c.lines) lane.Submit(address, line, false);
    lane.LetGo("h0");
    ASSERT_TRUE(lane.WaitStarted(1 + c.lines.size())) << c.name;
    lane.LetAllGo();
    lane.Stop();
    const std::vector<std::string> started = lane.Started();
    EXPECT_EQ(std::vector<std::string>(started.begin() + 1, started.end()), c.expected) << c.name;
  }
}
