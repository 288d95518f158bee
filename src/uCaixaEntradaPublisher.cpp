/*
 * Writes entries into the integration inbox table through the caller's command object, so each
 * write shares that connection and its transaction. The publisher wraps the raising upsert in a
 * savepoint when a transaction is open and turns its exceptions into log warnings. Code that needs
 * the entry's id or the failure itself calls the upsert directly.
 */
#include "uCaixaEntradaPublisher.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

namespace velmar {

namespace {

// One statement whatever the key: with a non-empty key the partial unique
// index turns a second publication into an update, so concurrent producers
// of one key end in one entry.
const char* const kSqlUpsertEntrada =
    "INSERT INTO integracao.caixa_entrada"
    " (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente, referencia_tipo, referencia_id,"
    " referencia_chave, payload, mensagem_erro)"
    " VALUES (:idemp, :origem, :tipo, :status, :prioridade, :titulo, :resumo, :remetente, :referencia_tipo,"
    " NULLIF(CAST(:referencia_id AS bigint), 0), NULLIF(:referencia_chave, ''), CAST(:payload AS jsonb),"
    " :mensagem_erro)"
    " ON CONFLICT (idemp, referencia_chave) WHERE referencia_chave IS NOT NULL AND referencia_chave <> ''"
    " DO UPDATE SET titulo = EXCLUDED.titulo, resumo = EXCLUDED.resumo, remetente = EXCLUDED.remetente,"
    " payload = EXCLUDED.payload, mensagem_erro = EXCLUDED.mensagem_erro,"
    " status = CASE WHEN COALESCE(EXCLUDED.mensagem_erro, '') <> '' THEN 'COM_ERRO'"
    " ELSE caixa_entrada.status END,"
    " atualizado_em = now()"
    " RETURNING id";

// The three statements must name the same savepoint. PostgreSQL accepts a name already in use and
// acts on the newest one, so repeated publications in one transaction don't clash.
const char* const kSqlSavepoint = "SAVEPOINT caixa_entrada_publicar";
const char* const kSqlReleaseSavepoint = "RELEASE SAVEPOINT caixa_entrada_publicar";
const char* const kSqlRollbackSavepoint = "ROLLBACK TO SAVEPOINT caixa_entrada_publicar";

}  // namespace

// Counts only for a new row: on a key conflict the SQL works out the status itself, so
// republishing without an error leaves a "COM_ERRO" entry as it is.
std::string StatusPublicacao(const TCaixaEntradaPublicacao& e) { return e.MensagemErro.empty() ? "NOVO" : "COM_ERRO"; }

// Upserts with named parameters given as name and value pairs. On a conflict the origin, type,
// priority, reference type and reference id stay those of the first publication.
int64_t GravarEntradaCaixa(TCommandBase& cmd, const TCaixaEntradaPublicacao& e) {
  // clang-format off
  json::array rows = cmd.RunQuery(kSqlUpsertEntrada, {"idemp", e.IdEmp,
                                                      "origem", ToUpper(e.Origem),
                                                      "tipo", ToUpper(e.Tipo),
                                                      "status", StatusPublicacao(e),
                                                      "prioridade", e.Prioridade,
                                                      "titulo", e.Titulo,
                                                      "resumo", e.Resumo,
                                                      "remetente", e.Remetente,
                                                      "referencia_tipo", ToUpper(e.ReferenciaTipo),
                                                      "referencia_id", e.ReferenciaId,
                                                      "referencia_chave", e.ReferenciaChave,
                                                      "payload", e.Payload,
                                                      "mensagem_erro", e.MensagemErro});
  // clang-format on
  if (rows.empty()) return 0;
  const json::value& id = rows.front().as_object().at("id");
  // An id that is not a signed 64-bit integer gives 0, the same result as no row.
  return id.is_int64() ? id.as_int64() : 0;
}

void PublicarNaCaixa(TCommandBase& cmd, const TCaixaEntradaPublicacao& e) {
  if (e.IdEmp <= 0 || Trim(e.Titulo).empty()) return;
  // Read once up front, so the release or rollback below matches whether a savepoint was asked
  // for. PostgreSQL refuses SAVEPOINT outside a transaction block.
  const bool inScope = cmd.InTransaction();
  try {
    if (inScope) cmd.RunCommand(kSqlSavepoint);
    GravarEntradaCaixa(cmd, e);
    // Releasing keeps the entry as part of the caller's transaction and stops savepoints piling up
    // when many entries are published in it.
    if (inScope) cmd.RunCommand(kSqlReleaseSavepoint);
  } catch (const std::exception& ex) {
    if (inScope) {
      try {
        // After a failed statement PostgreSQL rejects further work in the transaction until this
        // rollback, which keeps what the caller did before the savepoint.
        cmd.RunCommand(kSqlRollbackSavepoint);
      } catch (const std::exception&) {
        // the connection itself is gone: the caller's scope fails on its own
      }
    }
    Logger().Warning(std::string("CaixaEntradaPublisher: ") + ex.what());
  } catch (...) {
    Logger().Warning("CaixaEntradaPublisher: falha desconhecida");
  }
}

}  // namespace velmar
