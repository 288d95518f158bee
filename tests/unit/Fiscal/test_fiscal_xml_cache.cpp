#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlResolver.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A cache whose clock the test moves.
struct ClockedCache {
  TDateTime now = TDateTime{} + std::chrono::hours(24 * 365 * 50);
  TFiscalXmlCache cache{[this] { return now; }};
};

TEST(FiscalXmlCache, PositiveEntryLivesWholeSecondsOfItsTtl) {
  struct Case {
    std::chrono::milliseconds age;
    bool found;
  };
  const Case cases[] = {
      {seconds(0), true},
      {seconds(300), true},
      {milliseconds(300900), true},  // 300.9 s: still 300 whole seconds
      {seconds(301), false},
  };
  for (const Case& c : cases) {
    ClockedCache t;
    t.cache.Put("t1", 3, 1520, "<nfeProc/>", "Banco");
    t.now += c.age;
    std::string xml = "stale", origem = "stale";
    EXPECT_EQ(t.cache.TryGet("t1", 3, 1520, xml, origem), c.found) << c.age.count();
    EXPECT_EQ(xml, c.found ? "<nfeProc/>" : "");
    EXPECT_EQ(origem, c.found ? "Banco" : "");
    // Reading never removes: an expired entry still counts until a purge.
    EXPECT_EQ(t.cache.Count(), 1);
  }
}

TEST(FiscalXmlCache, NegativeAndPositiveEntriesDoNotAnswerForEachOther) {
  ClockedCache t;
  t.cache.Put("t1", 1, 10, "<NFe/>", "Tordix");
  t.cache.PutNegative("t1", 1, 11);
  std::string xml, origem;
  EXPECT_FALSE(t.cache.IsNegativeCached("t1", 1, 10));
  EXPECT_FALSE(t.cache.TryGet("t1", 1, 11, xml, origem));
  EXPECT_TRUE(t.cache.IsNegativeCached("t1", 1, 11));
  // Keyed by tenant database, company and document: company 2's document
  // 10 is another entry, and so is another tenant's company 1 document 10,
  // whose negative entry neither hides nor is hidden by the first tenant's.
  EXPECT_FALSE(t.cache.TryGet("t1", 2, 10, xml, origem));
  EXPECT_FALSE(t.cache.TryGet("t2", 1, 10, xml, origem));
  EXPECT_FALSE(t.cache.IsNegativeCached("t2", 1, 11));
  t.cache.PutNegative("t2", 1, 10);
  EXPECT_TRUE(t.cache.TryGet("t1", 1, 10, xml, origem));
  t.cache.Invalidate("t2", 1, 10);
  EXPECT_EQ(TFiscalXmlCache::Key("velmar_t1", 3, 1520), "velmar_t1/3_1520");

  t.now += seconds(1800);
  EXPECT_TRUE(t.cache.IsNegativeCached("t1", 1, 11));
  t.now += seconds(1);
  EXPECT_FALSE(t.cache.IsNegativeCached("t1", 1, 11));
  EXPECT_EQ(t.cache.NegativeCount(), 1);  // expired, still counted
  EXPECT_EQ(t.cache.Count(), 2);

  // A store under the same key replaces; Invalidate removes.
  t.cache.Put("t1", 1, 11, "<NFe/>", "Disco");
  EXPECT_TRUE(t.cache.TryGet("t1", 1, 11, xml, origem));
  EXPECT_EQ(origem, "Disco");
  EXPECT_EQ(t.cache.NegativeCount(), 0);
  t.cache.Invalidate("t1", 1, 11);
  t.cache.Invalidate("t1", 1, 99);
  EXPECT_EQ(t.cache.Count(), 1);
}

TEST(FiscalXmlCache, PurgeRunsOnlyFromAThousandEntries) {
  ClockedCache t;
  for (int i = 0; i < 999; ++i) t.cache.Put("t1", 1, i, "<NFe/>", "Banco");
  t.cache.Put("t1", 1, 999, "<NFe/>", "Banco");  // 999 before the store: no purge
  EXPECT_EQ(t.cache.Count(), 1000);
  t.cache.Put("t1", 1, 1000, "<NFe/>", "Banco");  // 1000 live: down to 800, then the new one
  EXPECT_EQ(t.cache.Count(), 801);
  std::string xml, origem;
  EXPECT_TRUE(t.cache.TryGet("t1", 1, 1000, xml, origem));
  t.cache.Put("t1", 1, 1001, "<NFe/>", "Banco");  // no purge on the next store
  EXPECT_EQ(t.cache.Count(), 802);
}

TEST(FiscalXmlCache, PurgeRemovesExpiredFirstThenNegatives) {
  {
    ClockedCache t;
    for (int i = 0; i < 900; ++i) t.cache.Put("t1", 1, i, "<NFe/>", "Banco");
    t.now += seconds(301);
    for (int i = 900; i < 1000; ++i) t.cache.Put("t1", 1, i, "<NFe/>", "Banco");
    t.cache.Put("t1", 2, 1, "<NFe/>", "Banco");
    // Only the 900 expired ones went: 100 live plus the new one.
    EXPECT_EQ(t.cache.Count(), 101);
    std::string xml, origem;
    for (int i = 900; i < 1000; ++i) ASSERT_TRUE(t.cache.TryGet("t1", 1, i, xml, origem)) << i;
  }
  {
    ClockedCache t;
    for (int i = 0; i < 700; ++i) t.cache.Put("t1", 1, i, "<NFe/>", "Banco");
    for (int i = 700; i < 1000; ++i) t.cache.PutNegative("t1", 1, i);  // live negatives
    t.cache.Put("t1", 2, 1, "<NFe/>", "Banco");
    // 1000 live: no expired ones, so every negative goes (700 remain), then the new one.
    EXPECT_EQ(t.cache.Count(), 701);
    EXPECT_EQ(t.cache.NegativeCount(), 0);
  }
}

TEST(ResolverStats, CountsAndSnapshotsAreWholeUnderConcurrency) {
  const TDateTime started = Now();
  TResolverStats stats(started);
  TResolverStatsData d = stats.Snapshot();
  EXPECT_EQ(d.TotalRequests + d.HitsCache + d.Misses + d.MsTotalBanco, 0);
  EXPECT_EQ(d.ServerStarted, started);

  constexpr int kThreads = 4, kRounds = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Each writer counts a request, then a hit, then adds 2 ms, in that order:
  // a snapshot sees every counter before or after each change, so the
  // counters never overtake the ones counted before them, and never shrink.
  std::thread reader([&] {
    TResolverStatsData last;
    while (!done.load()) {
      const TResolverStatsData s = stats.Snapshot();
      if (s.TotalRequests < s.HitsBanco || 2 * s.HitsBanco < s.MsTotalBanco) ++torn;
      if (s.TotalRequests < last.TotalRequests || s.MsTotalBanco < last.MsTotalBanco) ++torn;
      last = s;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        stats.Inc(&TResolverStatsData::TotalRequests);
        stats.Inc(&TResolverStatsData::HitsBanco);
        stats.AddMs(&TResolverStatsData::MsTotalBanco, 2);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  d = stats.Snapshot();
  EXPECT_EQ(d.TotalRequests, kThreads * kRounds);
  EXPECT_EQ(d.HitsBanco, kThreads * kRounds);
  EXPECT_EQ(d.MsTotalBanco, 2 * kThreads * kRounds);
  EXPECT_EQ(d.Misses, 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(FiscalXmlCache, ProcessWideObjectsLiveBetweenCreateAndRelease) {
  ReleaseFiscalXmlCache();
  EXPECT_EQ(GFiscalXmlCache, nullptr);
  CreateFiscalXmlCache();
  ASSERT_NE(GFiscalXmlCache, nullptr);
  ASSERT_NE(GResolverStats, nullptr);
  GFiscalXmlCache->Put("t1", 1, 1, "<NFe/>", "Banco");
  EXPECT_EQ(GFiscalXmlCache->Count(), 1);
  ReleaseFiscalXmlCache();
  EXPECT_EQ(GFiscalXmlCache, nullptr);
  EXPECT_EQ(GResolverStats, nullptr);
}

// ---------------------------------------------------------------- disk source

class XmlDiscoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmar_xmldir_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "xml" / "2026");
    fs::create_directories(root / "fora");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root;
};

TEST_F(XmlDiscoTest, OnlyRelativeFoldersUnderTheConfiguredOne) {
  const std::string raiz = (root / "xml").string();
  fs::create_directory_symlink(root / "fora", root / "xml" / "atalho");
  struct Case {
    std::string relativo;
    bool permitido;
  };
  const Case cases[] = {
      {"2026", true},
      {".", true},
      {"2026/", true},
      {"inexistente", true},  // allowed; simply holds nothing
      {"", false},
      {"/etc", false},
      {"../fora", false},
      {"2026/../../fora", false},
      {"..", false},
      {"2026\\x", false},
      {std::string("20\0"
                   "26",
                   4),
       false},
      {"atalho", false},  // a link that leads outside
  };
  for (const Case& c : cases) EXPECT_EQ(PastaXmlPermitida(raiz, c.relativo).has_value(), c.permitido) << c.relativo;
  EXPECT_FALSE(PastaXmlPermitida("", "2026").has_value());  // no configured folder: no disk
  EXPECT_EQ(*PastaXmlPermitida(raiz, "2026"), fs::weakly_canonical(root / "xml" / "2026"));
}

TEST_F(XmlDiscoTest, FindsTheFirstXmlFileHoldingTheKey) {
  const std::string chave(44, '7');
  const fs::path pasta = root / "xml" / "2026";
  Write(pasta / "outra.xml", "<nfeProc>" + std::string(44, '1') + "</nfeProc>");
  Write(pasta / "nota.txt", "<nfeProc>" + chave + "</nfeProc>");  // not "*.xml"
  fs::create_directories(pasta / "sub");
  Write(pasta / "sub" / "a.xml", "<nfeProc>" + chave + "</nfeProc>");  // no subfolders
  Write(root / "fora" / "f.xml", "<nfeProc>" + chave + "</nfeProc>");
  fs::create_symlink(root / "fora" / "f.xml", pasta / "link.xml");  // real place outside
  EXPECT_EQ(BuscarXmlNoDisco(pasta, chave), "");

  // The key is looked for across line breaks; the document comes as written.
  const std::string certa = "<nfeProc>\r\n<NFe>" + chave.substr(0, 20) + "\r\n" + chave + "</NFe>\n</nfeProc>\n";
  Write(pasta / "certa.xml", certa);
  EXPECT_EQ(BuscarXmlNoDisco(pasta, chave), certa);
  EXPECT_EQ(BuscarXmlNoDisco(pasta, chave.substr(0, 43)), "");  // a 43-character key never matches
  EXPECT_EQ(BuscarXmlNoDisco(root / "xml" / "nada", chave), "");
}

}  // namespace
}  // namespace velmar
