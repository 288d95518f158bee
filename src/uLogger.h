#pragma once
// The one process-wide operational log: console from ERROR up, the daily
// file logs/yyyymmdd_server.log from WARNING up, seven days kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

namespace velmar {

enum class TLogLevel { llDebug, llInfo, llWarning, llError, llCritical };

const char* LogLevelWord(TLogLevel level);

class TLogger {
 public:
  // logPath empty: the executable folder + "logs".
  explicit TLogger(std::string logPath = "");
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  void Debug(const std::string& msg) { Log(TLogLevel::llDebug, msg); }
  void Info(const std::string& msg) { Log(TLogLevel::llInfo, msg); }
  void Warning(const std::string& msg) { Log(TLogLevel::llWarning, msg); }
  void Error(const std::string& msg) { Log(TLogLevel::llError, msg); }
  void Error(const std::string& msg, const std::exception& e) { Log(TLogLevel::llError, msg, &e); }

  void Log(TLogLevel level, const std::string& msg);
  void Log(TLogLevel level, const std::string& msg, const std::exception* e);

  bool Enabled() const { return FEnabled; }
  // Whether a line of this level would be written anywhere: callers skip
  // building debug text nobody reads.
  bool Wants(TLogLevel level) const { return FEnabled && (level >= FConsoleMinLevel || level >= FFileMinLevel); }
  void SetEnabled(bool v) { FEnabled = v; }
  std::string LogFile();
  std::string LogPath() const { return FLogPath; }
  TLogLevel ConsoleMinLevel() const { return FConsoleMinLevel; }
  TLogLevel FileMinLevel() const { return FFileMinLevel; }
  void SetConsoleMinLevel(TLogLevel l) { FConsoleMinLevel = l; }
  void SetFileMinLevel(TLogLevel l) { FFileMinLevel = l; }
  void SetLogToConsole(bool v) { FLogToConsole = v; }

  // Retention pass: deletes "????????_server*.log" files dated seven or more
  // days back. Public for tests.
  void DeleteOldLogs();

  // Replaces the wall clock (tests drive the day change with it); an empty
  // function restores the system clock.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

 private:
  std::chrono::system_clock::time_point Now() const;
  void EnsureLogDirectory();
  void OpenLogFile();
  void CloseLogFile();
  std::string BuildLogFileName() const;
  void WriteToFile(const std::string& line, TLogLevel level);

  // Read before the lock by every call, so they are atomic.
  std::atomic<bool> FEnabled = true;
  std::atomic<bool> FLogToConsole = true;
  std::atomic<TLogLevel> FConsoleMinLevel = TLogLevel::llError;
  std::atomic<TLogLevel> FFileMinLevel = TLogLevel::llWarning;

  std::string FLogPath;                                           // fixed after construction
  std::function<std::chrono::system_clock::time_point()> FClock;  // set before use, by tests only

  std::mutex FLock;  // guards everything below: the file, its name, day and write count
  std::string FLogFile;
  std::ofstream FFileHandle;
  bool FFileOpen = false;
  std::string FCurrentFileName;
  std::string FCurrentDateStr;
  int32_t FWriteCount = 0;
};

// Longest line the logger writes, in bytes; a longer one is cut and says
// how long it was.
inline constexpr size_t kMaxLogLineBytes = 8192;
// Characters of one client value that a log line keeps.
inline constexpr size_t kMaxLogValueChars = 200;

// A value sent by a client, as a log line may hold it: the first 200
// characters, followed by "…(N bytes)" (N the value's whole size) when it
// was longer, its control characters written out as the logger writes them
// ("\n", "\r", "\t", others "\xNN"). Also for texts that reach replies and
// logs alike (messages naming a refused value).
std::string LogValue(std::string_view value);

// The process-wide logger; created on first call.
TLogger& Logger();

}  // namespace velmar
