#pragma once
// Runs an outside program (the mail program curl) and waits for it: an
// argument vector, never a shell; the program found on PATH; no descriptor
// of the server reaching the child but the three standard ones; a text fed
// to its standard input (so a secret never shows on its command line);
// standard output and error merged and read while it runs; and a time
// limit past which the program is killed, so that a hung peer cannot hold
// the calling thread for ever.
//
//   TProcessOptions opt;
//   opt.Input = "user = \"login:senha\"\n";
//   opt.TimeLimitMs = 70000;
//   const TProcessResult r = RunProcess({"curl", "--config", "-", "--url", url}, opt);
//   if (!r.Started) ...           // r.Error says why
//   else if (r.ExitCode == 0) ... // r.Output holds what it printed

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

struct TProcessOptions {
  // Written to the program's standard input, which is then closed.
  std::string Input;
  // Wall-clock limit from the start; past it the program is killed.
  int64_t TimeLimitMs = 60000;
  // Output kept; what comes beyond is read and dropped.
  size_t MaxOutputBytes = 64 * 1024;
};

struct TProcessResult {
  bool Started = false;   // false: the program could not be started (Error says why)
  int ExitCode = -1;      // the exit code; -1 when killed or ended by a signal
  bool TimedOut = false;  // killed at the time limit
  std::string Output;     // standard output and error, merged
  std::string Error;
};

// args[0] is the program, looked up on PATH. Never raises for the program's
// own failures; raises std::bad_alloc and the like only.
TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options);

}  // namespace velmar
