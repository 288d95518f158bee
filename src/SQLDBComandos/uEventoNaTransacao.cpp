#include "SQLDBComandos/uEventoNaTransacao.h"

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <string>
#include <utility>

namespace velmar {

namespace {
thread_local TEventoNaTransacao* tAtual = nullptr;

// Rows the open transaction inserted, updated or deleted so far, as the
// database counts them: a function's writes included.
const char* const kSqlLinhasAlteradasNaTransacao =
    "SELECT COALESCE(sum(n_tup_ins + n_tup_upd + n_tup_del), 0)"
    " FROM pg_stat_xact_user_tables";

// Whether the transaction committing on `conn` wrote rows for the command
// whose event is `e`: by its statements' verbs, or, when a statement called
// something that may write, by the database's count.
bool Escreveu(TPgConnection& conn, int64_t escritasAntes, int64_t talvezAntes) {
  if (RowsWrittenOnThisThread() != escritasAntes) return true;
  if (StatementsThatMayWriteOnThisThread() == talvezAntes) return false;
  const TPgResult r = conn.Exec(kSqlLinhasAlteradasNaTransacao);
  const int64_t linhas = r.Rows() == 1 && !r.IsNull(0, 0) ? std::stoll(r.Value(0, 0)) : 0;
  CountRowsWrittenByDatabase(linhas);
  return linhas > 0;
}
}  // namespace

TEventoNaTransacao::TEventoNaTransacao(TGravar gravar)
    : FGravar(std::move(gravar)),
      FAnterior(tAtual),
      FEscritasAntes(RowsWrittenOnThisThread()),
      FTalvezAntes(StatementsThatMayWriteOnThisThread()) {
  tAtual = this;
}

TEventoNaTransacao::~TEventoNaTransacao() { tAtual = FAnterior; }

bool TEventoNaTransacao::Pendente() { return tAtual && tAtual->FGravar; }

TEventoNaTransacao::TNoCommit::TNoCommit(TCommandBase& owner, TPgConnection& conn) {
  TEventoNaTransacao* e = tAtual;
  if (!e || !e->FGravar) return;
  if (RowsWrittenOnThisThread() == e->FEscritasAntes && StatementsThatMayWriteOnThisThread() == e->FTalvezAntes) return;
  try {
    // Behind the savepoint: a failed question or event never costs the change.
    conn.Exec("SAVEPOINT velmar_evento");
    if (!Escreveu(conn, e->FEscritasAntes, e->FTalvezAntes)) return;
    // Taken before it runs: the event's own statements must not write it again.
    FGravar = std::move(e->FGravar);
    e->FGravar = nullptr;
    e->FNaTransacao = FGravar(owner);
  } catch (const std::exception& ex) {
    // The change commits without it; the router records the event after the
    // reply, as it records a command that wrote nothing.
    Logger().Error("[AUDITORIA] evento fora da transação da alteração", ex);
    e->FNaTransacao = 0;
    try {
      conn.Exec("ROLLBACK TO SAVEPOINT velmar_evento");
    } catch (...) {
      // A connection lost here fails the COMMIT too: nothing of the change is written.
    }
  }
  if (e->FNaTransacao != 0) FEvento = e;
}

TEventoNaTransacao::TNoCommit::~TNoCommit() {
  if (!FEvento) return;
  // COMMIT did not go through: neither the change nor its event is written,
  // and the command's next change carries the event.
  FEvento->FNaTransacao = 0;
  FEvento->FGravar = std::move(FGravar);
}

void TEventoNaTransacao::TNoCommit::Confirmar() {
  if (!FEvento) return;
  FEvento->FGravado = FEvento->FNaTransacao;
  FEvento->FNaTransacao = 0;
  FEvento = nullptr;
}

}  // namespace velmar
