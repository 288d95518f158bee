#include "SQLDBComandos/Sistema/uCommandSchemaMigration.h"

#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uSchemaMigrationSteps.h"
#include "SQLDBComandos/uConnectionGuard.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uServerTypes.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

namespace velmar {

namespace {

const char* const kSqlCriarSchemaSistema = "CREATE SCHEMA IF NOT EXISTS sistema";
const char* const kSqlCriarTabelaVersoes =
    "CREATE TABLE IF NOT EXISTS sistema.schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR(160)"
    " NOT NULL, applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, duration_ms BIGINT NOT NULL DEFAULT"
    " 0, pralix_version VARCHAR(30) NOT NULL DEFAULT '')";
const char* const kSqlExisteTabelaVersoes = "SELECT to_regclass('sistema.schema_migrations') IS NOT NULL AS exists";
const char* const kSqlLerVersao =
    "SELECT COALESCE(MAX(version), 0) AS version"
    " FROM sistema.schema_migrations";
const char* const kSqlRegistrarMigracao =
    "INSERT INTO sistema.schema_migrations (version, name, duration_ms, pralix_version)"
    " VALUES (:version, :name, :duration, :server)"
    " ON CONFLICT (version)"
    " DO NOTHING";
// Keyed by the database name: stations of one tenant meet here, other
// tenants never wait for each other.
const char* const kSqlTentarBloqueio =
    "SELECT pg_try_advisory_xact_lock(hashtext('velmar-schema:' || current_database())) AS acquired";

// A lock the update asks for puts every later reader of that table behind
// its request, so it asks briefly: a table still in use after a try has the
// whole transaction rolled back (every lock it took goes with it, and the
// readers behind run), and the line runs again after a pause on its
// connection's timer, holding no thread meanwhile, until the tries are
// spent. Steps are idempotent and the version table is read again on each try.
const char* const kSqlTentativaBloqueio = "SET LOCAL lock_timeout = '200ms'";
const char* const kSqlStateLockTimeout = "55P03";
constexpr uint64_t kTentativaBloqueioMs = 200;
constexpr auto kPausaBloqueio = std::chrono::milliseconds(300);
constexpr uint64_t kEsperaTotalMs = 10000;
constexpr int kTentativas =
    static_cast<int>(kEsperaTotalMs / (kTentativaBloqueioMs + static_cast<uint64_t>(kPausaBloqueio.count())));

const char* const kServerVersion = "2.6.0";

const char* const kCodeConnectionUnavailable = "SCHEMA_CONNECTION_UNAVAILABLE";
const char* const kCodeUpdateInProgress = "SCHEMA_UPDATE_IN_PROGRESS";
const char* const kCodeMigrationFailed = "SCHEMA_MIGRATION_FAILED";

const char* const kMsgSemConexao = "Não foi possível acessar o banco deste cliente";
const char* const kMsgStatus = "Estrutura do banco consultada";
const char* const kMsgAtualizado = "Banco deste cliente verificado e atualizado";
const char* const kMsgEmAndamento = "Este banco já está sendo atualizado por outra estação";
const char* const kMsgTabelaEmUso =
    "Uma tabela deste banco está em uso por outra sessão; a atualização do banco será feita em um próximo login";
const char* const kMsgFalhou = "Falha ao atualizar somente este banco: ";

// Come back later: another station updates, or (`message`) a table stayed in use.
TServerResponsePtr EmAndamento(const char* message = kMsgEmAndamento) {
  auto reply = std::make_unique<TServerResponse>();
  reply->Code = kCodeUpdateInProgress;
  reply->Message = message;
  JAdd(reply->Data, "state", "UPDATING");
  JAdd(reply->Data, "tenant_isolated", true);
  return reply;
}

// A try found a table in use (its transaction rolled back): the line asks
// to run again after a pause, as the server's wait (the connection's timer,
// no thread held; AtrasoDaLinha.Voltas counts the tries before), until the
// tries are spent. The reply stands where the line is not run again.
TServerResponsePtr TabelaEmUso(const std::string& clientId, const std::string& database, int32_t passo) {
  const int tentativa = AtrasoDaLinha.Voltas + 1;
  if (tentativa < kTentativas) {
    if (tentativa == 1)
      Logger().Warning(fmt::format("[Schema] passo {}: tabela em uso; tenta de novo em tentativas de {} ms até {} s",
                                   passo, kTentativaBloqueioMs, kEsperaTotalMs / 1000));
    AtrasoDaLinha.Pedido = kPausaBloqueio;
    AtrasoDaLinha.DoServidor = true;
  } else {
    Logger().Warning(
        fmt::format("[Schema] tenant={} database={} adiada: passo {} encontrou tabela em uso em {} tentativas de {} ms;"
                    " fica para um próximo login",
                    clientId, database, passo, tentativa, kTentativaBloqueioMs));
  }
  return EmAndamento(kMsgTabelaEmUso);
}

int64_t ParseInt(const char* text) {
  int64_t v = 0;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

void TCommandSchemaMigration::ExecSQL(TPgConnection& query, const std::string& sql) { query.Exec(sql); }

void TCommandSchemaMigration::Bootstrap(TPgConnection& query) {
  ExecSQL(query, kSqlCriarSchemaSistema);
  ExecSQL(query, kSqlCriarTabelaVersoes);
}

int32_t TCommandSchemaMigration::ReadVersion(TPgConnection& query) {
  TPgResult exists = query.Exec(kSqlExisteTabelaVersoes);
  if (exists.Rows() < 1 || std::string_view(exists.Value(0, 0)) != "t") return 0;
  TPgResult r = query.Exec(kSqlLerVersao);
  return r.Rows() > 0 ? static_cast<int32_t>(ParseInt(r.Value(0, 0))) : 0;
}

void TCommandSchemaMigration::RegisterMigration(TPgConnection& query, int32_t version, int64_t durationMs,
                                                const std::string& name) {
  const TNamedSql named = ParseNamedParams(kSqlRegistrarMigracao);
  std::vector<TPgParam> bound(named.Names.size(), TPgParam::Null());
  auto bind = [&](const char* n, TPgParam v) {
    const int idx = named.IndexOf(n);
    if (idx >= 0) bound[static_cast<size_t>(idx)] = std::move(v);
  };
  bind("version", TPgParam::Int32(version));
  bind("name", TPgParam::Text(name));
  bind("duration", TPgParam::Int64(durationMs));
  bind("server", TPgParam::Text(kServerVersion));
  query.ExecParams(named.Sql, bound);
}

void TCommandSchemaMigration::ApplyMigration(TPgConnection& query, int32_t version) {
  const TMigrationStep* step = FindMigrationStep(version);
  if (!step) throw std::runtime_error(fmt::format("Migração de banco desconhecida: {}", version));
  for (const auto& sql : step->Statements) ExecSQL(query, sql);
}

void TCommandSchemaMigration::ApplyStep(TPgConnection& query, int32_t version) {
  const TMigrationStep* step = FindMigrationStep(version);
  const uint64_t started = TickMs();
  ApplyMigration(query, version);
  RegisterMigration(query, version, static_cast<int64_t>(TickMs() - started), step ? step->Name : std::string());
}

json::object TCommandSchemaMigration::BuildStatus(const std::string& databaseName, int32_t version,
                                                  const std::string& state) {
  json::object o;
  JAdd(o, "database", json::string(databaseName));
  JAdd(o, "state", json::string(state));
  JAdd(o, "current_version", version);
  JAdd(o, "expected_version", EXPECTED_SCHEMA_VERSION);
  JAdd(o, "pending", EXPECTED_SCHEMA_VERSION - version);
  JAdd(o, "tenant_isolated", true);
  return o;
}

TServerResponsePtr TCommandSchemaMigration::Execute(const std::string& command, const json::object& params) {
  // The run answers its own failures.
  static constexpr TAction<TCommandSchemaMigration> kAcoes[] = {
      {"schema.status", &TCommandSchemaMigration::ProcessStatus},
      {"schema.verificar", &TCommandSchemaMigration::ProcessAtualizar},
      {"schema.atualizar", &TCommandSchemaMigration::ProcessAtualizar},
  };
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  auto reply = std::make_unique<TServerResponse>();
  reply->Status = TRequestStatus::rsInvalidCommand;
  reply->Message = "Comando não reconhecido: " + command;
  return reply;
}

TServerResponsePtr TCommandSchemaMigration::ProcessStatus(const json::object&) { return Run(true); }

TServerResponsePtr TCommandSchemaMigration::ProcessAtualizar(const json::object&) { return Run(false); }

TServerResponsePtr TCommandSchemaMigration::Run(bool isStatus) {
  auto reply = std::make_unique<TServerResponse>();
  TConnectionInfo* entry = GetConnection();
  if (!entry || !entry->Connection()) {
    TConnectionGuard orphan(FDatabaseManager, entry);
    reply->Status = TRequestStatus::rsError;
    reply->Code = kCodeConnectionUnavailable;
    reply->Message = kMsgSemConexao;
    return reply;
  }
  TConnectionGuard guard(FDatabaseManager, entry);
  TPgConnection& query = *entry->Connection();
  const std::string database = entry->DatabaseName();

  return RunActionAnswering(
      [&]() -> TServerResponsePtr {
        ExecSQL(query, "BEGIN");
        if (isStatus) {
          const int32_t version = ReadVersion(query);
          ExecSQL(query, "COMMIT");
          JAdd(reply->Data, "schema",
               BuildStatus(database, version, version >= EXPECTED_SCHEMA_VERSION ? "READY" : "OUTDATED"));
          reply->Message = kMsgStatus;
          return std::move(reply);
        }

        TPgResult lock = query.Exec(kSqlTentarBloqueio);
        if (lock.Rows() < 1 || std::string_view(lock.Value(0, 0)) != "t") {
          query.Rollback();
          return EmAndamento();
        }
        ExecSQL(query, kSqlTentativaBloqueio);
        int32_t passo = 0;
        try {
          Bootstrap(query);
          const int32_t current = ReadVersion(query);
          for (passo = current + 1; passo <= EXPECTED_SCHEMA_VERSION; ++passo) ApplyStep(query, passo);
          const int32_t version = ReadVersion(query);
          ExecSQL(query, "COMMIT");  // also ends the advisory lock
          JAdd(reply->Data, "schema", BuildStatus(database, version, "READY"));
          reply->Message = kMsgAtualizado;
          Logger().Info(fmt::format("[Schema] tenant={} database={} versão={}", CurrentClientID, database, version));
          return std::move(reply);
        } catch (const EDatabaseError& e) {
          if (e.SqlState() != kSqlStateLockTimeout) throw;
          query.Rollback();  // every lock of the update goes: the readers behind it run
          return TabelaEmUso(CurrentClientID, database, passo);
        }
      },
      // A failed migration answers its state with the failure, after the rollback.
      [&](const std::exception& e) -> TServerResponsePtr {
        try {
          if (query.IsConnected() && query.InTransaction()) query.Rollback();
        } catch (...) {
          // the pool rolls back or discards the connection when it is given back
        }
        auto failed = std::make_unique<TServerResponse>();
        failed->Status = TRequestStatus::rsError;
        failed->Code = kCodeMigrationFailed;
        failed->Message = kMsgFalhou + TextoParaCliente(e);
        JAdd(failed->Data, "state", "FAILED");
        JAdd(failed->Data, "tenant_isolated", true);
        Logger().Error(fmt::format("[Schema] tenant={} database={} falhou: {}", CurrentClientID, database, e.what()));
        return failed;
      });
}

}  // namespace velmar
