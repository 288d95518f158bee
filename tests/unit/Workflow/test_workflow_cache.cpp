// The workflow model cache with a hand-driven clock: copies in and out,
// capacity and eviction order, expiry at the exact moment, tenants kept
// apart, and two threads on one key under the sanitizers.

#include "SQLDBComandos/Workflow/uWorkflowCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velmar {
namespace {

using namespace std::chrono_literals;

// The cache reads the fixture's Clock through the function it was built with, so a test moves time
// by assigning Clock and no test sleeps.
class WorkflowCacheTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point T0 = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::time_point Clock = T0;
  // Declared after Clock because members are built in declaration order. The lambda reads Clock at
  // each call, not once.
  TWorkflowModelCache Cache{[this] { return Clock; }};

  static json::object Payload(int32_t id, const std::string& nome = "Bancada") {
    return json::object{{"modelo", json::object{{"id", id}, {"nome", nome}}}, {"etapas", json::array{}}};
  }
  bool Has(const std::string& db, int32_t id) { return Cache.Get(db, id).has_value(); }
};

TEST_F(WorkflowCacheTest, CopiesInAndOut) {
  EXPECT_FALSE(Cache.Get("t1", 1).has_value());

  json::object original = Payload(1);
  Cache.Put("t1", 1, original);
  // Changes the source object after Put. The first read must still equal a fresh Payload(1), so
  // the cache may not share state with the caller's object.
  original["modelo"].as_object()["nome"] = "mudado depois";

  auto first = Cache.Get("t1", 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Payload(1));
  (*first)["etapas"].as_array().push_back(1);

  // The first copy has had an element pushed into etapas by now; this read must not show it.
  auto second = Cache.Get("t1", 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Payload(1));
  EXPECT_NE(&*first, &*second);
}

// 101 stores against a capacity of 100: only id 1, the oldest, goes, while its neighbour id 2 and
// the newest id 101 stay.
TEST_F(WorkflowCacheTest, FullCacheDropsTheEntryStoredFirst) {
  for (int32_t id = 1; id <= 101; ++id) Cache.Put("t1", id, Payload(id));
  EXPECT_EQ(Cache.Count(), 100u);
  EXPECT_FALSE(Has("t1", 1));
  EXPECT_TRUE(Has("t1", 2));
  EXPECT_TRUE(Has("t1", 101));
}

TEST_F(WorkflowCacheTest, ReplacedEntryMovesToTheEndWithANewExpiry) {
  for (int32_t id = 1; id <= 100; ++id) Cache.Put("t1", id, Payload(id));
  Clock += 10min;
  Cache.Put("t1", 1, Payload(1, "nova"));  // a read of id 1 would not have saved it; storing again does
  // Id 1 has moved behind id 100, so id 2 is now the oldest, and this store into the full cache
  // pushes it out.
  Cache.Put("t1", 101, Payload(101));
  EXPECT_FALSE(Has("t1", 2));
  EXPECT_EQ(Cache.Get("t1", 1)->at("modelo").at("nome"), "nova");

  Clock = T0 + 30min + 1s;  // the entries stored at T0 are stale; id 1 lives until T0 + 40 min
  EXPECT_TRUE(Has("t1", 1));
  EXPECT_TRUE(Has("t1", 101));
  // The stale ids 3 to 100 no longer count, although none of them was asked for.
  EXPECT_EQ(Cache.Count(), 2u);
  Clock = T0 + 40min + 1ns;
  EXPECT_FALSE(Has("t1", 1));
}

// The limit is inclusive: an entry stored at T0 is still served at T0 + 30 min exactly and is gone
// one nanosecond later.
TEST_F(WorkflowCacheTest, EntryServedAtItsExpiryAndDroppedAfter) {
  Cache.Put("t1", 7, Payload(7));
  Clock = T0 + 30min;
  EXPECT_TRUE(Has("t1", 7));
  Clock += 1ns;
  EXPECT_FALSE(Has("t1", 7));
  EXPECT_EQ(Cache.Count(), 0u);
}

TEST_F(WorkflowCacheTest, TenantsWithTheSameModelIdStayApart) {
  Cache.Put("tenant_a", 1, Payload(1, "Modelo de A"));
  // Asked before tenant_b stores anything, so a key made of the model id alone would wrongly hit
  // here.
  EXPECT_FALSE(Has("tenant_b", 1));
  Cache.Put("tenant_b", 1, Payload(1, "Modelo de B"));
  EXPECT_EQ(Cache.Get("tenant_a", 1)->at("modelo").at("nome"), "Modelo de A");
  EXPECT_EQ(Cache.Get("tenant_b", 1)->at("modelo").at("nome"), "Modelo de B");

  Cache.Invalidate("tenant_a", 1);
  EXPECT_FALSE(Has("tenant_a", 1));
  EXPECT_TRUE(Has("tenant_b", 1));
  Cache.Invalidate("tenant_a", 99);  // absent: nothing happens
  EXPECT_EQ(Cache.Count(), 1u);
  Cache.InvalidateAll();
  EXPECT_EQ(Cache.Count(), 0u);
}

TEST_F(WorkflowCacheTest, StructureBuiltBeforeAnInvalidationIsNotStored) {
  // The generation has to be taken before the rows are read. Invalidate moves it even when the key
  // holds no entry, as here, and PutIfCurrent then returns false.
  const uint64_t before = Cache.Generation();
  Cache.Invalidate("t1", 5);  // a publication while a render was reading the rows
  EXPECT_FALSE(Cache.PutIfCurrent("t1", 5, Payload(5, "antiga"), before));
  EXPECT_FALSE(Has("t1", 5));
  EXPECT_TRUE(Cache.PutIfCurrent("t1", 5, Payload(5, "nova"), Cache.Generation()));
  EXPECT_EQ(Cache.Get("t1", 5)->at("modelo").at("nome"), "nova");
}

TEST(WorkflowCacheThreads, TwoThreadsOnOneKey) {
  TWorkflowModelCache cache;
  std::atomic<bool> torn{false};
  auto work = [&](const std::string& nome) {
    for (int i = 0; i < 3000; ++i) {
      json::object p{{"nome", nome}, {"campos", json::array{i, i + 1, i + 2}}};
      cache.Put("t1", 1, p);
      if (auto got = cache.Get("t1", 1)) {
        const std::string n(got->at("nome").as_string());
        // Either thread's name is a right answer, since both write the same key. A name outside
        // the two or an array of another length would mean a mixed object.
        if ((n != "a" && n != "b") || got->at("campos").as_array().size() != 3) torn = true;
        (*got)["campos"].as_array().clear();  // the copy is ours alone
      }
    }
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  EXPECT_FALSE(torn.load());
  // 6000 stores under one key must leave a single entry.
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(&WorkflowCache(), &WorkflowCache());
}

}  // namespace
}  // namespace velmar
