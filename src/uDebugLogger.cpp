/*
 * Records the SQL statements a request runs and writes them, when the request ends, to one text
 * file in a folder per day. BeginRequest opens a trace in a thread-local slot if tracing is on.
 * Each statement then goes through SetSQL, AddParam and SetSuccess or SetError, and Finalize
 * writes the file. With no trace in the slot, those calls return at once, so callers need not
 * check whether tracing is on. The settings and paths are shared by all threads under FLock; the
 * trace belongs to its thread and needs no lock.
 */
#include "uDebugLogger.h"

#include "Core/uIniFile.h"
#include "Core/uLogsDir.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace velmar {

namespace {

// Null means this thread is not being traced. A request must make its calls from BeginRequest to
// Finalize on one thread, since another thread sees its own slot.
thread_local std::unique_ptr<TRequestDebugCtx> GThreadCtx;

const char* const kOculto = "[oculto]";

// The unit is a string because the box-drawing characters passed in take several bytes in UTF-8,
// so a repeated single char could not hold them.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Items of a comma list: commas and blanks separate, double quotes group.
std::vector<std::string> SplitCommaText(const std::string& raw) {
  // For example, 1 2,"3 4", gives four items: 1, 2, 3 4 and an empty one for the trailing comma.
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = raw.size();
  auto skipBlanks = [&] {
    while (p < n && static_cast<unsigned char>(raw[p]) <= ' ') ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (raw[p] == '"') {
      ++p;
      while (p < n) {
        if (raw[p] == '"') {
          // A doubled quote inside quotes stands for one quote character; a single one ends the
          // group. A group left open runs to the end of the text.
          if (p + 1 < n && raw[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += raw[p++];
      }
      while (p<n&& static_cast<unsigned char>(raw[p])> ' ' && raw[p] != ',') item += raw[p++];
    } else {
      while (p<n&& static_cast<unsigned char>(raw[p])> ' ' && raw[p] != ',') item += raw[p++];
    }
    items.push_back(item);
    skipBlanks();
    if (p < n && raw[p] == ',') {
      ++p;
      // The loop ends at p == n, so the empty item after a final comma has to be added here.
      if (p == n) items.emplace_back();
      skipBlanks();
    }
  }
  return items;
}

}  // namespace

// ---- TRequestDebugCtx ------------------------------------------------------

TSQLEntry* TRequestDebugCtx::NewEntry() {
  // A statement still open, with no result reported, is kept in the list before the new one takes
  // its place.
  CommitEntry();
  Current = std::make_unique<TSQLEntry>();
  return Current.get();
}

void TRequestDebugCtx::CommitEntry() {
  // The move leaves Current null, so a second commit does nothing and late SetSuccess, SetError or
  // AddParam calls are ignored.
  if (Current) Entries.push_back(std::move(Current));
}

// ---- TTessorDebugLogger ----------------------------------------------------

TTessorDebugLogger::TTessorDebugLogger(std::string logDir, std::string cfgFile)
    : FLogDir(std::move(logDir)), FCfgFile(cfgFile.empty() ? ExeDir() + "debug.ini" : std::move(cfgFile)) {
  LoadConfig();
}

void TTessorDebugLogger::LoadConfig() {
  std::lock_guard<std::mutex> guard(FLock);
  // The division drops the fraction: after 29,999 ms the settings still stand, after 30,000 ms
  // they are read again. FCfgChecked lets the very first call through whatever the tick count.
  if (FCfgChecked && (TickMs() - FLastCfgCheck) / 1000 < 30) return;
  LoadConfigLocked();
}

void TTessorDebugLogger::ReloadConfig() {
  std::lock_guard<std::mutex> guard(FLock);
  LoadConfigLocked();
}

// Call with FLock held. It must not take the lock itself, as std::mutex is not recursive.
void TTessorDebugLogger::LoadConfigLocked() {
  FCfgChecked = true;
  FLastCfgCheck = TickMs();
  std::error_code ec;
  // Without the settings file tracing is off, and an error from the check counts as a missing
  // file. The company list is left as it was, to be rebuilt once the file is found.
  if (!std::filesystem::exists(FCfgFile, ec)) {
    FEnabled = false;
    return;
  }
  TIniFile ini(FCfgFile);
  FEnabled = ini.ReadInteger("Debug", "Enabled", 0) != 0;
  const std::string raw = Trim(ini.ReadString("Debug", "Companies", ""));
  FCompanies.clear();
  // An empty list lets every company through, see IsCompanyAllowed.
  if (raw.empty()) return;
  for (const std::string& item : SplitCommaText(raw)) {
    const std::string t = Trim(item);
    int32_t v = 0;
    auto [p, err] = std::from_chars(t.data(), t.data() + t.size(), v);
    // An item that is not wholly a number in the int32 range becomes 0 instead of being skipped,
    // so a list of bad items does not turn into the empty list that allows everyone. "12" gives
    // 12, "12x" gives 0.
    FCompanies.push_back((!t.empty() && err == std::errc() && p == t.data() + t.size()) ? v : 0);
  }
}

// Returns a copy, so WriteFile does its disk work without holding FLock.
std::string TTessorDebugLogger::LogDir() {
  std::lock_guard<std::mutex> guard(FLock);
  return FLogDir;
}

void TTessorDebugLogger::UsePaths(std::string logDir, std::string cfgFile) {
  std::lock_guard<std::mutex> guard(FLock);
  FLogDir = std::move(logDir);
  FCfgFile = std::move(cfgFile);
  // Loads at once, past the 30 s limit, because the settings in memory came from the previous
  // file.
  LoadConfigLocked();
}

bool TTessorDebugLogger::Enabled() {
  std::lock_guard<std::mutex> guard(FLock);
  return FEnabled;
}

bool TTessorDebugLogger::IsCompanyAllowed(int32_t companyId) {
  std::lock_guard<std::mutex> guard(FLock);
  return FCompanies.empty() || std::find(FCompanies.begin(), FCompanies.end(), companyId) != FCompanies.end();
}

void TTessorDebugLogger::BeginRequest(const std::string& reqId, const std::string& module, const std::string& op,
                                      int32_t userId, int32_t companyId, const std::string& clientIp) {
  GThreadCtx.reset();  // a trace left open by a request that never finished
  // Settings are refreshed here, so an edit to the file takes effect at the start of a later
  // request, without a restart.
  LoadConfig();
  if (!Enabled()) return;
  auto ctx = std::make_unique<TRequestDebugCtx>();
  ctx->StartTime = Now();
  ctx->RequestId = reqId;
  ctx->Module_ = module;
  ctx->Operation = op;
  ctx->UserID = userId;
  ctx->CompanyID = companyId;
  ctx->ClientIP = clientIp;
  GThreadCtx = std::move(ctx);
}

void TTessorDebugLogger::SetRequestContext(int32_t userId, int32_t companyId) {
  if (!GThreadCtx) return;
  GThreadCtx->UserID = userId;
  GThreadCtx->CompanyID = companyId;
  // The company filter is applied here. Dropping the trace also discards the statements recorded
  // so far, and the rest of the request goes untraced.
  if (!IsCompanyAllowed(companyId)) GThreadCtx.reset();
}

void TTessorDebugLogger::SetSQL(const std::string& sql) {
  if (!GThreadCtx) return;
  TSQLEntry* e = GThreadCtx->NewEntry();
  e->SQL = sql;
  e->StartMs = TickMs();
}

bool TTessorDebugLogger::IsSecretParam(const std::string& name, const std::string& sql) {
  // clang-format off
  static const char* const kSecretParts[] = {"senha",  "password", "passwd",  "pwd",  "secret", "token",
                                             "api_key", "apikey",  "cert",    "b64",  "csc"};
  // clang-format on
  const std::string n = ToLower(name);
  // This name is matched whole, the parts below anywhere in the lower-cased name: "NovaSenha" is
  // caught by "senha".
  if (n == "hash_integrador") return true;
  for (const char* part : kSecretParts)
    if (n.find(part) != std::string::npos) return true;
  const std::string s = ToLower(sql);
  // Every parameter of a statement that mentions one of these tables is masked, whatever its name.
  return s.find("integracao.documento_financeiro") != std::string::npos ||
         s.find("integracao.doc_processar") != std::string::npos;
}

void TTessorDebugLogger::AddParam(const std::string& name, const std::string& raw, const std::string& typeName,
                                  const std::string& converted) {
  if (!GThreadCtx || !GThreadCtx->Current) return;
  TSQLEntry& e = *GThreadCtx->Current;
  // The check needs the statement's text, so SetSQL must come before AddParam. The raw and
  // converted values are both replaced, since either would reveal the secret.
  if (IsSecretParam(name, e.SQL))
    e.Params.push_back({name, kOculto, typeName, kOculto});
  else
    e.Params.push_back({name, raw, typeName, converted});
}

void TTessorDebugLogger::SetSuccess(int32_t rowCount, int64_t elapsedMs) {
  if (!GThreadCtx || !GThreadCtx->Current) return;
  TSQLEntry& e = *GThreadCtx->Current;
  e.RowCount = rowCount;
  e.ElapsedMs = elapsedMs;
  e.IsError = false;
  GThreadCtx->CommitEntry();
}

void TTessorDebugLogger::SetError(const std::string& msg, const std::string& field) {
  if (!GThreadCtx || !GThreadCtx->Current) return;
  TSQLEntry& e = *GThreadCtx->Current;
  e.IsError = true;
  e.ErrorMsg = msg;
  e.ErrorField = field;
  GThreadCtx->CommitEntry();
}

void TTessorDebugLogger::Finalize() {
  if (!GThreadCtx) return;
  // Taking the trace out of the slot first leaves the thread untraced however the write ends. A
  // request that ran no statement produces no file.
  std::unique_ptr<TRequestDebugCtx> ctx = std::move(GThreadCtx);
  ctx->CommitEntry();
  if (!ctx->Entries.empty()) WriteFile(*ctx);
}

std::string TTessorDebugLogger::VTypeLabel(const std::string& typeName) {
  if (typeName == "integer") return "Integer";
  if (typeName == "int64") return "Int64";
  if (typeName == "float") return "Float";
  if (typeName == "currency") return "Currency";
  if (typeName == "boolean") return "Boolean";
  if (typeName == "string") return "String";
  if (typeName == "variant") return "Variant";
  return typeName;
}

std::string TTessorDebugLogger::FormatEntry(const TSQLEntry& e, int idx) {
  const char* const nl = "\r\n";
  std::string out;
  out += nl;
  out += fmt::format("─── SQL #{} {}", idx, Repeat("─", 43));
  out += nl;
  out += nl;
  // The statement keeps its own line breaks, written with CR LF like the rest.
  std::string sql;
  for (size_t i = 0; i < e.SQL.size(); ++i) {
    // A line feed gets a carriage return only when it lacks one, so text that already has CR LF is
    // not doubled.
    if (e.SQL[i] == '\n' && (i == 0 || e.SQL[i - 1] != '\r')) sql += '\r';
    sql += e.SQL[i];
  }
  out += sql;
  out += nl;
  if (!e.Params.empty()) {
    out += nl;
    out += "PARÂMETROS";
    out += nl;
    out += Repeat("─", 10);
    out += nl;
    for (const auto& p : e.Params) {
      const std::string label = VTypeLabel(p.TypeName);
      // The converted value is shown only when it differs from the raw one; a masked parameter has
      // both equal and prints the mask once.
      if (p.RawValue.empty())
        out += fmt::format("  {:<30} = (vazio)  [{}]", p.Name, label);
      else if (!p.Converted.empty() && p.Converted != p.RawValue)
        out += fmt::format("  {:<30} = {}  [{} → convertido: {}]", p.Name, p.RawValue, label, p.Converted);
      else
        out += fmt::format("  {:<30} = {}  [{}]", p.Name, p.RawValue, label);
      out += nl;
    }
  }
  out += nl;
  const std::string elapsed = std::to_string(e.ElapsedMs) + " ms";
  if (e.IsError) {
    out += "ERRO";
    out += nl;
    out += Repeat("─", 4);
    out += nl;
    if (!e.ErrorField.empty()) {
      out += "  Campo: " + e.ErrorField;
      out += nl;
    }
    out += "  " + e.ErrorMsg;
    out += nl;
  } else if (e.RowCount == 0) {
    out += "RESULTADO:  (nenhum registro)  |  " + elapsed;
    out += nl;
  } else if (e.RowCount == 1) {
    out += "RESULTADO:  1 registro  |  " + elapsed;
    out += nl;
  } else {
    out += fmt::format("RESULTADO:  {} registros  |  {}", e.RowCount, elapsed);
    out += nl;
  }
  return out;
}

void TTessorDebugLogger::WriteFile(const TRequestDebugCtx& ctx) {
  // Tracing must never disturb the request: every failure here is dropped.
  try {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(LogDir()) / FormatDateTime("yyyy-mm-dd", ctx.StartTime);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return;
    // At most the first 8 characters of the id are used: "a1b2c3d4-e5f6" begun at 14:03:09 gives
    // "14-03-09_a1b2c3d4.log".
    const std::string shortId = ctx.RequestId.empty() ? "NOREQID" : ctx.RequestId.substr(0, 8);
    const fs::path file = folder / (FormatDateTime("hh-nn-ss", ctx.StartTime) + "_" + shortId + ".log");

    const char* const nl = "\r\n";
    const std::string bar = Repeat("═", 59);
    int64_t totalMs = 0;
    for (const auto& e : ctx.Entries) totalMs += e->ElapsedMs;

    std::string out;
    out += bar + nl;
    out += FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", ctx.StartTime) + nl;
    out += "RequestId : " + ctx.RequestId + nl;
    out += "Módulo    : " + ctx.Module_ + nl;
    out += "Operação  : " + ctx.Operation + nl;
    out += "Usuário   : " + std::to_string(ctx.UserID) + nl;
    out += "Empresa   : " + std::to_string(ctx.CompanyID) + nl;
    if (!ctx.ClientIP.empty()) out += "IP        : " + ctx.ClientIP + nl;
    out += "SQL calls : " + std::to_string(ctx.Entries.size()) + nl;
    out += "Tempo SQL : " + std::to_string(totalMs) + " ms" + nl;
    out += bar + nl;
    for (size_t i = 0; i < ctx.Entries.size(); ++i) {
      out += FormatEntry(*ctx.Entries[i], static_cast<int>(i + 1));
      out += nl;
    }

    // Binary mode keeps the CR LF pairs as built; text mode on Windows would add another CR to
    // each.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
  } catch (...) {
  }
}

TTessorDebugLogger& DebugLogger() {
  // Built on the first call, which C++ makes safe between threads; the constructor loads the
  // settings then.
  static TTessorDebugLogger instance(LogsDir() + "/debug");
  return instance;
}

}  // namespace velmar
