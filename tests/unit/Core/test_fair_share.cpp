// Shares of threads between tenant databases: the share itself and the
// outside-call pool that uses it.

#include "Core/uFairShare.h"
#include "Core/uOutsideCalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
const TClock::time_point kLater = TClock::now() + std::chrono::hours(1);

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

}  // namespace

TEST(FairShare, DestinationGateOffThePoolRefusesBeyondTheServicesOrTheTenantsShare) {
  TDestinationGate gate({3, 2});
  EXPECT_EQ(gate.Enter("tef:8002", "a", kLater), "");
  EXPECT_EQ(gate.Enter("tef:8002", "a", kLater), "");
  EXPECT_EQ(gate.Enter("tef:8002", "a", kLater),
            "Limite de chamadas simultâneas da base ao serviço tef:8002 atingido (2); tente novamente em instantes");
  EXPECT_EQ(gate.Enter("cep:443", "a", kLater), "") << "another service of the same tenant";
  EXPECT_EQ(gate.Enter("tef:8002", "b", kLater), "");
  EXPECT_EQ(gate.Enter("tef:8002", "", kLater),
            "Limite de chamadas simultâneas ao serviço tef:8002 atingido (3); tente novamente em instantes");
  EXPECT_EQ(gate.Running("tef:8002"), 3) << "refusals hold nothing";
  gate.Leave("tef:8002", "a", kLater);
  EXPECT_EQ(gate.Enter("tef:8002", "c", kLater), "");
  EXPECT_NE(gate.Enter("tef:8002", "a", kLater), "");
  for (const char* key : {"a", "b", "c"}) gate.Leave("tef:8002", key, kLater);
  gate.Leave("cep:443", "a", kLater);
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Running("cep:443"), 0);
}

TEST(FairShare, DestinationGateRefusesAServiceWhoseCallsAllRanPastTheirThreshold) {
  const std::string hanging =
      "Serviço tef:8002 não responde: as chamadas em andamento passaram da metade do tempo-limite; tente novamente"
      " em instantes";
  TDestinationGate gate({3, 2});
  const auto past = TClock::now() - std::chrono::seconds(1);
  EXPECT_EQ(gate.Enter("tef:8002", "a", past), "");
  EXPECT_EQ(gate.Enter("tef:8002", "c", kLater), hanging) << "within both shares, refused all the same";
  EXPECT_EQ(gate.Enter("cep:443", "a", kLater), "") << "another service";
  gate.Leave("tef:8002", "a", past);
  EXPECT_EQ(gate.Enter("tef:8002", "c", kLater), "") << "nothing in flight: not hanging";
  EXPECT_EQ(gate.Enter("tef:8002", "a", past), "");
  EXPECT_EQ(gate.Enter("tef:8002", "d", kLater), "") << "one young call in flight: not hanging";
  gate.Leave("tef:8002", "c", kLater);
  gate.Leave("tef:8002", "d", kLater);
  EXPECT_EQ(gate.Enter("tef:8002", "e", kLater), hanging) << "the young calls ended";
  gate.Leave("tef:8002", "a", past);
  gate.Leave("cep:443", "a", kLater);
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Running("cep:443"), 0);
}

TEST(FairShare, ACallBeyondItsShareOnThePoolWaitsAsideAndEntersWhenTheServiceAnswers) {
  TDestinationGate gate({10, 1});
  TOutsideCallPool pool(1, 1);  // one thread, one place per key
  ASSERT_EQ(gate.Enter("tef:8002", "a", kLater), "");
  std::atomic<int> waited{-1}, other{0};
  pool.Submit("a", [&] {
    const std::string no = gate.Enter("tef:8002", "a", kLater);
    waited = no.empty() ? 1 : 0;
    if (no.empty()) gate.Leave("tef:8002", "a", kLater);
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting("tef:8002") == 1; }));
  // The waiting job gave its key's place and the pool's only thread back.
  pool.Submit("a", [&] { other += 1; });
  pool.Submit("b", [&] { other += 2; });
  ASSERT_TRUE(Eventually([&] { return other == 3; })) << "the key's next job and another key ran meanwhile";
  EXPECT_EQ(waited.load(), -1);
  gate.Leave("tef:8002", "a", kLater);
  ASSERT_TRUE(Eventually([&] { return waited.load() != -1; }));
  EXPECT_EQ(waited.load(), 1);
  pool.Stop();
  EXPECT_EQ(gate.Running("tef:8002"), 0);
  EXPECT_EQ(gate.Waiting("tef:8002"), 0);
}

TEST(FairShare, AWaitingCallIsRefusedOnceEveryCallInFlightPassedItsThreshold) {
  TDestinationGate gate({1, 1});
  TOutsideCallPool pool(2, 2);
  const auto soon = TClock::now() + std::chrono::milliseconds(200);
  ASSERT_EQ(gate.Enter("tef:8002", "a", soon), "");
  std::mutex m;
  std::string refusal;
  std::atomic<bool> done{false};
  pool.Submit("b", [&] {
    std::string no = gate.Enter("tef:8002", "b", kLater);
    std::lock_guard<std::mutex> lk(m);
    refusal = std::move(no);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_TRUE(TClock::now() >= soon) << "refused only once the call in flight passed its threshold";
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_TRUE(refusal.starts_with("Serviço tef:8002 não responde")) << refusal;
  }
  gate.Leave("tef:8002", "a", soon);
  pool.Stop();
  EXPECT_EQ(gate.Waiting("tef:8002"), 0);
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
