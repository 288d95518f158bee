/*
 * Writes the connection log: each event becomes a few text lines appended to one file per local
 * day. A Log method reads the clock once, builds its lines without the file lock and hands them to
 * WriteBlock, which takes that lock and lets WriteLines open or change the file as the day
 * requires. A lost connection does more than the other events: it also raises a counter per cause,
 * enters a ring used to detect many losses in a short time, and prints the connection's own event
 * ring. The destructor turns the counters into a closing summary.
 */
#include "uConnectionDiagnostics.h"

#include "Core/uLogsDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace velmar {

// A plain pointer with no lock or atomic around it, so it must be set before other threads use it
// and released only once they have stopped.
TConnectionDiagnostics* ConnDiag = nullptr;
// One string per thread, so a command name set on one thread is never seen from another.
thread_local std::string ConnDiagCommand;

// The old log is released first, so its summary and shutdown line are written before the new
// object exists. Calling this twice therefore replaces the log and does not leak it.
void CreateConnDiag(const std::string& folder) {
  ReleaseConnDiag();
  ConnDiag = new TConnectionDiagnostics(folder);
}

// The global is cleared before the delete, so code that looks at ConnDiag while the destructor
// writes its last lines finds null, not a half-destroyed object. With no log present the delete of
// null does nothing.
void ReleaseConnDiag() {
  TConnectionDiagnostics* d = ConnDiag;
  ConnDiag = nullptr;
  delete d;
}

namespace {

const std::string kSep(48, '-');
const std::string kSep2(48, '=');

// A default-constructed time stands for "never happened"; both formatters test it before they
// subtract.
bool IsZero(TDateTime t) { return t == TDateTime{}; }

// A negative span counts as 0, which happens when the system clock steps back or when `then` was
// read after `now`. The formatters can then rely on a non-negative number.
int64_t SecondsBetween(TDateTime now, TDateTime then) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return s < 0 ? 0 : s;
}

std::string Str(int64_t v) { return std::to_string(v); }

// Limits the SQL to its first 300 bytes plus "...", so one huge statement can't swamp the block of
// a lost connection.
std::string CutSql(const std::string& sql) {
  if (sql.size() <= 300) return sql;
  return sql.substr(0, 300) + "...";
}

}  // namespace

// The switch has no default, so a compiler with switch warnings on can point out a state added
// without a name. The empty text is only reached by a value outside the enum.
const char* StateStr(TConnStateEx state) {
  switch (state) {
    case TConnStateEx::cstCreated: return "CREATED";
    case TConnStateEx::cstConnected: return "CONNECTED";
    case TConnStateEx::cstBorrowed: return "BORROWED";
    case TConnStateEx::cstReturned: return "RETURNED";
    case TConnStateEx::cstTesting: return "TESTING";
    case TConnStateEx::cstLost: return "LOST";
    case TConnStateEx::cstReconnecting: return "RECONNECTING";
    case TConnStateEx::cstReconnected: return "RECONNECTED";
    case TConnStateEx::cstDestroyed: return "DESTROYED";
  }
  return "";
}

// These words go into the log, the black box and the loss summary alike, so changing one changes
// all three. The summary pads them to 20 columns.
const char* LostReasonStr(TConnLostReason reason) {
  switch (reason) {
    case TConnLostReason::clrUnknown: return "Unknown";
    case TConnLostReason::clrPostgresClosed: return "PostgresClosed";
    case TConnLostReason::clrSocketReset: return "SocketReset";
    case TConnLostReason::clrBrokenPipe: return "BrokenPipe";
    case TConnLostReason::clrReadTimeout: return "ReadTimeout";
    case TConnLostReason::clrWriteTimeout: return "WriteTimeout";
    case TConnLostReason::clrIdleTimeout: return "IdleTimeout";
    case TConnLostReason::clrPoolDestroyed: return "PoolDestroyed";
    case TConnLostReason::clrServerRestart: return "ServerRestart";
  }
  return "";
}

// Never answers clrIdleTimeout or clrPoolDestroyed, which no error text maps to. Order decides
// mixed messages: "could not receive data from server: Connection reset by peer" gives
// SocketReset, because the reset rule stands before the receive rule.
TConnLostReason ClassifyReason(const std::string& /*exceptionClass*/, const std::string& message) {
  struct Rule {
    const char* text;
    TConnLostReason reason;
  };
  // The first rule that matches wins: a message may carry several of these.
  static constexpr Rule kRules[] = {
      {"server closed the connection", TConnLostReason::clrPostgresClosed},
      {"server closed connection", TConnLostReason::clrPostgresClosed},
      {"terminating connection due to administrator", TConnLostReason::clrServerRestart},
      {"terminating connection", TConnLostReason::clrServerRestart},
      {"broken pipe", TConnLostReason::clrBrokenPipe},
      {"epipe", TConnLostReason::clrBrokenPipe},
      {"connection reset", TConnLostReason::clrSocketReset},
      {"econnreset", TConnLostReason::clrSocketReset},
      {"connection was reset", TConnLostReason::clrSocketReset},
      {"could not receive data", TConnLostReason::clrReadTimeout},
      {"eof detected", TConnLostReason::clrReadTimeout},
      {"ssl connection has been closed", TConnLostReason::clrReadTimeout},
      {"could not send data", TConnLostReason::clrWriteTimeout},
  };
  // Only the message is lowered, so a rule's text must itself be in lower case or it can never
  // match.
  const std::string lower = ToLower(message);
  for (const auto& r : kRules)
    if (lower.find(r.text) != std::string::npos) return r.reason;
  return TConnLostReason::clrUnknown;
}

std::string FormatUptime(TDateTime then, TDateTime now) {
  if (IsZero(then)) return "?";
  const int64_t s = SecondsBetween(now, then);
  char buf[48];
  // For example 93784 s gives 26 hours, then 184 s left as 3 minutes and 4 seconds: "26:03:04".
  // Hours are not wrapped into days.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
  return buf;
}

std::string FormatAgo(TDateTime then, TDateTime now) {
  if (IsZero(then)) return "nunca";
  const int64_t s = SecondsBetween(now, then);
  // Below 2 s the answer is "agora"; from there the unit grows with the span. 187 s gives "3min 7s
  // atrás", and 8100 s gives "2h 15min atrás", with the seconds dropped once hours are shown.
  if (s < 2) return "agora";
  if (s < 60) return Str(s) + "s atrás";
  if (s < 3600) return Str(s / 60) + "min " + Str(s % 60) + "s atrás";
  return Str(s / 3600) + "h " + Str((s % 3600) / 60) + "min atrás";
}

// ---- black box ----

void TConnBlackBox::Add(const std::string& text) {
  std::lock_guard<std::mutex> lock(FLock);
  // FHead is the next slot to write, so once the ring is full it is also the oldest entry, and
  // this assignment overwrites it.
  FEntries[FHead] = TBBEntry{Now(), text};
  FHead = (FHead + 1) % BB_MAX_ENTRIES;
  ++FCount;
}

void TConnBlackBox::Dump(std::vector<std::string>& lines) const {
  std::lock_guard<std::mutex> lock(FLock);
  const int n = std::min<int32_t>(FCount, BB_MAX_ENTRIES);
  // Steps back n slots from the next one to write. After 105 events FHead is 5 and n is 100, so
  // the start is (5 - 100 + 200) % 100 = 5, the oldest kept. After 3 events it is 0. The added 200
  // keeps the left side of % from going negative.
  const int start = (FHead - n + 2 * BB_MAX_ENTRIES) % BB_MAX_ENTRIES;
  for (int i = 0; i < n; ++i) {
    const TBBEntry& e = FEntries[(start + i) % BB_MAX_ENTRIES];
    lines.push_back("  [" + FormatDateTime("hh:nn:ss.zzz", e.Ts) + "] " + e.Msg);
  }
}

int32_t TConnBlackBox::EntryCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCount;
}

// ---- connection log ----

namespace {

// Trailing slashes are dropped because file names are joined with their own "/". The size test
// keeps a lone "/" from becoming an empty path.
std::string ResolveLogDir(const std::string& folder) {
  std::string dir = folder.empty() ? LogsDir() : folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

TConnectionDiagnostics::TConnectionDiagnostics(const std::string& logFolder) : FLogDir(ResolveLogDir(logFolder)) {
  std::error_code ec;
  std::filesystem::create_directories(FLogDir, ec);  // a failure shows up as lines not written, never as an error
}

TConnectionDiagnostics::~TConnectionDiagnostics() {
  // Must run before FLock is taken: the summary writes through WriteBlock, which locks the same
  // non-recursive mutex.
  LogDailySummary();
  std::lock_guard<std::mutex> lock(FLock);
  // The shutdown line is written only when a file is open, so a log that never wrote anything does
  // not create a file just to say it closed.
  if (FFileOpen) {
    WriteLines({"", Stamp(NowT()) + " SERVER SHUTDOWN — connection log fechado"}, NowT());
  }
  // Checked again after the write, since WriteLines closes the descriptor itself when a write
  // fails.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FFileOpen = false;
}

const std::string& TConnectionDiagnostics::Separator() { return kSep; }

std::string TConnectionDiagnostics::Stamp(TDateTime t) const {
  std::string s = "[";
  s += FormatDateTime("hh:nn:ss.zzz", t);
  s += ']';
  return s;
}

std::string TConnectionDiagnostics::CurrentFileName() const {
  return FLogDir + "/" + FormatDateTime("yyyymmdd", NowT()) + "_connection.log";
}

namespace {

// The first instant of the local day after t.
TDateTime NextLocalMidnight(TDateTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // mktime normalises the overflow, so 31 January plus one becomes 1 February.
  tm.tm_mday += 1;
  // Lets mktime work out whether daylight saving applies at that midnight; keeping t's flag could
  // shift the result by an hour on the day of a change.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

// Leaves FFd on the file for the local day of `now`, or returns false with no file open. The time
// is the event's own, so an event stamped just before midnight but written after a newer one
// reopens the previous day's file, and the next event switches back.
bool TConnectionDiagnostics::EnsureFileOpen(TDateTime now) {
  // Most lines come within the day of the open file: no date text to build.
  if (FFileOpen && now >= FDayStart && now < FNextDay) return true;
  const std::string today = FormatDateTime("yyyymmdd", now);
  // Reached when `now` lies outside the remembered span yet may still be the same day: threads
  // read the clock before they wait for the lock, so a line can be slightly older than FDayStart.
  if (FFileOpen && FLastDay == today) return true;
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FFileOpen = false;
  const std::string path = FLogDir + "/" + today + "_connection.log";
  // O_APPEND adds to a file already there, so a restart on the same day continues it. O_CLOEXEC
  // keeps the descriptor out of programs the process executes.
  auto open = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); };
  FFd = open();
  if (FFd < 0) {
    // The folder may have been removed while the server ran.
    std::error_code ec;
    std::filesystem::create_directories(FLogDir, ec);
    FFd = open();
  }
  if (FFd < 0) return false;
  FFileOpen = true;
  FLastDay = today;
  FDayStart = now;
  FNextDay = NextLocalMidnight(now);
  return true;
}

void TConnectionDiagnostics::WriteLines(const std::vector<std::string>& lines, TDateTime now) {
  // With no file to write to, the event is dropped and nothing is reported to the caller.
  if (!EnsureFileOpen(now)) return;
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  // Straight to the file: no buffer of ours holds a line back.
  size_t done = 0;
  // write may take only part of the text: if it accepts 500 of 800 bytes, the next pass sends the
  // other 300. An interruption by a signal is simply retried.
  while (done < text.size()) {
    const ssize_t n = ::write(FFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Drop the handle; the next line opens the file again.
      ::close(FFd);
      FFd = -1;
      FFileOpen = false;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// The way in for code that does not hold FLock. Code that already holds it must call WriteLines,
// or it would deadlock on itself.
void TConnectionDiagnostics::WriteBlock(const std::vector<std::string>& lines, TDateTime now) {
  std::lock_guard<std::mutex> lock(FLock);
  WriteLines(lines, now);
}

void TConnectionDiagnostics::LogCreated(int32_t connId, const std::string& clientId, const std::string& database,
                                        TDateTime createdAt) {
  const TDateTime now = NowT();
  WriteBlock({"", kSep, Stamp(now) + " CREATED  #" + Str(connId), "  Cliente.: " + clientId + "  DB: " + database,
              "  Criada..: " + FormatDateTime("yyyy-mm-dd hh:nn:ss", createdAt),
              "  Estado..: " + std::string(StateStr(TConnStateEx::cstCreated)), kSep},
             now);
}

void TConnectionDiagnostics::LogSelectPing(int32_t connId, const std::string& clientId, int64_t elapsedMs, bool success,
                                           TConnBlackBox* blackBox) {
  const std::string status = success ? "OK  " + Str(elapsedMs) + "ms" : "FAIL";
  // Recorded before the early return, so quick pings left out of the file still appear in the
  // black box if the connection is lost later.
  if (blackBox) blackBox->Add("SELECT1 " + status);
  // A busy pool tests every new connection; only the slow and the failed
  // ones are worth a line.
  if (success && elapsedMs <= 100) return;
  const TDateTime now = NowT();
  WriteBlock({Stamp(now) + " PING  #" + Str(connId) + "  " + clientId + "  " + status}, now);
}

void TConnectionDiagnostics::LogLost(int32_t connId, const std::string& clientId, const std::string& database,
                                     const std::string& lastCommand, const std::string& lastSql, TDateTime createdAt,
                                     TDateTime lastUsed, TDateTime heartbeatAt, TDateTime lastSelectAt,
                                     const std::string& exceptionClass, const std::string& exceptionMessage,
                                     TConnLostReason reason, int32_t attempt, int32_t maxAttempts, int32_t commands,
                                     int32_t selects, int32_t reconnects, int32_t failures, TConnBlackBox* blackBox) {
  const std::string sql = CutSql(lastSql);
  // Counting and the storm check come before this loss is written, so a storm block stands in the
  // file above the loss that triggered it.
  IncrLossReason(reason);
  const TDateTime now = NowT();
  CheckStorm(clientId, now);
  const std::string word = LostReasonStr(reason);
  // Added before the dump below, so the loss itself is the last event the black box shows.
  if (blackBox) blackBox->Add("LOST " + word);

  std::vector<std::string> lines = {
      "",
      kSep,
      Stamp(now) + " CONNECTION LOST",
      "  Conn#......: " + Str(connId),
      "  Cliente....: " + clientId,
      "  Database...: " + database,
      "  Criada em..: " + FormatDateTime("yyyy-mm-dd hh:nn:ss", createdAt),
      "  Uptime.....: " + FormatUptime(createdAt, now),
      "  Idle.......: " + FormatAgo(lastUsed, now),
      "  Heartbeat..: " + FormatAgo(heartbeatAt, now),
      "  SELECT 1...: " + FormatAgo(lastSelectAt, now),
      "  Último cmd.: " + lastCommand,
      "  Última SQL.: " + sql,
      "  Causa......: " + word,
      "  Exc.Class..: " + exceptionClass,
      "  Exc.Msg....: " + exceptionMessage,
      "  Tentativa..: " + Str(attempt) + "/" + Str(maxAttempts),
      "  Thread.....: " + std::to_string(static_cast<unsigned>(::gettid())),
      "  Contadores.: Cmds=" + Str(commands) + "  SELs=" + Str(selects) + "  Reconn=" + Str(reconnects) +
          "  Falhas=" + Str(failures),
      "  Estado.....: " + std::string(StateStr(TConnStateEx::cstLost)),
  };
  if (blackBox && blackBox->EntryCount() > 0) {
    lines.push_back("  --- BLACK BOX (últimos eventos antes da queda) ---");
    // Copies the events into `lines` under the box's own lock, which is released before WriteBlock
    // takes the file lock.
    blackBox->Dump(lines);
  }
  lines.push_back(kSep);
  WriteBlock(lines, now);
}

void TConnectionDiagnostics::LogReconnected(int32_t connId, const std::string& clientId, const std::string& database,
                                            int32_t attempt, int64_t elapsedMs) {
  const TDateTime now = NowT();
  WriteBlock({Stamp(now) + " RECONNECTED  #" + Str(connId) + "  " + clientId + "/" + database +
              "  Tentativa=" + Str(attempt) + "  t=" + Str(elapsedMs) + "ms"},
             now);
}

// Only writes the block: the reason is printed but not added to the loss counters, which LogLost
// alone raises.
void TConnectionDiagnostics::LogReconnectFailed(int32_t connId, const std::string& clientId,
                                                const std::string& database, const std::string& exceptionClass,
                                                const std::string& message, TConnLostReason reason) {
  const TDateTime now = NowT();
  WriteBlock({"", kSep, Stamp(now) + " RECONNECT FAILED — CONN DEAD", "  Conn#.....: " + Str(connId),
              "  Cliente...: " + clientId + "  DB: " + database, "  Causa.....: " + std::string(LostReasonStr(reason)),
              "  Exc.Class.: " + exceptionClass, "  Exc.Msg...: " + message, kSep},
             now);
}

// Here `reason` is free text from the caller, not a TConnLostReason, and it leaves the loss
// counters as they are.
void TConnectionDiagnostics::LogDestroyed(int32_t connId, const std::string& clientId, const std::string& database,
                                          const std::string& reason, TDateTime createdAt, int32_t reconnects,
                                          int32_t commands, int32_t selects, int32_t failures) {
  const TDateTime now = NowT();
  WriteBlock({Stamp(now) + " DESTROYED  #" + Str(connId) + "  " + clientId + "/" + database + "  Motivo=" + reason +
              "  Uptime=" + FormatUptime(createdAt, now) + "  Cmds=" + Str(commands) + "  SELs=" + Str(selects) +
              "  Reconn=" + Str(reconnects) + "  Falhas=" + Str(failures)},
             now);
}

// All figures are the caller's; PerdidaHoje is the `losses` argument and is not read from
// FDailyLoss.
void TConnectionDiagnostics::LogPoolSnapshot(int32_t total, int32_t inUse, int32_t idle, int32_t reconnecting,
                                             int32_t losses) {
  const TDateTime now = NowT();
  WriteBlock({Stamp(now) + " POOL  Total=" + Str(total) + "  InUso=" + Str(inUse) + "  Idle=" + Str(idle) +
              "  Reconn=" + Str(reconnecting) + "  PerdidaHoje=" + Str(losses)},
             now);
}

void TConnectionDiagnostics::LogDailySummary() {
  std::array<int32_t, kLostReasonCount> counts;
  {
    // The counters are copied inside this small scope so the lock is free again before any
    // formatting or file writing.
    std::lock_guard<std::mutex> lock(FDailyLossLock);
    counts = FDailyLoss;
  }
  int64_t sum = 0;
  for (int32_t c : counts) sum += c;
  // Without losses there is no summary at all, not even its heading.
  if (sum == 0) return;
  const TDateTime now = NowT();
  std::vector<std::string> lines = {"", kSep2, Stamp(now) + " RESUMO DE PERDAS — " + Str(sum) + " total"};
  for (int i = 0; i < kLostReasonCount; ++i) {
    // The index doubles as the enum value, so kLostReasonCount must equal the number of reasons,
    // and they must stay numbered from 0 without gaps. Causes that never occurred get no line.
    if (counts[i] <= 0) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "  %-20s%d", LostReasonStr(static_cast<TConnLostReason>(i)), counts[i]);
    lines.push_back(buf);
  }
  lines.push_back(kSep2);
  WriteBlock(lines, now);
}

int32_t TConnectionDiagnostics::LossCount(TConnLostReason reason) const {
  std::lock_guard<std::mutex> lock(FDailyLossLock);
  return FDailyLoss[static_cast<int>(reason)];
}

void TConnectionDiagnostics::IncrLossReason(TConnLostReason reason) {
  std::lock_guard<std::mutex> lock(FDailyLossLock);
  ++FDailyLoss[static_cast<int>(reason)];
}

// Records one loss, then counts those in the last 30 seconds, this one included. The lock is held
// through to WriteBlock, hence the order of storm lock before file lock. From the eighth loss in
// the window on, each further one writes a block of its own while the count stays that high.
void TConnectionDiagnostics::CheckStorm(const std::string& clientId, TDateTime now) {
  std::lock_guard<std::mutex> stormLock(FStormLock);
  const TDateTime windowStart = now - std::chrono::seconds(STORM_WINDOW_S);
  FStormTimes[FStormHead] = now;
  FStormClients[FStormHead] = clientId;
  FStormHead = (FStormHead + 1) % STORM_RING_SIZE;
  // Stops at the ring size; after that each loss replaces the oldest, so a storm's count never
  // exceeds 200.
  if (FStormCount < STORM_RING_SIZE) ++FStormCount;

  int count = 0;
  std::vector<std::string> clients;  // sorted, compared without letter case
  for (int i = 0; i < FStormCount; ++i) {
    // Walks from the newest loss backwards: with FStormHead at 1, i = 0 gives slot 0 and i = 1
    // gives (1 - 1 - 1 + 400) % 200 = 199.
    const int slot = (FStormHead - 1 - i + 2 * STORM_RING_SIZE) % STORM_RING_SIZE;
    // Skips and does not stop, because times are read before the lock and neighbouring slots may
    // be slightly out of order. A loss exactly 30 seconds old still counts.
    if (FStormTimes[slot] < windowStart) continue;
    ++count;
    const std::string& c = FStormClients[slot];
    const std::string key = ToLower(c);
    auto it = std::lower_bound(clients.begin(), clients.end(), key,
                               [](const std::string& a, const std::string& k) { return ToLower(a) < k; });
    // Inserting at the lower bound keeps the list sorted for the next search. Of names differing
    // only in letter case, the one from the newest loss is kept, since it is met first.
    if (it == clients.end() || ToLower(*it) != key) clients.insert(it, c);
  }
  if (count < STORM_THRESHOLD) return;

  char head[96];
  std::snprintf(head, sizeof head, "  %d conexões perdidas nos últimos %ds", count, STORM_WINDOW_S);
  std::vector<std::string> lines = {"", kSep2, Stamp(now) + " ***** CONNECTION STORM DETECTADO *****", head,
                                    "  Clientes afetados:"};
  for (const auto& c : clients) lines.push_back("    → " + c);
  lines.push_back(kSep2);
  WriteBlock(lines, now);
}

}  // namespace velmar
