// libFuzzer harness over TCommandProcessor::ProcessRequest: JSON parsing, the
// envelope, the token rule, the router and the legacy handlers, with every
// database call failing fast. It must always answer one well-formed reply.

#include "fuzz_env.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmar::fuzz;
  TFuzzEnv& env = Env();
  const std::string token = FreshToken(env);
  const std::string reply = env.Processor.ProcessRequest(WithToken(data, size, token));
  CheckEnvelope(reply);
  env.Sessions.RemoveSession(token);
  return 0;
}
