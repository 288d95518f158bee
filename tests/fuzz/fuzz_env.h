#pragma once
// What both fuzz harnesses share: the server's long-lived parts set up as the
// console process sets them up, with a connection pool that points at a port
// where nothing listens, so every database call fails fast instead of needing
// a cluster.

#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uDatabaseManager.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmar::fuzz {

struct TFuzzEnv {
  TFuzzEnv();
  ~TFuzzEnv();

  TClientSessionManager Sessions{1440, 60, 720};
  TDatabaseManager Db{"127.0.0.1", 1};
  TCommandProcessor Processor{&Sessions, &Db};
};

// Built on first use; lives until the process ends.
TFuzzEnv& Env();

// A new signed-in session (user 1, company 1) for one input.
std::string FreshToken(TFuzzEnv& env);

// Placeholder in seeds and inputs that stands for a live token, so the fuzzer
// reaches the code behind the token rule.
inline constexpr char kTokenMark[] = "$TKN$";

std::string WithToken(const uint8_t* data, size_t size, const std::string& token);

// Aborts (a crash for libFuzzer) unless `reply` is one well-formed reply
// envelope: a JSON object whose members come in the wire order with a known
// status.
void CheckEnvelope(const std::string& reply);

}  // namespace velmar::fuzz
