// Shares of threads between tenant databases: the share itself and the
// outside-call pool that uses it.

#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace velmar;

TEST(FairShare, ShareOfThreads) {
  struct Case {
    int threads, percent, expected;
  };
  for (const Case& c : {Case{2, 50, 1}, Case{8, 50, 4}, Case{16, 50, 8}, Case{1, 50, 1}, Case{3, 50, 1},
                        Case{8, 100, 8}, Case{8, 0, 8}, Case{8, 101, 8}, Case{8, 1, 1}})
    EXPECT_EQ(ShareOf(c.threads, c.percent), c.expected) << c.threads << " threads, " << c.percent << "%";
}

TEST(FairShare, AKeyAtItsLimitWaitsInItsOwnQueueAndSlotsPassInOrder) {
  TFairShare share(2);
  std::vector<std::string> granted;
  auto waiter = [&](std::string name) { return [&granted, name] { granted.push_back(name); }; };
  EXPECT_TRUE(share.Enter("a", waiter("a1")));
  EXPECT_TRUE(share.Enter("a", waiter("a2")));
  EXPECT_FALSE(share.Enter("a", waiter("a3")));
  EXPECT_FALSE(share.Enter("a", waiter("a4")));
  EXPECT_TRUE(share.Enter("b", waiter("b1"))) << "another key never waits behind a";
  EXPECT_TRUE(granted.empty());
  EXPECT_EQ(share.Waiting("a"), 2u);

  share.Leave("a");
  EXPECT_EQ(granted, (std::vector<std::string>{"a3"}));
  EXPECT_EQ(share.Running("a"), 2) << "the slot passed on instead of freeing";
  share.Leave("a");
  share.Leave("a");
  EXPECT_EQ(granted, (std::vector<std::string>{"a3", "a4"}));
  EXPECT_EQ(share.Running("a"), 1);
  share.Leave("a");
  share.Leave("b");
  EXPECT_EQ(share.Running("a"), 0);
  EXPECT_EQ(share.Running("b"), 0);
  EXPECT_TRUE(share.Enter("a", waiter("again")));
}

// TryEnter holds a slot or nothing: at the limit it queues no waiter, and a
// key whose holders all left (its entry kept idle or dropped, past the few
// kept) counts from zero again, whichever way it was entered.
TEST(FairShare, TryEnterTakesAFreeSlotOrNothing) {
  TFairShare share(2);
  bool granted = false;
  EXPECT_TRUE(share.TryEnter("a"));
  EXPECT_TRUE(share.Enter("a", [&] { granted = true; }));
  EXPECT_FALSE(share.TryEnter("a"));
  EXPECT_EQ(share.Waiting("a"), 0u) << "a refused TryEnter waits nowhere";
  EXPECT_EQ(share.Running("a"), 2);
  share.Leave("a");
  EXPECT_FALSE(granted);
  EXPECT_TRUE(share.TryEnter("a"));
  share.Leave("a");
  share.Leave("a");
  share.Leave("a");  // one Leave too many changes nothing
  EXPECT_EQ(share.Running("a"), 0);
  EXPECT_TRUE(share.TryEnter("a"));
  EXPECT_TRUE(share.TryEnter("a"));
  EXPECT_FALSE(share.TryEnter("a")) << "the limit holds after the key went idle";
  share.Leave("a");
  share.Leave("a");

  // Many keys, each entered and left: past the idle ones kept, each still at its limit.
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 200; ++k) {
      const std::string key = "t" + std::to_string(k);
      ASSERT_TRUE(share.TryEnter(key)) << key;
      ASSERT_TRUE(share.TryEnter(key)) << key;
      ASSERT_FALSE(share.TryEnter(key)) << key;
      share.Leave(key);
      share.Leave(key);
      ASSERT_EQ(share.Running(key), 0) << key;
    }
}

// A holder leaving from a place (its worker, about to take the next line
// itself) passes the slot to that place's oldest waiter, but never passes
// over the key's oldest waiter more than kMaxPassedOver times in a row, and
// never where no place was named.
TEST(FairShare, ALeaverPrefersAWaiterOfItsOwnPlaceWithinABound) {
  TFairShare share(1);
  std::vector<std::string> granted;
  auto waiter = [&](std::string name) { return [&granted, name] { granted.push_back(name); }; };
  const auto near = [](int i) { return "near" + std::to_string(i); };
  constexpr int kPassed = TFairShare::kMaxPassedOver;
  ASSERT_TRUE(share.Enter("a", waiter("holder"), 0));
  EXPECT_FALSE(share.Enter("a", waiter("far"), 1));
  for (int i = 0; i < kPassed + 2; ++i) EXPECT_FALSE(share.Enter("a", waiter(near(i)), 0));

  for (int i = 0; i < kPassed; ++i) {
    share.Leave("a", 0);
    EXPECT_EQ(granted.back(), near(i)) << "the leaver's own place goes first";
  }
  share.Leave("a", 0);
  EXPECT_EQ(granted.back(), "far") << "passed over " << kPassed << " times: its turn";
  share.Leave("a", 1);  // a place with no waiter: the oldest
  EXPECT_EQ(granted.back(), near(kPassed));
  EXPECT_FALSE(share.Enter("a", waiter("far2"), 1));
  share.Leave("a");  // no place: the oldest
  EXPECT_EQ(granted.back(), near(kPassed + 1));
  share.Leave("a", 0);
  EXPECT_EQ(granted.back(), "far2");
  share.Leave("a", 0);
  EXPECT_EQ(share.Running("a"), 0);
  EXPECT_EQ(share.Waiting("a"), 0u);
}

// A tenant whose outside service never answers holds its cap of threads;
// the other tenant's call runs meanwhile, and the first tenant's calls run
// in the order they came.
TEST(FairShare, OutsidePoolRunsAnotherTenantWhileOneHoldsItsShare) {
  TOutsideCallPool pool(4, 2);
  EXPECT_EQ(pool.PerKey(), 2);
  std::mutex m;
  std::condition_variable cv;
  std::vector<char> released(6, 0);
  int runningA = 0, maxRunningA = 0;
  std::vector<int> orderA;
  std::atomic<bool> bDone{false};
  for (int i = 0; i < 6; ++i) {
    pool.Submit("tenant_a", [&, i] {
      std::unique_lock<std::mutex> lk(m);
      orderA.push_back(i);
      maxRunningA = std::max(maxRunningA, ++runningA);
      cv.notify_all();
      cv.wait(lk, [&] { return released[static_cast<size_t>(i)] != 0; });
      --runningA;
    });
  }
  pool.Submit("tenant_b", [&] {
    bDone = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return bDone.load() && runningA == 2; }));
  // Two threads start the first two calls; either may take the lock first.
  EXPECT_EQ(std::set<int>(orderA.begin(), orderA.end()), (std::set<int>{0, 1}));
  // One slot freed at a time: the call that starts is the next in line.
  for (size_t next = 2; next < 6; ++next) {
    released[static_cast<size_t>(orderA[next - 2])] = 1;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return orderA.size() == next + 1; })) << next;
    EXPECT_EQ(orderA[next], static_cast<int>(next));
  }
  std::fill(released.begin(), released.end(), 1);
  lk.unlock();
  cv.notify_all();
  pool.Stop();
  EXPECT_EQ(maxRunningA, 2);
}

// Threads start only when a call finds none free, never beyond the cap, and
// end after their idle time; a call after that starts one again.
TEST(FairShare, OutsidePoolStartsThreadsOnDemandAndEndsIdleOnes) {
  TOutsideCallPool pool(3, 8, std::chrono::milliseconds(100));
  EXPECT_EQ(pool.ThreadCount(), 0);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  for (int i = 0; i < 5; ++i)
    pool.Submit("a", [&] {
      std::unique_lock<std::mutex> lk(m);
      ++running;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      --running;
      cv.notify_all();
    });
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return running == 3; }));
  }
  EXPECT_EQ(pool.ThreadCount(), 3) << "no more than the cap";
  EXPECT_EQ(pool.Pending(), 2u);
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.ThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.ThreadCount(), 0) << "idle threads end";
  EXPECT_EQ(pool.Pending(), 0u);
  std::atomic<bool> ran{false};
  pool.Submit("b", [&] { ran = true; });
  pool.Stop();
  EXPECT_TRUE(ran.load());
}

// Free threads take the keys in turn: a key with many calls queued delays
// another key by one call, not by all of them.
TEST(FairShare, OutsidePoolTakesTheKeysInTurn) {
  TOutsideCallPool pool(1, 8);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;
  pool.Submit("a", [&] {
    std::unique_lock<std::mutex> lk(m);
    order.push_back("a0");
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !order.empty(); }));
  }
  for (const char* name : {"a1", "a2", "a3"})
    pool.Submit("a", [&, name] {
      std::lock_guard<std::mutex> lk(m);
      order.push_back(name);
    });
  pool.Submit("b", [&] {
    std::lock_guard<std::mutex> lk(m);
    order.push_back("b0");
  });
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "b0", "a2", "a3"}));
}

// --- shares of one destination service ------------------------------------------------

TEST(FairShare, DestinationShareStaysBelowThePoolAndTheTenantCap) {
  struct Case {
    int workers, keyMax, percent, perDestination, perKey;
  };
  for (const Case& c : {Case{256, 8, 50, 128, 7}, Case{6, 4, 50, 3, 3}, Case{4, 2, 50, 2, 1}, Case{10, 10, 100, 9, 9},
                        Case{1, 1, 50, 1, 1}, Case{2, 8, 1, 1, 7}}) {
    const auto got = TDestinationGate::LimitsFor(c.workers, c.keyMax, c.percent);
    EXPECT_EQ(got.PerDestination, c.perDestination) << c.workers << " threads, " << c.percent << "%";
    EXPECT_EQ(got.PerKeyDestination, c.perKey) << c.keyMax << " per tenant, " << c.percent << "%";
  }
}

namespace {

using TClock = TDestinationGate::TClock;
using std::chrono::milliseconds;
const milliseconds kLong = std::chrono::hours(1);
const milliseconds kNow{0};  // hanging as soon as it enters

// Polls `done` for up to 10 s.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The calls a test holds at a gate, left by destination and key in the
// order they entered.
class TCallsIn {
 public:
  explicit TCallsIn(TDestinationGate& gate) : FGate(gate) {}
  std::string Enter(const std::string& destination, const std::string& key, milliseconds threshold) {
    TClock::time_point hangAt;
    std::string no = FGate.Enter(destination, key, threshold, &hangAt);
    if (no.empty()) FIn[destination + "|" + key].push_back(hangAt);
    return no;
  }
  void Leave(const std::string& destination, const std::string& key, bool answered = false) {
    auto& in = FIn[destination + "|" + key];
    ASSERT_FALSE(in.empty()) << destination << " " << key;
    FGate.Leave(destination, key, in.front(), answered);
    in.erase(in.begin());
  }

 private:
  TDestinationGate& FGate;
  std::map<std::string, std::vector<TClock::time_point>> FIn;
};

const std::string kHanging =
    "Serviço tef:8002 não responde: as chamadas em andamento passaram da metade do tempo-limite; tente novamente"
    " em instantes";

}  // namespace

TEST(FairShare, DestinationGateOffThePoolRefusesBeyondTheServicesOrTheTenantsShare) {
  TDestinationGate gate({3, 2});
  TCallsIn calls(gate);
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), "");
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), "");
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong),
            "Limite de chamadas simultâneas da base ao serviço tef:8002 atingido (2); tente novamente em instantes");
  EXPECT_EQ(calls.Enter("cep:443", "a", kLong), "") << "another service of the same tenant";
  EXPECT_EQ(calls.Enter("tef:8002", "b", kLong), "");
  EXPECT_EQ(calls.Enter("tef:8002", "", kLong),
            "Limite de chamadas simultâneas ao serviço tef:8002 atingido (3); tente novamente em instantes");
  EXPECT_EQ(gate.Running("tef:8002"), 3) << "refusals hold nothing";
  calls.Leave("tef:8002", "a");
  EXPECT_EQ(calls.Enter("tef:8002", "c", kLong), "");
  EXPECT_NE(calls.Enter("tef:8002", "a", kLong), "");
  for (const char* key : {"a", "b", "c"}) calls.Leave("tef:8002", key);
  calls.Leave("cep:443", "a");
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Running("cep:443"), 0);
}

TEST(FairShare, DestinationGateRefusesAServiceWhoseCallsAllRanPastTheirThreshold) {
  TDestinationGate gate({3, 2});
  TCallsIn calls(gate);
  EXPECT_EQ(calls.Enter("tef:8002", "a", kNow), "");
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), kHanging) << "within both shares, refused all the same";
  EXPECT_EQ(calls.Enter("tef:8002", "", kLong), kHanging) << "a call of no key, by every call there";
  EXPECT_EQ(calls.Enter("cep:443", "a", kLong), "") << "another service";
  calls.Leave("tef:8002", "a");
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), "") << "nothing in flight: not hanging";
  EXPECT_EQ(calls.Enter("tef:8002", "a", kNow), "") << "one young call in flight: not hanging";
  calls.Leave("tef:8002", "a");
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), kHanging) << "the young call ended unanswered";
  calls.Leave("tef:8002", "a");
  calls.Leave("cep:443", "a");
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Running("cep:443"), 0);
}

// The verdict is the tenant's own: calls of other tenants that hang there,
// however many and however old, never refuse a tenant with no call in
// flight; its own calls then judge it.
TEST(FairShare, OnlyATenantsOwnCallsJudgeItHanging) {
  TDestinationGate gate({10, 3});
  TCallsIn calls(gate);
  ASSERT_EQ(calls.Enter("tef:8002", "a", kNow), "");
  ASSERT_EQ(calls.Enter("tef:8002", "b", kNow), "");
  struct Case {
    const char* key;
    milliseconds threshold;
    std::string expect;
    const char* why;
  };
  const Case cases[] = {
      {"a", kLong, kHanging, "its own call hangs"},
      {"", kLong, kHanging, "a call of no key: every call there hangs"},
      {"c", kNow, "", "no call in flight there: every other tenant's hangs, none of its own"},
      {"c", kLong, kHanging, "its own call, entered just before, hangs at once"},
      {"d", kLong, "", "no call in flight there"},
      {"d", kLong, "", "its own call is young"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(calls.Enter("tef:8002", c.key, c.threshold), c.expect) << c.key << ": " << c.why;
  for (const char* key : {"a", "b", "c", "d", "d"}) calls.Leave("tef:8002", key);
  EXPECT_EQ(gate.Running("tef:8002"), 0);
}

// A service stuck on one tenant's calls: that tenant is refused, a tenant
// whose calls are answered is not, and an answer within a call's threshold
// keeps the service open for everyone who has no call of its own there.
TEST(FairShare, TheHangVerdictFollowsTheCallsThatRunAndTheAnswersTheyGet) {
  TDestinationGate gate({10, 3});
  TCallsIn calls(gate);
  ASSERT_EQ(calls.Enter("tef:8002", "b", kLong), "");
  ASSERT_EQ(calls.Enter("tef:8002", "a", kNow), "") << "b's call is young";
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), kHanging) << "a's own call hangs";
  EXPECT_EQ(calls.Enter("tef:8002", "b", kLong), "") << "b's call is young";
  calls.Leave("tef:8002", "b", true);
  calls.Leave("tef:8002", "b", true);
  EXPECT_EQ(gate.Running("tef:8002"), 1) << "only a's hanging call in flight";
  EXPECT_EQ(calls.Enter("tef:8002", "", kLong), "") << "the service answered b within the call's threshold";
  calls.Leave("tef:8002", "", true);
  EXPECT_EQ(calls.Enter("tef:8002", "a", kLong), kHanging) << "answers to others do not clear a's own call";
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(calls.Enter("tef:8002", "", milliseconds(10)), kHanging) << "the last answer is older than the threshold";
  EXPECT_EQ(calls.Enter("tef:8002", "d", milliseconds(10)), "") << "d has no call in flight there";
  calls.Leave("tef:8002", "d");
  calls.Leave("tef:8002", "a");
  EXPECT_EQ(gate.Running("tef:8002"), 0);
}

TEST(FairShare, ACallBeyondItsShareOnThePoolWaitsAsideAndEntersWhenTheServiceAnswers) {
  TDestinationGate gate({10, 1});
  TCallsIn calls(gate);
  TOutsideCallPool pool(1, 1);  // one thread, one place per key
  ASSERT_EQ(calls.Enter("tef:8002", "a", kLong), "");
  std::atomic<int> waited{-1}, other{0};
  pool.Submit("a", [&] {
    TClock::time_point hangAt;
    const std::string no = gate.Enter("tef:8002", "a", kLong, &hangAt);
    waited = no.empty() ? 1 : 0;
    if (no.empty()) gate.Leave("tef:8002", "a", hangAt, true);
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting("tef:8002") == 1; }));
  // The waiting job gave its key's place and the pool's only thread back.
  pool.Submit("a", [&] { other += 1; });
  pool.Submit("b", [&] { other += 2; });
  ASSERT_TRUE(Eventually([&] { return other == 3; })) << "the key's next job and another key ran meanwhile";
  EXPECT_EQ(waited.load(), -1);
  calls.Leave("tef:8002", "a", true);
  ASSERT_TRUE(Eventually([&] { return waited.load() != -1; }));
  EXPECT_EQ(waited.load(), 1);
  pool.Stop();
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Waiting("tef:8002"), 0);
}

// A call that waited for its place longer than half its time-out enters
// young: its time runs from its place, and the service is not judged hanging
// for it or for anybody else until it has run its threshold there.
TEST(FairShare, ACallThatWaitedHalfItsTimeOutForAPlaceEntersYoung) {
  TDestinationGate gate({2, 1});
  TCallsIn calls(gate);
  TOutsideCallPool pool(2, 2);
  const milliseconds threshold(500);
  ASSERT_EQ(calls.Enter("tef:8002", "a", kLong), "");
  std::atomic<bool> entered{false}, leave{false};
  std::atomic<TClock::rep> enteredAt{0};
  pool.Submit("a", [&] {
    TClock::time_point hangAt;
    if (!gate.Enter("tef:8002", "a", threshold, &hangAt).empty()) return;
    enteredAt = TClock::now().time_since_epoch().count();
    entered = true;
    while (!leave) std::this_thread::yield();
    gate.Leave("tef:8002", "a", hangAt, false);
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting("tef:8002") == 1; }));
  const auto waitFrom = TClock::now();
  std::this_thread::sleep_for(threshold * 2);  // the waiting call's whole time-out
  calls.Leave("tef:8002", "a", true);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  const TClock::time_point at{TClock::duration(enteredAt.load())};
  EXPECT_GE(at - waitFrom, threshold * 2) << "it waited its whole time-out for the place";
  if (TClock::now() < at + threshold) {
    EXPECT_EQ(calls.Enter("tef:8002", "b", kLong), "") << "the call in flight is young: it has not run its threshold";
    calls.Leave("tef:8002", "b");
  }
  ASSERT_TRUE(Eventually([&] { return TClock::now() >= at + threshold + milliseconds(1); }));
  EXPECT_EQ(calls.Enter("tef:8002", "b", kLong), "") << "an answer within b's threshold keeps it open";
  calls.Leave("tef:8002", "b");
  EXPECT_EQ(calls.Enter("tef:8002", "", threshold), kHanging) << "run past its threshold, the last answer older";
  EXPECT_EQ(calls.Enter("tef:8002", "a", threshold), kHanging) << "and so for its own tenant";
  leave = true;
  pool.Stop();
  EXPECT_EQ(gate.Running("tef:8002"), 0);
}

// Both wait for the place a's hanging call holds: a's own call is refused
// once that call passed its threshold; b, with no call in flight there,
// enters when it ends.
TEST(FairShare, AWaitingCallIsRefusedOnceEveryCallOfItsTenantInFlightPassedItsThreshold) {
  TDestinationGate gate({1, 1});
  TCallsIn calls(gate);
  TOutsideCallPool pool(2, 2);
  const auto start = TClock::now();
  ASSERT_EQ(calls.Enter("tef:8002", "a", milliseconds(200)), "");
  std::mutex m;
  std::map<std::string, std::string> refusals;
  std::atomic<int> done{0};
  for (const char* key : {"a", "b"})
    pool.Submit(key, [&, key = std::string(key)] {
      TClock::time_point hangAt;
      std::string no = gate.Enter("tef:8002", key, kLong, &hangAt);
      if (no.empty()) gate.Leave("tef:8002", key, hangAt, true);
      std::lock_guard<std::mutex> lk(m);
      refusals[key] = std::move(no);
      ++done;
    });
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_TRUE(TClock::now() >= start + milliseconds(200))
      << "refused only once the call in flight passed its threshold";
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(refusals, (std::map<std::string, std::string>{{"a", kHanging}}));
  }
  EXPECT_EQ(gate.Waiting("tef:8002"), 1) << "b still waits for the place";
  calls.Leave("tef:8002", "a");
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(refusals["b"], "") << "b entered once a's call ended";
  }
  pool.Stop();
  EXPECT_EQ(gate.Waiting("tef:8002"), 0);
}

// Calls of one key waiting for a full service park at most the key's share
// of threads; the rest wait in the key's place and its queue, holding no
// thread, and another key still gets a thread at once.
TEST(FairShare, CallsWaitingForAServiceParkAtMostTheKeysShareOfThreads) {
  TDestinationGate gate({10, 1});
  TCallsIn calls(gate);
  TOutsideCallPool pool(4, 2);
  ASSERT_EQ(calls.Enter("tef:8002", "a", kLong), "");
  std::atomic<int> entered{0};
  for (int i = 0; i < 10; ++i)
    pool.Submit("a", [&] {
      TClock::time_point hangAt;
      if (!gate.Enter("tef:8002", "a", kLong, &hangAt).empty()) return;
      ++entered;
      gate.Leave("tef:8002", "a", hangAt, true);
    });
  // Two parked, two waiting in the key's places, six queued.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting("tef:8002") == 4; }));
  EXPECT_EQ(pool.Parked("a"), 2);
  EXPECT_EQ(pool.Running("a"), 2);
  EXPECT_EQ(pool.Pending(), 6u);
  EXPECT_EQ(pool.ThreadCount(), 4);
  std::atomic<bool> other{false};
  pool.Submit("b", [&] { other = true; });
  ASSERT_TRUE(Eventually([&] { return other.load(); })) << "another key is not held behind a's parked calls";
  EXPECT_LE(pool.ThreadCount(), 5);
  calls.Leave("tef:8002", "a", true);
  ASSERT_TRUE(Eventually([&] { return entered == 10; })) << "every waiting call entered in turn";
  pool.Stop();
  EXPECT_EQ(gate.Waiting("tef:8002"), 0);
  EXPECT_EQ(gate.Running("tef:8002"), 0);
}

TEST(FairShare, OutsidePoolJobsKnowTheirKey) {
  TOutsideCallPool pool(2, 1);
  std::mutex m;
  std::set<std::string> seen;
  for (const char* key : {"velmar_a", "velmar_b"})
    pool.Submit(key, [&] {
      std::lock_guard<std::mutex> lk(m);
      seen.insert(CurrentOutsideKey());
    });
  pool.Stop();
  EXPECT_EQ(seen, (std::set<std::string>{"velmar_a", "velmar_b"}));
  EXPECT_EQ(CurrentOutsideKey(), "") << "not on a pool thread";
}
