#include "uCommandProcessor.h"

#include "Core/Pipeline/uPipeline.h"
#include "Core/Pipeline/uPipelineContext.h"
#include "Core/uClientGone.h"
#include "Core/uJsonBounded.h"
#include "Core/uJsonLine.h"
#include "Core/uPassFile.h"
#include "Core/uPgConnection.h"
#include "Core/uReadMeter.h"
#include "Core/uRowList.h"
#include "SQLDBComandos/Portal/uCommandPortal.h"
#include "SQLDBComandos/Sistema/uCatalogoBancos.h"
#include "SQLDBComandos/Sistema/uConferenciaLogin.h"
#include "SQLDBComandos/Sistema/uLimiteLogin.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uCommandRegistry.h"
#include "SQLDBComandos/uEventoNaTransacao.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uClientSession.h"
#include "uConnectionDiagnostics.h"
#include "uDatabaseManager.h"
#include "uLegacySql.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <malloc.h>
#include <algorithm>
#include <cctype>
#include <iostream>

namespace velmar {

namespace {

const std::string kRule(47, '=');

// Console lines obey the log's line limit: their texts may carry client values.
void ConsoleLine(const std::string& text) {
  std::cout << "[" << FormatNow("hh:nn:ss") << "] " << Utf8LeftBytes(text, kMaxLogLineBytes) << std::endl;
}

// Runs the router from the pipeline's execute step.
class TCommandFuncAdapter : public ICommand {
 public:
  explicit TCommandFuncAdapter(TCommandProcessor* processor) : FProcessor(processor) {}
  TServerResponsePtr Execute(TPipelineContext& ctx) override {
    static const json::object kEmpty;
    return FProcessor->ExecuteCommandDirect(ctx.CommandName, ctx.Token, ctx.Params ? *ctx.Params : kEmpty);
  }

 private:
  TCommandProcessor* FProcessor;
};

const char* const kMsgCaractereNulo = "Erro ao processar: caractere nulo não permitido";
// A client's SQL whose rows exceed [Server] MaxReplyBytes; {} is the limit.
constexpr const char kMsgRespostaGrande[] =
    "Erro: o resultado da consulta passa do limite de resposta de {} bytes (MaxReplyBytes); filtre ou pagine a "
    "consulta";
// A line that wrote ran and is kept, whatever its result: answered as done,
// without its rows, so that nobody runs it again. {} are its message and the
// limit that left them out.
constexpr const char kMsgLinhasNaoEnviadas[] = "{}; {} e suas linhas não foram enviadas";
constexpr const char kMsgComandoExecutado[] = "Comando executado";
constexpr const char kMsgLimiteResposta[] = "o resultado passa do limite de resposta de {} bytes (MaxReplyBytes)";

bool IsPing(std::string_view command) {
  return SameTextAs(command, "ping") || SameTextAs(command, "auth.ping") || SameTextAs(command, "pdv.ping");
}

// Client SQL runs only on a session whose database login proved the role's
// own password (the legacy "auth"); a user's sign-in proves no such thing.
bool MaySendSql(const TClientInfo* info) { return info && info->Origin == TSessionOrigin::soDatabaseLogin; }

TServerResponsePtr SqlRefused(const char* handler) {
  Logger().Warning(std::string(handler) + ": SQL recusado para sessão sem login de banco de dados");
  return Reply(TRequestStatus::rsUnauthorized, "Sem permissão para esta operação");
}

}  // namespace

TCommandProcessor::TCommandProcessor(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager)
    : FSessionManager(sessionManager), FDatabaseManager(databaseManager), FStartTime(Now()) {
  if (FDatabaseManager) FCatalogo = std::make_unique<TCatalogoBancos>(*FDatabaseManager);
  std::cout << kRule << "\nCommand Processor\n" << kRule << std::endl;
  Logger().Info("Command Processor iniciado");
}

TCommandProcessor::~TCommandProcessor() = default;

bool TCommandProcessor::IsStructuredCommand(const std::string& command) {
  return command.find('.') != std::string::npos;
}

namespace {

// The top-level "command" of a request line, read in one pass without a
// parse: kFound with its text, kAbsent when the object has no such string
// member, kParse when only a parse can tell (an escape in a member name or in
// the command, the member twice).
enum class TCommandScan { kFound, kAbsent, kParse };

TCommandScan ScanCommand(std::string_view line, std::string_view& command) {
  static constexpr std::string_view kKey = "command";
  const auto blank = [&](size_t j) { return line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\n'; };
  bool found = false;
  bool parse = false;
  // Stops the walk: only a parse can tell.
  const auto needsParse = [&] {
    parse = true;
    return false;
  };
  const TKeyWalk walk = WalkTopLevelKeys(line, [&](size_t quote, size_t& close, bool escaped) {
    if (escaped) return needsParse();
    if (line.substr(quote + 1, close - quote - 1) != kKey) return true;
    if (found) return needsParse();
    found = true;
    // The value: a string read here, anything else is no command.
    size_t j = close + 1;
    while (j < line.size() && blank(j)) ++j;
    if (j >= line.size() || line[j] != ':') return needsParse();
    ++j;
    while (j < line.size() && blank(j)) ++j;
    if (j >= line.size() || line[j] != '"') {
      command = {};
      return true;
    }
    const size_t vbegin = j + 1;
    size_t k = vbegin;
    while (k < line.size() && line[k] != '"' && line[k] != '\\') ++k;
    if (k >= line.size() || line[k] == '\\') return needsParse();
    command = line.substr(vbegin, k - vbegin);
    close = k;
    return true;
  });
  if (walk == TKeyWalk::kUnterminated || parse) return TCommandScan::kParse;
  return found ? TCommandScan::kFound : TCommandScan::kAbsent;
}

// The sign-ins with a dot: each checks a password and may connect to the
// database it names.
const char* const kSignIns[] = {"auth.login", "auth.pdvlogin", "portal.autenticar"};

// The line's top-level "command", lower-cased; empty when there is none.
std::string LineCommand(std::string_view line) {
  std::string_view command;
  switch (ScanCommand(line, command)) {
    case TCommandScan::kAbsent: return {};
    case TCommandScan::kFound: return ToLower(std::string(command));
    case TCommandScan::kParse: break;
  }
  // Read without building the line's value; the processor answers a line that is no object.
  return ToLower(TopLevelString(line, "command"));
}

// The outcome of a line that wrote whose rows are not sent: its status and
// small members, its message saying that they were left out and why.
TServerResponsePtr RanWithoutRows(const std::string& command, const TServerResponse& reply, const std::string& limit) {
  Logger().Warning(
      fmt::format("Resposta de {} acima do limite ({}) — gravada, linhas não enviadas", LogValue(command), limit));
  return std::make_unique<TServerResponse>(reply.WithoutRows(
      fmt::format(kMsgLinhasNaoEnviadas, reply.Message.empty() ? kMsgComandoExecutado : reply.Message, limit)));
}

// The thread's counts before a command runs, to tell afterwards whether its
// read was stopped at a limit (MaxReplyBytes, or the reply budget's meter)
// and whether a write of it was committed before.
struct TReadStop {
  const int64_t CutReads = ReadsPastReplyLimitOnThisThread();
  const int64_t Committed = RowsCommittedOnThisThread();

  bool PastLimit() const { return ReadsPastReplyLimitOnThisThread() != CutReads; }
  bool Stopped() const {
    const TReadMeter* meter = TReadMeter::Current();
    return PastLimit() || (meter && meter->Refused());
  }
  bool WriteStands() const { return RowsCommittedOnThisThread() != Committed; }
  // A command that failed because its read was stopped after a write of it
  // was committed ran: its outcome says so, its rows not sent, the limit named.
  TServerResponsePtr Ran(const std::string& command, const TServerResponse& failed) const {
    const TReadMeter* meter = TReadMeter::Current();
    TServerResponse ran(TRequestStatus::rsSuccess, "");
    ran.RequestID = failed.RequestID;
    return RanWithoutRows(command, ran,
                          PastLimit() || !meter
                              ? fmt::format(kMsgLimiteResposta, static_cast<size_t>(ServerMaxReplyBytes))
                              : meter->LimitText());
  }
};

}  // namespace

namespace {

// Whether a line with this top-level "command" signs in.
bool SignInCommand(std::string_view command) {
  if (command.find('.') != std::string_view::npos)
    return std::any_of(std::begin(kSignIns), std::end(kSignIns),
                       [&](std::string_view signIn) { return SameTextAs(command, signIn); });
  // Without a dot: whatever the legacy path takes for "auth" (a command
  // missing, not a string or unknown included) but the compact ping.
  return !SameTextAs(command, "ping") && StringToCommandType(command) == TCommandType::ctAuth;
}

}  // namespace

TCommandProcessor::TLineRoad TCommandProcessor::RoadOf(std::string_view line) {
  std::string_view command;
  std::string parsed;
  TLineRoad road;
  switch (ScanCommand(line, command)) {
    case TCommandScan::kAbsent: road.SignsIn = SignInCommand({}); break;
    case TCommandScan::kFound:
      road.SignsIn = SignInCommand(command);
      // Commands of modules without a dot never call outside.
      road.CallsOutside =
          command.find('.') != std::string_view::npos && CommandCallsOutside(ToLower(std::string(command)));
      break;
    case TCommandScan::kParse:
      // Read without building the line's value; the processor answers a line
      // that is no object (it has no command, and runs on the worker).
      parsed = TopLevelString(line, "command");
      road.SignsIn = SignInCommand(parsed);
      parsed = ToLower(parsed);
      road.CallsOutside = !parsed.empty() && CommandCallsOutside(parsed);
      break;
  }
  return road;
}

bool TCommandProcessor::SignsIn(std::string_view line) { return RoadOf(line).SignsIn; }

bool TCommandProcessor::CallsOutside(std::string_view line) { return RoadOf(line).CallsOutside; }

std::string TCommandProcessor::ProcessRequest(const std::string& line) {
  std::string out;
  ProcessRequestInto(line, out);
  return out;
}

bool TCommandProcessor::ProcessRequestInto(std::string_view line, std::string& out, const TReplyRoom& room,
                                           const TReplyBudget* budget, bool* wrote) {
  const size_t start = out.size();
  const auto maxReply = static_cast<size_t>(ServerMaxReplyBytes);
  try {
    const TReadStop stop;
    const int64_t writesBefore = RowsWrittenOnThisThread();
    TServerResponsePtr reply = Answer(line);
    bool lineWrote = RowsWrittenOnThisThread() != writesBefore;
    // A command whose read was stopped at a limit answers as a reply past it
    // does, whatever its own frame wrote (the reply budget's refusal is the
    // caller's to write), unless a write of it was committed before: then it
    // ran, and is answered so (a structured command is answered so where it
    // is audited, with that outcome).
    const bool pastLimit = stop.PastLimit();
    if (stop.Stopped() && reply->Status != TRequestStatus::rsSuccess) {
      if (stop.WriteStands()) {
        // Its own answer is that of the read that was stopped; the write stands.
        reply = stop.Ran(LineCommand(line), *reply);
        lineWrote = true;
      } else if (!pastLimit) {
        if (wrote) *wrote = false;
        out.resize(start);
        return false;
      } else {
        auto refusal =
            std::make_unique<TServerResponse>(TRequestStatus::rsError, fmt::format(kMsgRespostaGrande, maxReply));
        refusal->RequestID = reply->RequestID;
        reply = std::move(refusal);
      }
    }
    if (wrote) *wrote = lineWrote;
    const bool budgetLeaves = room.Bytes < maxReply;
    if (reply->AppendJSONWithin(out, std::min(maxReply, room.Bytes))) return true;
    if (lineWrote) {
      // It ran: its outcome goes out, small, what did not fit left out.
      const std::string limit =
          budgetLeaves && budget ? budget->LimitText(room.Limit) : fmt::format(kMsgLimiteResposta, maxReply);
      TServerResponsePtr outcome = RanWithoutRows(LineCommand(line), *reply, limit);
      reply.reset();
      malloc_trim(0);
      outcome->AppendJSON(out);
      return true;
    }
    // Nothing of it was kept; its rows go now, their memory with them.
    const std::string requestId = reply->RequestID;
    reply.reset();
    malloc_trim(0);
    if (budgetLeaves) return false;
    Logger().Warning(
        fmt::format("Resposta de {} acima de MaxReplyBytes ({}) — recusada", LogValue(LineCommand(line)), maxReply));
    TServerResponse refusal(TRequestStatus::rsError, fmt::format(kMsgRespostaGrande, maxReply));
    refusal.RequestID = requestId;
    refusal.AppendJSON(out);
  } catch (const std::exception& e) {
    ConsoleLine(std::string("✗ EXCEÇÃO: ") + e.what());
    Logger().Error("Exceção em ProcessRequest", e);
    out.resize(start);
    TServerResponse(TRequestStatus::rsError, std::string("Erro ao processar: ") + TextoParaCliente(e)).AppendJSON(out);
  }
  return true;
}

TServerResponsePtr TCommandProcessor::Answer(std::string_view line) {
  TServerResponsePtr reply = std::make_unique<TServerResponse>();
  // What the parse takes (many times the line) counts with the line's reads
  // while the line runs: a line whose parse cannot fit is not run.
  TCountedJson counted;
  json::value parsed(counted.Storage());
  if (const std::string ceiling = counted.ParseWithin(line, parsed); !ceiling.empty()) {
    Logger().Warning(fmt::format("Requisição de {} bytes não lida: {}", line.size(), ceiling));
    TServerResponsePtr refusal = Refusal("Erro: a requisição não foi executada: " + ceiling);
    refusal->RequestID = TopLevelString(line, "request_id");
    return refusal;
  }
  // A NUL cuts texts short in the database driver and in C strings: such a
  // request is refused whole before anything reads it.
  if (JsonHoldsNul(parsed, line)) {
    Logger().Warning("Requisição com caractere nulo recusada");
    return Reply(TRequestStatus::rsError, kMsgCaractereNulo);
  }
  if (!parsed.is_object()) {
    reply->Status = TRequestStatus::rsInvalidCommand;
    reply->Message = "JSON inválido";
    Logger().Warning("JSON inválido recebido no ProcessRequest");
    return reply;
  }
  json::object& request = parsed.get_object();
  const std::string command = JStr(request, "command");
  const std::string token = JStr(request, "token");

  if (IsPing(command)) {
    if (!token.empty()) FSessionManager->UpdateActivity(token);
    reply->Message = "pong";
    return reply;
  }

  static const json::object kNoData;
  const json::object* params = &kNoData;
  if (auto it = request.find("data"); it != request.end()) {
    if (!it->value().is_object()) throw EJSONError("Invalid type cast");
    params = &it->value().get_object();
  }

  if (!IsStructuredCommand(command)) return HandleLegacy(request);
  if (command.starts_with("auth.")) return RouteCommand(command, token, *params);
  if (FSessionManager->ValidateToken(token)) {
    FSessionManager->UpdateActivity(token);
    return RouteCommand(command, token, *params);
  }
  reply->Status = TRequestStatus::rsInvalidToken;
  reply->Message = "Token inválido ou expirado";
  Logger().Warning("Token inválido para comando: " + LogValue(command));
  return reply;
}

TServerResponsePtr TCommandProcessor::HandleLegacy(json::object& parsed) {
  TClientRequest request(parsed.storage());
  if (!request.FromObject(parsed)) {
    Logger().Warning("JSON inválido no modo legado");
    return Reply(TRequestStatus::rsInvalidCommand, "JSON inválido (modo legado)");
  }
  if (request.Command == TCommandType::ctAuth) return ProcessAuth(request);

  if (!FSessionManager->ValidateToken(request.Token)) {
    auto reply = Reply(TRequestStatus::rsInvalidToken, "Token inválido ou expirado");
    reply->RequestID = request.RequestID;
    // The command text as sent, for the operator.
    Logger().Warning("Token inválido (legado): " + LogValue(JStr(parsed, "command")));
    return reply;
  }
  // A portal customer's session runs the customer's portal commands only:
  // no legacy command at all.
  if (auto info = FSessionManager->GetClientInfo(request.Token);
      info && info->Origin == TSessionOrigin::soPortalCustomer) {
    Logger().Warning("Comando legado recusado para sessão do portal: " + LogValue(JStr(parsed, "command")));
    return Reply(TRequestStatus::rsUnauthorized, "Sem permissão para esta operação");
  }
  FSessionManager->UpdateActivity(request.Token);
  switch (request.Command) {
    case TCommandType::ctQuery: return ProcessQuery(request);
    case TCommandType::ctExecute: return ProcessExecute(request);
    case TCommandType::ctTask: return ProcessTask(request);
    case TCommandType::ctStatus: return ProcessStatus(request);
    case TCommandType::ctLogoff: return ProcessLogoff(request);
    default: {
      auto reply = Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido");
      reply->RequestID = request.RequestID;
      Logger().Warning("Comando legado desconhecido: " + std::to_string(static_cast<int>(request.Command)));
      return reply;
    }
  }
}

TServerResponsePtr TCommandProcessor::RouteCommand(const std::string& command, const std::string& token,
                                                   const json::object& params) {
  TPipelineContext ctx;
  ctx.CommandName = command;
  ctx.Token = token;
  ctx.Params = &params;
  ctx.SessionMgr = FSessionManager;
  ctx.DbMgr = FDatabaseManager;
  if (auto info = FSessionManager->GetClientInfo(token)) {
    // A portal customer's session reaches the customer's own portal commands only.
    if (info->Origin == TSessionOrigin::soPortalCustomer && !TCommandPortal::PortalSessionMayRun(command)) {
      Logger().Warning("Comando recusado para sessão do portal: " + LogValue(command));
      return Reply(TRequestStatus::rsUnauthorized, "Sem permissão para esta operação");
    }
    ctx.ClientID = info->ClientID;
    ctx.UserID = info->UserID;
    ctx.EmpresaID = info->CompanyID;
  }
  ctx.Command = std::make_shared<TCommandFuncAdapter>(this);
  if (GPipeline)
    GPipeline->Run(ctx);
  else
    ctx.Response = ExecuteCommandDirect(command, token, params);
  TServerResponsePtr reply = std::move(ctx.Response);
  if (!reply) reply = Reply(TRequestStatus::rsError, "Pipeline não produziu resposta");
  return reply;
}

TServerResponsePtr TCommandProcessor::StatusReply() {
  auto reply = Reply(TRequestStatus::rsSuccess, "Servidor operacional");
  reply->Data.emplace("active_sessions", FSessionManager->GetActiveSessionCount());
  reply->Data.emplace("uptime_minutes", static_cast<int64_t>(MinutesBetween(Now(), FStartTime)));
  reply->Data.emplace("server_time", FormatNow("yyyy-mm-dd hh:nn:ss"));
  return reply;
}

namespace {
TServerResponsePtr RouteFailure(const std::exception& e) {
  // A change that reached no row, left by a module without a frame of its
  // own: a refusal with its not-found text, as the action frame answers it.
  if (dynamic_cast<const ERowNotFound*>(&e)) return Refusal(e.what());
  ConsoleLine(std::string("ERRO: ") + e.what());
  Logger().Error("Erro em RouteCommand", e);
  return Reply(TRequestStatus::rsError, std::string("Erro ao rotear comando: ") + TextoParaCliente(e));
}
}  // namespace

TServerResponsePtr TCommandProcessor::ExecuteCommandDirect(const std::string& command, const std::string& token,
                                                           const json::object& params) {
  TServerResponsePtr reply = std::make_unique<TServerResponse>();
  try {
    const auto dot = command.find('.');
    const std::string module = command.substr(0, dot);
    const std::string moduleKey = ToLower(module);

    if (moduleKey == "status") return StatusReply();

    const TCommandFactory* factory = FindModule(moduleKey);
    if (!factory) {
      reply->Status = TRequestStatus::rsInvalidCommand;
      reply->Message = "Módulo não encontrado: " + module;
      ConsoleLine("ERRO: Módulo não encontrado: " + LogValue(module));
      Logger().Warning("Módulo não encontrado: " + LogValue(module));
      return reply;
    }

    TCommandCreateArgs args;
    args.SessionMgr = FSessionManager;
    args.DbMgr = FDatabaseManager;
    args.Token = token;
    args.LowerCommand = ToLower(command);
    args.StartTime = FStartTime;
    args.ActiveSessions = FSessionManager->GetActiveSessionCount();
    std::unique_ptr<TCommandBase> cmd = (*factory)(args);

    ConnDiagCommand = LogValue(command);
    // Whatever its name, a command that wrote a row changed something: the
    // rows its statements wrote on this thread decide its audit event too.
    const int64_t escritasAntes = RowsWrittenOnThisThread();
    const TReadStop stop;
    int64_t eventoGravado = 0;
    {
      // The command's first change commits with its audit event.
      TEventoNaTransacao evento(EventoDoComando(args, command, params), MarcaDeEnvioDoComando(args),
                                PreparoDoEvento(args, command, params));
      try {
        reply = cmd->Execute(command, params);
        if (!reply) reply = std::make_unique<TServerResponse>();
      } catch (const std::exception& e) {
        // A client gone was logged where its read was cancelled.
        if (!dynamic_cast<const EClientGone*>(&e)) Logger().Error("Erro ao executar comando " + LogValue(command), e);
        reply = RouteFailure(e);
      }
      eventoGravado = evento.Gravado();
    }
    // Its read stopped at a limit after a write of it was committed: the
    // client is told that it ran, and the trail records that outcome.
    if (reply->Status != TRequestStatus::rsSuccess && stop.Stopped() && stop.WriteStands())
      reply = stop.Ran(command, *reply);
    // A command that failed on the way may still have changed something: it
    // is recorded too.
    const bool escreveu = RowsWrittenOnThisThread() != escritasAntes;
    if (!args.LowerCommand.starts_with("auditoria."))
      RegistrarAuditoria(args, command, params, *reply, escreveu, eventoGravado);
  } catch (const std::exception& e) {
    reply = RouteFailure(e);
  }
  return reply;
}

// ---------------------------------------------------------------- legacy

namespace {

// The client's own SQL failed: the server's message goes back, the driver's
// text of a lost connection never does. The client's text may hold its own
// transaction control, so a write whose reply was lost is neither run again
// nor settled: its outcome is answered as unknown.
std::string LegacySqlFailure(const std::exception& e, bool mayWrite) {
  if (!TCommandBase::IsConnectionLostError(e.what())) return e.what();
  return mayWrite ? kMsgResultadoIncerto : kMsgConexaoPerdida;
}

// kWait: the role's checks on that database are at their cap; nothing was
// checked, the line waits and runs again.
enum class TRoleLogin { kTenant, kRefused, kNotTenant, kUnavailable, kWait };

// The role's own login to the database named, and whether that database is
// one of the role's tenant databases; `failure` gets the driver's text.
TRoleLogin RoleLogin(const TPgConnectParams& login, std::string& failure) {
  static const std::string kSqlBancoTenantDoPapel = std::string("SELECT ") + kSqlEhBancoTenantDoPapel;
  std::unique_ptr<TPgConnection> conn;
  try {
    conn = TPgConnection::Connect(login);
  } catch (const EDatabaseError& e) {
    failure = e.what();
    return IsLoginRefusal(failure) ? TRoleLogin::kRefused : TRoleLogin::kUnavailable;
  }
  try {
    const TPgResult r = conn->Exec(kSqlBancoTenantDoPapel);
    return r.Rows() == 1 && std::string_view(r.Value(0, 0)) == "t" ? TRoleLogin::kTenant : TRoleLogin::kNotTenant;
  } catch (const EDatabaseError& e) {
    failure = e.what();
    return TRoleLogin::kUnavailable;
  }
}

// Whether `database` is a tenant database of `user`, read on the server's
// own check connection of that role there; nothing when the role's checks
// there are at their cap (the line waits and runs again).
std::optional<bool> TenantOfRole(TDatabaseManager& pool, const std::string& database, const std::string& user) {
  static const std::string kSqlBancoTenantDoPapel = std::string("SELECT ") + kSqlEhBancoTenantDoPapel;
  const std::optional<TPgResult> r = ConferirComPapel(pool, database, user, kSqlBancoTenantDoPapel);
  if (!r) return std::nullopt;
  return r->Rows() == 1 && std::string_view(r->Value(0, 0)) == "t";
}

// A role with lines in the password file signs in with their passwords only,
// whatever PostgreSQL itself would still take, and PostgreSQL never sees the
// password sent. A database its lines do not name is refused at once; on one
// they name, the server's own connection of the role tells the tenant
// database first and the password is compared whatever it told, so the right
// and a wrong password take the same time.
TRoleLogin RoleLoginByLines(TDatabaseManager& pool, const std::string& database, const std::string& user,
                            const std::string& password, std::string& failure) {
  const std::optional<std::string> line = pool.RolePassword(database, user);
  if (!line) {
    failure = "banco não nomeado nas linhas do papel no arquivo de senhas";
    return TRoleLogin::kRefused;
  }
  TRoleLogin found = TRoleLogin::kNotTenant;
  try {
    const std::optional<bool> tenant = TenantOfRole(pool, database, user);
    if (!tenant) return TRoleLogin::kWait;
    if (*tenant) found = TRoleLogin::kTenant;
  } catch (const EDatabaseUnavailable& e) {
    failure = e.Detail();
    if (!IsLoginRefusal(failure)) return TRoleLogin::kUnavailable;
    found = TRoleLogin::kRefused;
  } catch (const EDatabaseError& e) {
    failure = e.what();
    return TRoleLogin::kUnavailable;
  }
  const bool same = TPassFile::SamePassword(*line, password);
  if (!same && failure.empty()) failure = "senha diferente da do arquivo de senhas";
  return same ? found : TRoleLogin::kRefused;
}

}  // namespace

template <class Body>
TServerResponsePtr TCommandProcessor::RunLegacy(const char* handler, std::string_view failPrefix, TFaultText text,
                                                Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return LegacyFailed(handler, failPrefix, text, e);
  }
}

TServerResponsePtr TCommandProcessor::LegacyFailed(const char* handler, std::string_view failPrefix, TFaultText text,
                                                   const std::exception& e) {
  // A read stopped at the reply limit, its connection closed where it stopped.
  if (const auto* cut = dynamic_cast<const EReplyTooLarge*>(&e)) {
    const auto limit = static_cast<size_t>(ServerMaxReplyBytes);
    Logger().Warning(
        fmt::format("{}: resultado acima de MaxReplyBytes ({}) — leitura interrompida após {} bytes, conexão encerrada",
                    handler, limit, cut->Taken()));
    return Reply(TRequestStatus::rsError, fmt::format(kMsgRespostaGrande, limit));
  }
  // A holder at its fresh sessions' cap is refused like the other sign-ins: a few lines at a time.
  if (dynamic_cast<const EClientGone*>(&e)) {
    // Logged where it was cancelled; nobody reads this reply.
  } else if (dynamic_cast<const ESessionLimit*>(&e))
    LogLoginRecusado(std::string("Sessão recusada em ") + handler + " | Endereço=" + RequestPeerAddress + " | " +
                     e.what());
  else
    Logger().Error(std::string("Erro em ") + handler, e);
  std::string message(failPrefix);
  switch (text) {
    case TFaultText::kText: message += TextoParaCliente(e); break;
    case TFaultText::kSqlRead: message += LegacySqlFailure(e, false); break;
    case TFaultText::kSqlWrite: message += LegacySqlFailure(e, true); break;
  }
  return Reply(TRequestStatus::rsError, message);
}

// The legacy "auth" before a session is opened: the database named must be
// one the server lists, the policy must let the attempt through, and the role
// and password must log in to a tenant database of that role.
TCommandProcessor::TAuthPapel TCommandProcessor::ConferirPapel(const TAuthPedido& p, std::string& motivo) {
  const TBancoNomeado nomeado = ConsultarBanco(p.Database);
  switch (nomeado) {
    case TBancoNomeado::bnNenhum:
      // Refused before any password is compared or any connect.
      motivo = "não é banco de tenant";
      return LimiteLogin().NaoTenant(p.Endereco) ? TAuthPapel::kBloqueado : TAuthPapel::kRecusado;
    case TBancoNomeado::bnAguarde: return TAuthPapel::kAdiado;
    case TBancoNomeado::bnDesconhecido:
    case TBancoNomeado::bnListado: break;
  }
  // A role that cannot log in is refused from the server's list of roles,
  // after its address's delay like a wrong password, with no place or connect.
  switch (ConsultarPapel(p.Username)) {
    case TBancoNomeado::bnNenhum: {
      TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alPapel, p.Database, p.Username, p.Endereco);
      if (tentativa.Adiada()) return TAuthPapel::kAdiado;
      tentativa.Falhou();
      motivo = "papel que não entra no banco";
      return TAuthPapel::kRecusado;
    }
    case TBancoNomeado::bnAguarde: return TAuthPapel::kAdiado;
    case TBancoNomeado::bnListado:
    case TBancoNomeado::bnDesconhecido: break;
  }
  // Its database's share of the sign-in lane, held through the checks.
  const TVagaLogin vaga(nomeado == TBancoNomeado::bnListado ? p.Database : kBancoNaoResolvido);
  if (!vaga.Tomada()) return TAuthPapel::kAdiado;
  // A role is never blocked: an address that failed it waits, on its
  // connection's timer, before the password is checked.
  TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alPapel, p.Database, p.Username, p.Endereco);
  if (tentativa.Adiada()) return TAuthPapel::kAdiado;

  std::string failure;
  TRoleLogin found;
  if (FDatabaseManager->RoleHasPasswordLines(p.Username)) {
    found = RoleLoginByLines(*FDatabaseManager, p.Database, p.Username, p.Password, failure);
  } else {
    // Only PostgreSQL can tell this password: an address that failed here
    // waits its turn among such checks.
    if (!tentativa.VezDeConferir()) return TAuthPapel::kAdiado;
    TPgConnectParams login;
    login.Host = FDatabaseManager->Host();
    login.Port = FDatabaseManager->Port();
    login.Database = p.Database;
    login.User = p.Username;
    login.Password = p.Password;
    login.ConnectTimeoutSec = DatabaseConnectTimeoutSeconds;
    found = RoleLogin(login, failure);
  }
  motivo = failure.empty() ? "não é banco de tenant deste papel" : LogValue(failure);
  switch (found) {
    case TRoleLogin::kTenant: tentativa.Conferiu(); return TAuthPapel::kAceito;
    case TRoleLogin::kRefused:
    case TRoleLogin::kNotTenant: tentativa.Falhou(); return TAuthPapel::kRecusado;
    case TRoleLogin::kWait: return TAuthPapel::kAdiado;
    case TRoleLogin::kUnavailable: break;
  }
  // The driver's text names the database host and port: it goes to the log only.
  motivo = failure;
  return TAuthPapel::kIndisponivel;
}

TServerResponsePtr TCommandProcessor::ProcessAuth(const TClientRequest& request) {
  return RunLegacy("ProcessAuth", "Erro na autenticação: ", TFaultText::kText, [&]() -> TServerResponsePtr {
    const json::object& d = request.Data;
    TAuthPedido p{JStr(d, "client_id"), JStr(d, "username"), JStr(d, "password"), JStr(d, "database"),
                  RequestPeerAddress};
    const std::string servidorDb = JStr(d, "servidor_db");
    const int64_t portaDb = JInt(d, "porta_db", 5432);
    const std::string tordixUrl = Trim(JStr(d, "tordix_url"));
    const int64_t ambienteNfe = JInt(d, "ambiente_nfe", 0);

    if (p.ClientId.empty() || p.Username.empty() || p.Password.empty() || p.Database.empty() || servidorDb.empty()) {
      Logger().Warning("Credenciais incompletas em ProcessAuth");
      return Reply(TRequestStatus::rsError, "Credenciais incompletas");
    }

    // The client's address never moves the pool; the pool keeps pralix.ini's.
    FDatabaseManager->SetDatabaseConfig(servidorDb, static_cast<int>(portaDb));

    std::string motivo;
    const auto linha = [&](const char* what) {
      return fmt::format("{} em ProcessAuth | ClientID={} DB={} Usuário={} Endereço={} | {}", what,
                         LogValue(p.ClientId), LogValue(p.Database), LogValue(p.Username), p.Endereco, motivo);
    };
    switch (ConferirPapel(p, motivo)) {
      case TAuthPapel::kAceito: break;
      case TAuthPapel::kAdiado: return Reply(TRequestStatus::rsError, kMsgMuitasTentativasLogin);  // never sent
      case TAuthPapel::kRecusado:
        LogLoginRecusado(linha("Login recusado"));
        return Reply(TRequestStatus::rsError, "Erro na autenticação: Credenciais inválidas");
      case TAuthPapel::kBloqueado:
        LogLoginBloqueado(linha("Login bloqueado"));
        return Reply(TRequestStatus::rsError, kMsgMuitasTentativasLogin);
      case TAuthPapel::kIndisponivel:
        Logger().Error(linha("Banco indisponível"));
        return Reply(TRequestStatus::rsError, std::string("Erro na autenticação: ") + kMsgDatabaseUnavailable);
    }

    const std::string token = FSessionManager->AuthenticateClient(p.ClientId, p.Username, p.Password, p.Database);
    if ((!tordixUrl.empty() || ambienteNfe > 0) && FSessionManager->GetClientInfo(token)) {
      FSessionManager->SetTordix(token, tordixUrl, static_cast<int32_t>(ambienteNfe));
      if (!tordixUrl.empty()) Logger().Info("Tordix URL registrada na sessão: " + LogValue(tordixUrl));
      if (ambienteNfe > 0)
        Logger().Info(fmt::format("Ambiente NF-e registrado na sessão: {} ({})", ambienteNfe,
                                  ambienteNfe == 1 ? "Produção" : "Homologação"));
    }

    auto reply = Reply(TRequestStatus::rsSuccess, "Autenticado com sucesso");
    reply->Data.emplace("token", token);
    reply->Data.emplace("expires_in", 1800);
    Logger().Info(fmt::format("Autenticação bem-sucedida | ClientID={} DB={} Host={} Porta={} | Tordix={}",
                              LogValue(p.ClientId), LogValue(p.Database), LogValue(servidorDb), portaDb,
                              LogValue(tordixUrl)));
    return reply;
  });
}

TServerResponsePtr TCommandProcessor::ProcessQuery(const TClientRequest& request) {
  // A "query" may write too (INSERT … RETURNING, a function that inserts): a
  // lost reply is answered as "execute" answers it unless the text ran as a
  // read, in a transaction kept only when it wrote nothing (RunClientQuery).
  const auto sqlIt = request.Data.find("sql");
  const bool onlyReads =
      sqlIt != request.Data.end() && sqlIt->value().is_string() && ClientSqlOnlyReads(sqlIt->value().get_string());
  const TFaultText fault = onlyReads ? TFaultText::kSqlRead : TFaultText::kSqlWrite;
  return RunLegacy("ProcessQuery", "Erro: ", fault, [&]() -> TServerResponsePtr {
    auto info = FSessionManager->GetClientInfo(request.Token);
    if (!MaySendSql(info.get())) return SqlRefused("ProcessQuery");
    auto it = request.Data.find("sql");
    if (it == request.Data.end()) throw EJSONError("Objeto JSON não possui o membro \"sql\"");
    const std::string sql =
        it->value().is_string() ? std::string(it->value().get_string()) : JsonToCompact(it->value());
    if (!info) throw std::runtime_error("Conexão não disponível");

    TPooledConnection conn(*FDatabaseManager, info->ClientID, info->DatabaseName, info->UserName, "");
    conn.Entry()->SetLastQuery(sql);
    // Every field as its text, NULL as an empty text; written to the reply
    // straight from the result. A result too large for one reply is answered
    // so at once, none of its rows written: one far past the limit is not
    // even read whole, the connection closed where the reading stopped.
    const auto limit = static_cast<size_t>(ServerMaxReplyBytes);
    TPgResult result;
    bool wrote = false;
    TPgDropped dropped;
    const TSettleLostCommit settle = [&](int64_t txid, int oldPid) {
      return SettleLostCommit(*FDatabaseManager, *conn.Entry(), txid, oldPid);
    };
    result = RunClientQuery(*conn.Conn(), sql, onlyReads, limit + kReplyCapSlack, settle, &wrote, &dropped);
    // A text that wrote is answered with its outcome, its rows only if they fit.
    if (wrote) CountWriteThroughFunction();
    if (dropped.Rows > 0) {
      const TReadMeter* meter = TReadMeter::Current();
      const std::string limitText =
          dropped.OverBudget && meter ? meter->LimitText() : fmt::format(kMsgLimiteResposta, limit);
      Logger().Warning(
          fmt::format("ProcessQuery: resultado de {} linhas acima do limite ({}) — gravado, linhas não "
                      "enviadas",
                      dropped.Rows, limitText));
      auto done = Reply(TRequestStatus::rsSuccess,
                        fmt::format(kMsgLinhasNaoEnviadas, "Query executada com sucesso", limitText));
      done->Data.emplace("count", dropped.Rows);
      return done;
    }
    auto rows = std::make_shared<const TRowList>(std::move(result), TRowList::TFormat::Text);
    if (!rows->WireWithin(limit)) {
      Logger().Warning(fmt::format("ProcessQuery: resultado de {} linhas acima de MaxReplyBytes ({}) — {}",
                                   rows->Count(), limit, wrote ? "gravado, linhas não enviadas" : "recusado"));
      if (!wrote) return Reply(TRequestStatus::rsError, fmt::format(kMsgRespostaGrande, limit));
      auto done = Reply(TRequestStatus::rsSuccess, fmt::format(kMsgLinhasNaoEnviadas, "Query executada com sucesso",
                                                               fmt::format(kMsgLimiteResposta, limit)));
      done->Data.emplace("count", static_cast<int64_t>(rows->Count()));
      return done;
    }
    auto reply = Reply(TRequestStatus::rsSuccess, "Query executada com sucesso");
    const auto count = static_cast<int64_t>(rows->Count());
    reply->AddWireMember("rows", std::move(rows));
    reply->Data.emplace("count", count);
    return reply;
  });
}

TServerResponsePtr TCommandProcessor::ProcessExecute(const TClientRequest& request) {
  return RunLegacy("ProcessExecute", "Erro ao executar comando: ", TFaultText::kSqlWrite, [&]() -> TServerResponsePtr {
    auto info = FSessionManager->GetClientInfo(request.Token);
    if (!MaySendSql(info.get())) return SqlRefused("ProcessExecute");
    auto it = request.Data.find("sql");
    if (it == request.Data.end()) {
      Logger().Warning("ProcessExecute chamado sem SQL");
      return Reply(TRequestStatus::rsError, "SQL não informado");
    }
    const std::string sql =
        it->value().is_string() ? std::string(it->value().get_string()) : JsonToCompact(it->value());
    if (!info) throw std::runtime_error("Conexão não disponível");

    TPooledConnection conn(*FDatabaseManager, info->ClientID, info->DatabaseName, info->UserName, "");
    conn.Entry()->SetLastQuery(sql);
    TPgResult res = conn.Conn()->Exec(sql);
    auto reply = Reply(TRequestStatus::rsSuccess, "Comando executado com sucesso");
    reply->Data.emplace("affected_rows", res.Affected());
    return reply;
  });
}

TServerResponsePtr TCommandProcessor::ProcessTask(const TClientRequest& request) {
  return RunLegacy("ProcessTask", "Erro ao agendar tarefa: ", TFaultText::kText, [&]() -> TServerResponsePtr {
    const std::string taskName = JStr(request.Data, "task_name", "unnamed_task");
    const std::string schedule = JStr(request.Data, "schedule", "now");
    auto reply = Reply(TRequestStatus::rsSuccess, "Tarefa agendada com sucesso");
    reply->Data.emplace("task_id", FormatNow("yyyymmddhhnnsszzz"));
    reply->Data.emplace("task_name", taskName);
    reply->Data.emplace("schedule", schedule);
    return reply;
  });
}

TServerResponsePtr TCommandProcessor::ProcessStatus(const TClientRequest&) {
  return RunLegacy("ProcessStatus", "Erro ao obter status: ", TFaultText::kText, [&] { return StatusReply(); });
}

TServerResponsePtr TCommandProcessor::ProcessLogoff(const TClientRequest& request) {
  return RunLegacy("ProcessLogoff", "Erro ao encerrar sessão: ", TFaultText::kText, [&]() -> TServerResponsePtr {
    FSessionManager->RemoveSession(request.Token);
    return Reply(TRequestStatus::rsSuccess, "Sessão encerrada com sucesso");
  });
}

}  // namespace velmar
