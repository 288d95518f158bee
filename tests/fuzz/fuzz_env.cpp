/*
 * Builds the process-wide state that fuzz inputs run against, and judges the replies that come
 * back. Env() sets up the globals and then the one shared environment on its first call; later
 * calls return the same object. A harness takes a token from FreshToken, puts it into the input
 * through WithToken, and hands each reply to CheckEnvelope, which aborts the process at the first
 * broken rule.
 */
#include "fuzz_env.h"

#include "Core/Pipeline/uPipeline.h"
#include "Core/Pipeline/uPipelineRegistry.h"
#include "Core/uCommandDeclarations.h"
#include "Core/uJson.h"
#include "Core/uMetadataCache.h"
#include "Core/uRepositoryValidator.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "uConnectionDiagnostics.h"
#include "uFiscalClock.h"
#include "uLogger.h"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velmar::fuzz {

namespace {

// Runs before the members of TFuzzEnv are built, as the console process does.
struct TGlobals {
  TGlobals() {
    // Millions of refusals would fill the disk; the log text is not what is under test.
    Logger().SetEnabled(false);
    GValidator = std::make_unique<TRepositoryValidator>();
    RegisterAllDeclarations();
    GMetadata = std::make_unique<TMetadataCaches>();
    RegisterBuiltinPipelineSteps();
    GPipeline->LoadRegisteredSteps();
    CreateFiscalClock(120);
    CreateConnDiag(std::filesystem::temp_directory_path().string());
    InitStorage((std::filesystem::temp_directory_path() / "velmar-fuzz-storage").string());
  }
};

[[noreturn]] void Fail(const char* why, const std::string& reply) {
  std::fprintf(stderr, "fuzz invariant broken: %s\nreply: %.2000s\n", why, reply.c_str());
  std::abort();
}

}  // namespace

TFuzzEnv::TFuzzEnv() = default;
TFuzzEnv::~TFuzzEnv() = default;

TFuzzEnv& Env() {
  // Must stay above `env`: function-local statics are built in the order control reaches them, so
  // the globals exist before the members of TFuzzEnv are constructed.
  static TGlobals globals;
  static TFuzzEnv* env = new TFuzzEnv();  // never destroyed: worker threads may outlive main
  return *env;
}

std::string FreshToken(TFuzzEnv& env) {
  return env.Sessions.CreateSessionForUser("fuzz", 1, 1, "Fuzz", "velmar_fuzz", "velmar_fuzz");
}

std::string WithToken(const uint8_t* data, size_t size, const std::string& token) {
  std::string out(reinterpret_cast<const char*>(data), size);
  const std::string_view mark = kTokenMark;
  // The search resumes behind the inserted token, so inserted text is never scanned again and the
  // loop ends even if a token held the mark. With token "xyz", "a$TKN$b" matches at 1, becomes
  // "axyzb", and the search goes on at 4.
  for (size_t p = out.find(mark); p != std::string::npos; p = out.find(mark, p + token.size()))
    out.replace(p, mark.size(), token);
  return out;
}

void CheckEnvelope(const std::string& reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec) Fail("reply is not JSON", reply);
  if (!v.is_object()) Fail("reply is not an object", reply);
  const auto& o = v.get_object();
  static const char* const kOrder[] = {"status", "message", "request_id", "timestamp"};
  auto it = o.begin();
  for (const char* key : kOrder) {
    if (it == o.end() || it->key() != key || !it->value().is_string()) Fail("envelope member out of place", reply);
    ++it;
  }
  // "code" is optional, but accepted only here, between "timestamp" and "data".
  if (it != o.end() && it->key() == "code") ++it;
  if (it == o.end() || it->key() != "data" || !it->value().is_object()) Fail("no data object last", reply);
  if (++it != o.end()) Fail("member after data", reply);
  const std::string_view st = o.at("status").get_string();
  if (st != "success" && st != "error" && st != "invalid_token" && st != "invalid_command" && st != "unauthorized")
    Fail("unknown status", reply);
  // The parser takes a line break between members as plain whitespace, so a reply that would split
  // in two on the wire still reaches this check.
  if (reply.find('\n') != std::string::npos) Fail("line break inside a reply", reply);
}

}  // namespace velmar::fuzz
