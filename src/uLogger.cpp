/*
 * Writes log lines to the console and to one file per day. Log filters by level, takes the lock,
 * builds an escaped and capped line and hands it to WriteToFile, which changes file when the date
 * changes and then removes expired ones. The open, close and write helpers take no lock themselves
 * and rely on the caller holding FLock. File failures are swallowed, so console output goes on
 * without a file.
 */
#include "uLogger.h"

#include "Core/uLogsDir.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Core/uPlatform.h"

namespace velmar {

namespace fs = std::filesystem;

namespace {

constexpr int kRetentionDays = 7;
constexpr int32_t kFlushEvery = 50;
constexpr std::string_view kFileSuffix = "_server.log";

// Local midnight of the date written "yyyymmdd" at the start of a log file
// name; false when those eight characters are no valid date.
bool FileNameDate(std::string_view name, std::time_t& midnight) {
  // Guards the indexing below, which reads exactly eight characters.
  if (name.size() < 8) return false;
  int parts[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  size_t pos = 0;
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < widths[p]; ++i, ++pos) {
      const char c = name[pos];
      if (c < '0' || c > '9') return false;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static const int daysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days only in leap years: 20240229 is accepted, 20230229 refused. The check is
  // needed because mktime would quietly turn an impossible date into a day of March.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int maxDay = (month == 2 && leap) ? 29 : daysIn[month - 1];
  if (day > maxDay) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  midnight = std::mktime(&tm);
  return midnight != static_cast<std::time_t>(-1);
}

// "????????_server*.log"
bool MatchesLogPattern(std::string_view name) {
  constexpr std::string_view mid = "_server";
  constexpr std::string_view ext = ".log";
  // The shortest match has 8 + 7 + 4 = 19 characters, such as "20240131_server.log". The length
  // test comes first because substr throws when its start lies past the end.
  return name.size() >= 8 + mid.size() + ext.size() && name.substr(8, mid.size()) == mid && name.ends_with(ext);
}

// The cast matters where char is signed: the bytes of accented UTF-8 letters would be negative and
// be taken for control bytes.
bool IsControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    if (!IsControlByte(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control bytes become two hex digits: 0x1b gives high half 1 and low half 11, written
      // as \x1b.
      default: {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
    }
  }
}

}  // namespace

std::string LogValue(std::string_view value) {
  const std::string_view kept = Utf8Left(value, kMaxLogValueChars);
  std::string out;
  AppendEscaped(out, kept);
  // The marker gives the size of the whole value before cutting and escaping.
  if (kept.size() != value.size()) out += "…(" + std::to_string(value.size()) + " bytes)";
  return out;
}

namespace {

// Cuts a whole line to kMaxLogLineBytes, the marker included.
void CapLine(std::string& line) {
  if (line.size() <= kMaxLogLineBytes) return;
  // Built before the cut, because it reports the line's original size and its own length must be
  // taken off the room left for text.
  const std::string marker = "…(" + std::to_string(line.size()) + " bytes)";
  const size_t keep = Utf8LeftBytes(line, kMaxLogLineBytes - marker.size()).size();
  line.resize(keep);
  line += marker;
}

}  // namespace

const char* LogLevelWord(TLogLevel level) {
  switch (level) {
    case TLogLevel::llDebug: return "DEBUG";
    case TLogLevel::llInfo: return "INFO";
    case TLogLevel::llWarning: return "WARNING";
    case TLogLevel::llError: return "ERROR";
    case TLogLevel::llCritical: return "CRITICAL";
  }
  return "UNKNOWN";
}

TLogger::TLogger(std::string logPath) : FLogPath(std::move(logPath)) {
  if (FLogPath.empty()) FLogPath = LogsDir();
  try {
    // Must come first: it may replace FLogPath, which both the clean-up and the file name use.
    EnsureLogDirectory();
    DeleteOldLogs();
    std::lock_guard<std::mutex> guard(FLock);
    OpenLogFile();
  } catch (...) {
    // A logger that cannot reach its folder still serves the console.
  }
}

TLogger::~TLogger() {
  std::lock_guard<std::mutex> guard(FLock);
  try {
    if (FFileOpen) FFileHandle.flush();
  } catch (...) {
  }
  CloseLogFile();
}

std::chrono::system_clock::time_point TLogger::Now() const { return FClock ? FClock() : velmar::Now(); }

void TLogger::SetClock(std::function<std::chrono::system_clock::time_point()> clock) { FClock = std::move(clock); }

std::string TLogger::LogFile() {
  // The name changes when the day does, so a copy is returned under the lock.
  std::lock_guard<std::mutex> guard(FLock);
  return FLogFile;
}

void TLogger::EnsureLogDirectory() {
  std::error_code ec;
  if (fs::is_directory(FLogPath, ec)) return;
  try {
    fs::create_directories(FLogPath);
  } catch (...) {
    // When the folder cannot be created, logs go to the executable's folder. The trailing slash is
    // dropped, except when the path is just "/".
    std::string dir = ExeDir();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    FLogPath = dir;
  }
}

std::string TLogger::BuildLogFileName() const {
  std::string name = FLogPath;
  if (name.empty() || name.back() != '/') name += '/';
  name += FormatDateTime("yyyymmdd", Now());
  name += kFileSuffix;
  return name;
}

void TLogger::OpenLogFile() {
  CloseLogFile();
  FCurrentFileName = BuildLogFileName();
  // Set even if the open below fails, so WriteToFile does not retry on each line but waits for the
  // next date.
  FCurrentDateStr = FormatDateTime("yyyymmdd", Now());
  FLogFile = FCurrentFileName;
  FWriteCount = 0;
  try {
    FFileHandle.clear();
    // Appending: a restart on the same day keeps the morning's lines.
    FFileHandle.open(FCurrentFileName, std::ios::out | std::ios::app | std::ios::binary);
    FFileOpen = FFileHandle.is_open() && FFileHandle.good();
  } catch (...) {
    FFileOpen = false;
  }
}

void TLogger::CloseLogFile() {
  if (!FFileOpen) return;
  try {
    FFileHandle.close();
  } catch (...) {
  }
  FFileHandle.clear();
  FFileOpen = false;
}

void TLogger::DeleteOldLogs() {
  try {
    // The cutoff keeps the time of day while a file counts from its midnight. On the 10th at 15:00
    // the cutoff is the 3rd at 15:00, so the file of the 3rd goes and that of the 4th stays.
    const std::time_t cutoff = std::chrono::system_clock::to_time_t(Now() - std::chrono::hours(24 * kRetentionDays));
    std::error_code ec;
    for (fs::directory_iterator it(FLogPath, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!MatchesLogPattern(name)) continue;
      std::error_code typeEc;
      if (it->is_directory(typeEc)) continue;
      std::time_t fileDay = 0;
      if (!FileNameDate(name, fileDay)) continue;
      if (fileDay < cutoff) {
        std::error_code rmEc;
        fs::remove(it->path(), rmEc);
      }
    }
  } catch (...) {
    // Retention is housekeeping; a failure here must not cost a log line.
  }
}

void TLogger::WriteToFile(const std::string& line, TLogLevel level) {
  if (FormatDateTime("yyyymmdd", Now()) != FCurrentDateStr) {
    if (FFileOpen) FFileHandle.flush();
    OpenLogFile();
    DeleteOldLogs();
  }
  if (!FFileOpen) return;
  try {
    FFileHandle << line << '\n';
    ++FWriteCount;
    // Warnings and above reach the file at once; lower levels may wait in the buffer until 50
    // lines have gathered.
    if (level >= TLogLevel::llWarning || FWriteCount >= kFlushEvery) {
      FFileHandle.flush();
      FWriteCount = 0;
    }
    // Stays off until the next day opens a new file.
    if (!FFileHandle.good()) FFileOpen = false;
  } catch (...) {
    FFileOpen = false;
  }
}

void TLogger::Log(TLogLevel level, const std::string& msg) { Log(level, msg, nullptr); }

void TLogger::Log(TLogLevel level, const std::string& msg, const std::exception* e) {
  // A line is dropped here only when neither output wants it; each output tests its own minimum
  // again below.
  if (!FEnabled || (level < FConsoleMinLevel && level < FFileMinLevel)) return;
  std::lock_guard<std::mutex> guard(FLock);
  try {
    std::string text = msg;
    if (e) {
      text += " | Exceção: ";
      text += ExceptionClassName(*e);
      text += " - ";
      text += e->what();
    }
    std::string line = "[";
    line.append(FormatDateTime("yyyy-mm-dd hh:nn:ss", Now())).append("] [").append(LogLevelWord(level)).append("] ");
    // One call, one physical line: a line break inside a message (a client's
    // value, a driver's several-line text) must not start a line that reads
    // like one of the server's own.
    AppendEscaped(line, text);
    // Capped after escaping, since one control byte can grow to four characters.
    CapLine(line);
    if (FLogToConsole && level >= FConsoleMinLevel) {
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      // WriteToFile adds its own line break, so the console's is taken off again.
      line.pop_back();
    }
    if (level >= FFileMinLevel) {
      try {
        WriteToFile(line, level);
      } catch (...) {
      }
    }
  } catch (...) {
    // The caller is never told: a log call must not change the outcome of the work it reports.
  }
}

TLogger& Logger() {
  static TLogger instance;
  return instance;
}

}  // namespace velmar
