/*
 * Exercises the storage service and its disk provider against real files in a throwaway folder,
 * checking results both through the service and directly on disk. A save turns a context (company,
 * kind, record, optional tenant) plus version, id and extension into a relative path, and later
 * loads and deletes take that path back with the tenant who asks. Staged saves add a step: the
 * bytes wait under a suffixed name until they are published, discarded, loaded or swept. Refusals
 * are checked twice over, by the exception and by what remains on disk. Two settings outlive a
 * single test, the size limit and the global service, so the tests that change them put them back
 * or release them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "test_support.h"
#include "uServerConfig.h"

namespace velmar {
namespace {

using namespace velmar::test;

namespace fs = std::filesystem;

// Counts files and folders at every depth, without dir itself. The iterator throws when dir does
// not exist, so a caller expecting 0 also relies on the folder being there.
size_t CountEntries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

// Gives each test its own temporary folder and a service over it, so no test sees another's files.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template must be a writable string; afterwards
    // it holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "velmar_storage_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    // The root sits one level below base, which lets a test put files outside the root that are
    // still removed with base.
    root = base / "storage";
    service = std::make_unique<TStorageService>(std::make_shared<TDiskStorageProvider>(root.string()));
  }
  // The service goes before the files it works on. The error_code overload keeps a failed removal
  // from throwing out of the teardown.
  void TearDown() override {
    service.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base, root;
  std::unique_ptr<TStorageService> service;
  // Tenant is left unset here, so paths built from this context start at the company code,
  // "007/...", with no tenant folder in front.
  const TStorageContext ctx{"007", "os", "00000042"};
};

TEST_F(StorageTest, SaveLoadDeleteRoundTrip) {
  // Starts at a value no save can report, so the 5 below must have been written by the call.
  int32_t size = -1;
  const std::string path = service->Save(ctx, "1", "jpg", "3f2a", "SGVsbG8=", size);
  EXPECT_EQ(path, "007/" + FormatNow("yyyy/mm") + "/os/00000042/1/3f2a.jpg");
  EXPECT_EQ(size, 5);
  EXPECT_EQ(ReadAll(root / path), "Hello");
  EXPECT_TRUE(service->Provider().Exists(path));

  int32_t loaded = -1;
  // The asking tenant is not in the path; it is accepted because the path has the flat layout that
  // starts with a company code.
  EXPECT_EQ(service->Load("velmar_t1", path, loaded), "SGVsbG8=");
  EXPECT_EQ(loaded, 5);

  EXPECT_TRUE(service->Delete("velmar_t1", path));
  EXPECT_FALSE(fs::exists(root / path));
  EXPECT_FALSE(service->Delete("velmar_t1", path));            // gone: false, no exception
  EXPECT_TRUE(fs::is_directory((root / path).parent_path()));  // folders stay
}

TEST_F(StorageTest, SaveReplacesAndLeavesNoTemporaryFile) {
  int32_t size = 0;
  const std::string path = service->Save(ctx, "1", "png", "u1", "AAEC", size);  // 00 01 02
  service->Save(ctx, "1", "png", "u1", "/w==", size);                           // ff
  EXPECT_EQ(size, 1);
  // One byte replaces three. Comparing the whole content shows that no tail of the longer file is
  // left.
  EXPECT_EQ(ReadAll(root / path), "\xff");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator((root / path).parent_path())) {
    EXPECT_EQ(e.path().filename(), "u1.png");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Characters carry six bits each and only whole bytes come out: "AA" is 12 bits, so one byte and
// four bits dropped, while "A" gives nothing.
TEST_F(StorageTest, LenientBase64) {
  struct Case {
    const char* input;
    // A std::string, since one expected result is a single NUL byte, which C text would show as
    // empty.
    std::string decoded;
  };
  const Case cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8=", "Hello"},          // line breaks of MIME text
      {" SG*Vs bG8", "Hello"},            // foreign characters and no padding
      {"SGVsbG8=IGdhcmJhZ2U=", "Hello"},  // the padding ends the data
      {"AA", std::string(1, '\0')},
      {"A", ""},  // a lone sixth of a byte
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeLenient(c.input), c.decoded) << c.input;

  std::string bytes;
  // Lengths 0 to 5 meet each remainder of division by three twice, so no padding, two signs and
  // one sign all occur. Bytes from 0xF0 up are negative where char is signed, which a careless
  // shift would spoil.
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(Base64DecodeLenient(Base64Encode(bytes)), bytes) << n;
    bytes += static_cast<char>(0xF0 + n);
  }
  EXPECT_EQ(Base64Encode("Hello"), "SGVsbG8=");
  EXPECT_EQ(Base64Encode("Hell"), "SGVsbA==");
}

TEST_F(StorageTest, ContentThatDecodesToNothingIsRefusedAndNotWritten) {
  // The decoder itself returns an empty string for such input without complaint; it is the save
  // that turns an empty result into an error.
  for (const char* b64 : {"", "===", "#$%"}) {
    int32_t size = -1;
    try {
      service->Save(ctx, "1", "jpg", "vazio", b64, size);
      ADD_FAILURE() << "accepted: " << b64;
    } catch (const EStorageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Storage: falha ao gravar [007/" + FormatNow("yyyy/mm") + "/os/00000042/1/vazio.jpg]");
    }
    // The size is reset to 0 even though the call throws, so a caller does not keep the earlier
    // -1.
    EXPECT_EQ(size, 0);
  }
  EXPECT_FALSE(fs::exists(root / ("007/" + FormatNow("yyyy/mm") + "/os/00000042/1/vazio.jpg")));
}

TEST_F(StorageTest, LoadOfMissingAndEmptyFiles) {
  int32_t size = -1;
  try {
    service->Load("velmar_t1", "007/2026/03/os/00000042/1/nada.jpg", size);
    FAIL() << "no exception";
  } catch (const EStorageError& e) {
    EXPECT_STREQ(e.what(), "Storage: arquivo não encontrado: 007/2026/03/os/00000042/1/nada.jpg");
  }
  fs::create_directories(root / "007/x");
  std::ofstream(root / "007/x/empty.bin").close();
  // An empty file placed directly on disk loads normally, although a save would refuse to create
  // one. The tenant "007" is the path's first folder, which is what admits a path this short.
  EXPECT_EQ(service->Load("007", "007/x/empty.bin", size), "");
  EXPECT_EQ(size, 0);
  // A folder is no file.
  EXPECT_THROW(service->Load("007", "007/x", size), EStorageError);
  // Deleting a folder answers false, as for a missing file, whereas loading one throws.
  EXPECT_FALSE(service->Delete("007", "007/x"));
  EXPECT_TRUE(fs::is_directory(root / "007/x"));
}

TEST_F(StorageTest, PathsOutsideTheRootAreRefused) {
  // Something outside the root that an escape would reach.
  std::ofstream(base / "secret.txt") << "segredo";
  // The link lies inside the root and points to its parent, so "link/secret.txt" looks harmless as
  // text and is caught only by resolving the link.
  fs::create_directory_symlink(base, root / "link");

  // The NUL entry needs its explicit length of 10, or the string would stop after "007/a". Its
  // expected message does stop there, because what() is C text.
  const std::string paths[] = {
      "",
      "/etc/passwd",
      (base / "secret.txt").string(),
      "../secret.txt",
      "007/../../secret.txt",
      "..",
      ".",
      "./007/a.jpg",
      "007/./a.jpg",
      "007//a.jpg",
      "007/a.jpg/",
      "007\\..\\..\\secret.txt",
      std::string("007/a\0.jpg", 10),
      "link/secret.txt",  // through a link that leaves the root
  };
  for (const auto& p : paths) {
    // The message is C text: a NUL ends it.
    const std::string expected = ("Storage: caminho inválido: " + p).c_str();
    int32_t size = 0;
    // Compares the whole message, so an error for another reason, such as a file not found, does
    // not pass as a refused path.
    auto refused = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "accepted: " << p;
      } catch (const EStorageError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    };
    refused([&] { service->Load("007", p, size); });
    refused([&] { service->Delete("007", p); });
    refused([&] { service->Provider().Save(p, "SGVsbG8=", size); });
    // Even the existence check throws for such a path instead of answering false.
    refused([&] { service->Provider().Exists(p); });
  }
  EXPECT_EQ(ReadAll(base / "secret.txt"), "segredo");
}

// A stored path is served only to the tenant whose folder holds it; paths of
// the older flat layout still load, and another tenant's file stays as it is.
TEST_F(StorageTest, PathsOfAnotherTenantsFolderAreRefused) {
  struct Case {
    const char* caminho;
    bool aceito;
  };
  // The flat layout is exactly seven parts: a numeric company, a four-digit year, month, kind,
  // record, version and file. Otherwise the first folder must equal the tenant in full, so
  // "velmar_t1x" does not match "velmar_t1", and the tenant's name alone is no file path.
  const Case cases[] = {
      {"velmar_t1/007/2026/03/os/00000042/hd/u.webp", true},
      {"velmar_t2/007/2026/03/os/00000042/hd/u.webp", false},
      {"007/2026/03/os/00000042/hd/u.webp", true},         // the older flat layout
      {"1234/2026/03/os/00000042/hd/u.webp", true},        // a company code above 999
      {"velmar_t2/2026/03/os/00000042/hd/u.webp", false},  // seven folders, but no company first
      {"007/2026/03/os/00000042/hd/u.webp/x", false},      // one folder too many for the flat layout
      {"007/26/03/os/00000042/hd/u.webp", false},
      {"velmar_t1", false},
      {"velmar_t1x/007/2026/03/os/00000042/hd/u.webp", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TStorageService::CaminhoDoTenant("velmar_t1", c.caminho), c.aceito) << c.caminho;
  // An empty tenant must match nothing; as a plain prefix, "" plus a slash would fit this path.
  EXPECT_FALSE(TStorageService::CaminhoDoTenant("", "/007/2026/03/os/00000042/hd/u.webp"));

  TStorageContext alheio = ctx;
  alheio.Tenant = "velmar_t2";
  int32_t size = 0;
  const std::string path = service->Save(alheio, "hd", "webp", "u", "SGVsbG8=", size);
  EXPECT_THROW(service->Load("velmar_t1", path, size), EStorageError);
  EXPECT_THROW(service->Delete("velmar_t1", path), EStorageError);
  // Read after the refused delete, to show that the refusal came before the file was touched.
  EXPECT_EQ(ReadAll(root / path), "Hello");
  EXPECT_EQ(service->Load("velmar_t2", path, size), "SGVsbG8=");
}

TEST_F(StorageTest, BuildPathRefusesPartsThatAreNotOneSegment) {
  struct Case {
    TStorageContext ctx;
    std::string versao, uuid, ext;
  };
  // Each row spoils one part and keeps the others valid, so a check dropped for any single part
  // shows up.
  const Case cases[] = {
      {{"", "os", "00000042"}, "1", "u", "jpg"},       {{"007", "..", "00000042"}, "1", "u", "jpg"},
      {{"007", "os", "0/../.."}, "1", "u", "jpg"},     {{"007", "os", "00000042"}, ".", "u", "jpg"},
      {{"007", "os", "00000042"}, "1", "a\\b", "jpg"}, {{"007", "os", "00000042"}, "1", "", "jpg"},
      {{"007", "os", "00000042"}, "1", "u", ""},       {{"007", "os", "00000042"}, "1", "u", "jpg/x"},
  };
  for (const auto& c : cases) {
    int32_t size = 0;
    EXPECT_THROW(service->BuildPath(c.ctx, c.versao, c.uuid, c.ext), EStorageError) << c.ctx.RegistroId << c.uuid;
    // Save takes the extension before the id, BuildPath the id before the extension. Both are
    // strings, so swapping them would still compile.
    EXPECT_THROW(service->Save(c.ctx, c.versao, c.ext, c.uuid, "SGVsbG8=", size), EStorageError);
  }
  // Not even a folder may remain: the parts are checked before any directory is created.
  EXPECT_EQ(CountEntries(root), 0u);
}

TEST(StorageNames, EmpresaFromSchema) {
  struct Case {
    const char* schema;
    const char* expected;
  };
  // The text after the last underscore is read as a number and padded to three digits, so 7 gives
  // "007" and "+5" gives "005"; 1234 keeps its four digits. Text that is no number, or none at
  // all, gives "000".
  const Case cases[] = {
      {"cli_emp_7", "007"}, {"a_b_c_42", "042"}, {"a_b_1234", "1234"}, {"a_b", "000"},    {"semseparador", "000"},
      {"", "000"},          {"a_b_x7", "000"},   {"a_b_", "000"},      {"a_b_+5", "005"},
  };
  for (const auto& c : cases) EXPECT_EQ(TStorageService::EmpresaFromSchema(c.schema), c.expected) << c.schema;
}

TEST(StorageNames, FormatRegistroId) {
  EXPECT_EQ(TStorageService::FormatRegistroId(0), "00000000");
  EXPECT_EQ(TStorageService::FormatRegistroId(42), "00000042");
  // Eight digits is a minimum width: a nine-digit id is kept whole, not cut.
  EXPECT_EQ(TStorageService::FormatRegistroId(123456789), "123456789");
}

// A staged save is invisible under its path until published; giving it up
// leaves nothing; a staged file whose row made it (the process ended before
// the publication) is published by the first load.
TEST_F(StorageTest, StagedSavePublishDiscardAndLoad) {
  TStorageContext tenantCtx = ctx;
  tenantCtx.Tenant = "velmar_t1";
  int32_t size = -1;
  const std::string path = service->SaveStaged(tenantCtx, "hd", "webp", "u1", "SGVsbG8=", size);
  EXPECT_EQ(path, "velmar_t1/007/" + FormatNow("yyyy/mm") + "/os/00000042/hd/u1.webp");
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(fs::exists(root / path));
  // The suffix follows the complete file name, while the path returned to the caller is already
  // the final one.
  EXPECT_EQ(ReadAll(root / (path + kStagingSuffix)), "Hello");
  EXPECT_TRUE(service->Publish(path));
  EXPECT_EQ(ReadAll(root / path), "Hello");
  EXPECT_FALSE(fs::exists(root / (path + kStagingSuffix)));
  EXPECT_FALSE(service->Publish(path));  // nothing staged any more

  const std::string given = service->SaveStaged(tenantCtx, "hd", "webp", "u2", "SGVsbG8=", size);
  EXPECT_TRUE(service->DiscardStaged(given));
  EXPECT_FALSE(fs::exists(root / given));
  EXPECT_FALSE(fs::exists(root / (given + kStagingSuffix)));

  const std::string left = service->SaveStaged(tenantCtx, "hd", "webp", "u3", "SGVsbG8=", size);
  int32_t loaded = -1;
  // No Publish was called for this file. The load finds only the staged copy and moves it into
  // place, as the next check shows.
  EXPECT_EQ(service->Load("velmar_t1", left, loaded), "SGVsbG8=");
  EXPECT_EQ(ReadAll(root / left), "Hello");

  tenantCtx.Tenant = "..";
  // The tenant becomes a folder of the path, so it must be a single plain segment like the other
  // parts.
  EXPECT_THROW(service->SaveStaged(tenantCtx, "hd", "webp", "u4", "SGVsbG8=", size), EStorageError);
}

TEST_F(StorageTest, SweepRemovesOnlyOldStagedFiles) {
  int32_t size = 0;
  const std::string velho = service->SaveStaged(ctx, "hd", "webp", "velho", "SGVsbG8=", size);
  const std::string novo = service->SaveStaged(ctx, "hd", "webp", "novo", "SGVsbG8=", size);
  const std::string publicado = service->Save(ctx, "hd", "webp", "pronto", "SGVsbG8=", size);
  fs::last_write_time(root / (velho + kStagingSuffix), fs::file_time_type::clock::now() - std::chrono::hours(2));
  // The published file is made just as old as the stale staged one, so age alone cannot be what
  // selects a file for removal.
  fs::last_write_time(root / publicado, fs::file_time_type::clock::now() - std::chrono::hours(2));
  TDiskStorageProvider disk(root.string());
  // The limit is in seconds: 7200 is past 3600, the file just staged is not, so one removal is
  // counted. A fresh provider finds it from the disk alone.
  EXPECT_EQ(disk.SweepStaging(3600), 1);
  EXPECT_FALSE(fs::exists(root / (velho + kStagingSuffix)));
  EXPECT_TRUE(fs::exists(root / (novo + kStagingSuffix)));
  EXPECT_TRUE(fs::exists(root / publicado));
}

// The limit counts decoded bytes (what the lenient decoder keeps), and a
// refused save writes nothing.
TEST_F(StorageTest, FilesAboveTheLimitAreRefusedBeforeWriting) {
  EXPECT_EQ(TStorageService::DecodedSize("SGVsbG8="), 5);
  EXPECT_EQ(TStorageService::DecodedSize("SGVs\r\nbG8"), 5);
  EXPECT_EQ(TStorageService::DecodedSize(""), 0);
  // The limit is a global that outlives this test, so its value is kept and put back for the tests
  // that follow.
  const int64_t saved = StorageMaxFileBytes;
  StorageMaxFileBytes = 5;
  int32_t size = 0;
  // The limit is inclusive: five bytes pass at a limit of 5, and the eight unpadded characters
  // below decode to six and are refused.
  EXPECT_NO_THROW(service->Save(ctx, "1", "txt", "cinco", "SGVsbG8=", size));
  try {
    service->SaveStaged(ctx, "1", "txt", "seis", "SGVsbG8h", size);
    ADD_FAILURE() << "six bytes were stored";
  } catch (const EStorageError& e) {
    EXPECT_STREQ(e.what(), "Arquivo acima do tamanho máximo permitido (5 bytes)");
  }
  StorageMaxFileBytes = saved;
  EXPECT_FALSE(fs::exists(root / ("007/" + FormatNow("yyyy/mm") + "/os/00000042/1/seis.txt.staging")));
}

TEST(StorageGlobal, AbsentUntilInitialised) {
  // The service is global to the process, so one left by an earlier test is dropped before its
  // absence is checked.
  ReleaseStorage();
  EXPECT_EQ(Storage(), nullptr);
  std::string tmpl = (fs::temp_directory_path() / "velmar_storage_g_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Neither "a" nor "b" exists yet; initialising creates the whole chain of folders.
  InitStorage(tmpl + "/a/b");
  ASSERT_NE(Storage(), nullptr);
  EXPECT_TRUE(fs::is_directory(tmpl + "/a/b"));
  int32_t size = 0;
  const std::string path = Storage()->Save({"001", "os", "00000001"}, "1", "txt", "n", "SGVsbG8=", size);
  EXPECT_EQ(ReadAll(tmpl + "/a/b/" + path), "Hello");
  InitStorage(tmpl + "/c");  // replaces the service
  // The path has the flat layout, so the tenant is accepted; the load fails because the new root
  // does not hold the file.
  EXPECT_THROW(Storage()->Load("velmar_t1", path, size), EStorageError);
  ReleaseStorage();
  EXPECT_EQ(Storage(), nullptr);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace velmar
