/*
 * Mirrors sales orders and service orders into agenda events. A single sync reads the order's
 * current row, maps its status letter to an agenda status, then writes, restatuses or deletes the
 * one event found by the order's key. Nothing is taken from the caller but the ids, so the order's
 * changes must already be visible to the command object when the sync runs. The batch routine only
 * picks order numbers and passes each valid one to the single sales order sync.
 */
#include "uAgendaSync.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The COALESCEs keep NULLs away from the C++ side: no delivery date reads as '', no status as 'A',
// no customer or employee as 0. The name is a subselect, so an order whose customer is missing
// still returns its row, with an empty name.
const char* const kSqlPedidoAgenda =
    "SELECT COALESCE(to_char(v.dtaentrg, 'YYYY-MM-DD'), '') AS dtaentrg, COALESCE(v.stavnd, 'A') AS stavnd,"
    " COALESCE(v.codcli, 0) AS codcli, COALESCE(v.codfun, 0) AS codfun,"
    " COALESCE((SELECT c.nome FROM geral.clientes c WHERE c.cod = v.codcli AND c.codemp = v.codemp LIMIT 1), '')"
    " AS nomecli"
    " FROM vendas.vnd v WHERE v.cod = :codvnd AND v.codemp = :codemp";

// The upsert relies on a unique constraint or index over (codemp, origem_chave). A repeated sync
// rewrites the same row and leaves dtacad at its first value. NULLIF turns the 0 of the reading
// query back into NULL. The literal 'pedido' must stay equal to the one kSqlPedidosLote filters
// by.
const char* const kSqlGravarEntrega =
    "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, cliente_id, cliente,"
    " responsavel_id, origem, origem_id, origem_chave, sincronizado_em, dtacad, dtalter)"
    " VALUES (:codemp, :titulo, 'entrega', :status, CAST(:inicio AS timestamp), CAST(:fim AS timestamp), true,"
    " NULLIF(:codcli, 0), :cliente, NULLIF(:codfun, 0), 'pedido', :codvnd, :chave, now(), now(), now())"
    " ON CONFLICT (codemp, origem_chave) DO UPDATE SET titulo = EXCLUDED.titulo, status = EXCLUDED.status,"
    " inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, cliente_id = EXCLUDED.cliente_id, cliente = EXCLUDED.cliente,"
    " responsavel_id = EXCLUDED.responsavel_id, sincronizado_em = now(), dtalter = now()";

const char* const kSqlOSAgenda =
    "SELECT COALESCE(to_char(o.dtaentrg, 'YYYY-MM-DD'), '') AS dtaentrg, COALESCE(o.staos, 'A') AS staos,"
    " COALESCE(o.codcli, 0) AS codcli, COALESCE(o.codfun, 0) AS codfun,"
    " COALESCE((SELECT c.nome FROM geral.clientes c WHERE c.cod = o.codcli AND c.codemp = o.codemp LIMIT 1), '')"
    " AS nomecli"
    " FROM servico.os o WHERE o.cod = :codos AND o.codemp = :codemp";

const char* const kSqlGravarEventoOS =
    "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, cliente_id, cliente,"
    " responsavel_id, origem, origem_id, origem_chave, sincronizado_em, dtacad, dtalter)"
    " VALUES (:codemp, :titulo, 'OS', :status, CAST(:inicio AS timestamp), CAST(:fim AS timestamp), true,"
    " NULLIF(:codcli, 0), :cliente, NULLIF(:codfun, 0), 'os', :codos, :chave, now(), now(), now())"
    " ON CONFLICT (codemp, origem_chave) DO UPDATE SET titulo = EXCLUDED.titulo, status = EXCLUDED.status,"
    " inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, cliente_id = EXCLUDED.cliente_id, cliente = EXCLUDED.cliente,"
    " responsavel_id = EXCLUDED.responsavel_id, sincronizado_em = now(), dtalter = now()";

// Creates nothing: when no event has the key, no row is touched.
const char* const kSqlStatusEvento =
    "UPDATE geral.agenda_eventos SET status = :status, dtalter = now() WHERE codemp = :codemp AND origem_chave = :chave";

const char* const kSqlRemoverEvento =
    "DELETE FROM geral.agenda_eventos WHERE codemp = :codemp AND origem_chave = :chave";

// The EXISTS arm brings in orders whose delivery date was cleared but which still have an event,
// so that it can be restatused or removed. SQL doesn't promise to evaluate the OR from left to
// right, so NULLIF keeps an empty :dtaapos from reaching the cast as '', which would raise an
// error.
const char* const kSqlPedidosLote =
    "SELECT v.cod FROM vendas.vnd v"
    " WHERE v.codemp = :codemp"
    " AND (v.dtaentrg IS NOT NULL OR EXISTS (SELECT 1 FROM geral.agenda_eventos a"
    " WHERE a.codemp = v.codemp AND a.origem = 'pedido' AND a.origem_id = v.cod))"
    " AND (:dtaapos = '' OR v.dtalter >= CAST(NULLIF(:dtaapos, '') AS timestamp))"
    " ORDER BY v.cod";

// Case and surrounding blanks don't matter: " f " gives "concluido". An unknown or empty letter
// counts as "agendado", which for an order without a date means its event is deleted.
std::string StatusEvento(const std::string& stavnd) {
  const std::string s = ToUpper(Trim(stavnd));
  if (s == "F") return "concluido";
  if (s == "C" || s == "L") return "cancelado";
  return "agendado";
}

// The letters differ from those of sales orders: "C" is "concluido" here but "cancelado" in
// StatusEvento, so the two mappings can't be merged.
std::string StatusEventoOS(const std::string& staos) {
  const std::string s = ToUpper(Trim(staos));
  if (s == "C" || s == "F") return "concluido";
  if (s == "X") return "cancelado";
  return "agendado";
}

}  // namespace

void SincronizarAgendaPedidoVenda(TCommandBase& cmd, int32_t codemp, int32_t codvnd) {
  if (codemp <= 0 || codvnd <= 0) return;
  // Company 3 and order 57 give "PEDIDO_VENDA:3:57". Changing this format would orphan the stored
  // events, since later syncs would insert new ones beside them. Built before the try so that the
  // catch can log it.
  const std::string chave = fmt::format("PEDIDO_VENDA:{}:{}", codemp, codvnd);
  try {
    json::array rows = cmd.ExecuteQuery(kSqlPedidoAgenda, {"codvnd", codvnd, "codemp", codemp});
    if (rows.empty() || !rows.front().is_object()) {
      Logger().Warning("AgendaSync: pedido não encontrado - " + chave);
      return;
    }
    // A reference into `rows`, which must stay alive and unchanged while `p` is used.
    const json::object& p = rows.front().as_object();
    const std::string entrega = JStr(p, "dtaentrg");
    const std::string status = StatusEvento(JStr(p, "stavnd"));
    // The date decides first: with one, the event is written whatever the status, so a cancelled
    // order keeps its event, marked "cancelado".
    if (!entrega.empty()) {
      const std::string nome = JStr(p, "nomecli");
      const std::string titulo =
          nome.empty() ? fmt::format("Entrega do Pedido #{}", codvnd) : fmt::format("Entrega #{} — {}", codvnd, nome);
      // clang-format off
      cmd.ExecuteCommand(kSqlGravarEntrega,
                         {"codemp", codemp, "titulo", titulo, "status", status, "inicio", entrega + "T08:00:00",
                          "fim", entrega + "T18:00:00", "codcli", JInt(p, "codcli"), "cliente", nome, "codfun",
                          JInt(p, "codfun"), "codvnd", codvnd, "chave", chave});
      // clang-format on
      Logger().Info("AgendaSync: " + chave + " status=" + status);
    } else if (status != "agendado") {
      // Finished or cancelled without a date: an existing event keeps its old day and takes the
      // new status, while an order that never had one gets none.
      cmd.ExecuteCommand(kSqlStatusEvento, {"status", status, "codemp", codemp, "chave", chave});
      Logger().Info("AgendaSync: evento atualizado sem entrega - " + chave + " status=" + status);
    } else {
      // Still open and no longer dated, so the event has no day to stand on. Deleting an absent
      // one is harmless.
      cmd.ExecuteCommand(kSqlRemoverEvento, {"codemp", codemp, "chave", chave});
      Logger().Info("AgendaSync: evento removido (sem entrega) - " + chave);
    }
  } catch (const std::exception& e) {
    Logger().Error(std::string("AgendaSync.Pedido: ") + e.what() + " [" + chave + "]");
  }
}

// Same three outcomes as for a sales order, under the "OS:" prefix, which keeps service order 57
// and sales order 57 of one company apart.
void SincronizarAgendaOS(TCommandBase& cmd, int32_t codemp, int32_t codos) {
  if (codemp <= 0 || codos <= 0) return;
  const std::string chave = fmt::format("OS:{}:{}", codemp, codos);
  try {
    json::array rows = cmd.ExecuteQuery(kSqlOSAgenda, {"codos", codos, "codemp", codemp});
    if (rows.empty() || !rows.front().is_object()) {
      // A missing row removes the event here, whereas the sales order routine only logs a warning
      // and leaves the event as it is.
      cmd.ExecuteCommand(kSqlRemoverEvento, {"codemp", codemp, "chave", chave});
      Logger().Info("AgendaSync: evento OS removido (excluída) - " + chave);
      return;
    }
    const json::object& o = rows.front().as_object();
    const std::string entrega = JStr(o, "dtaentrg");
    const std::string status = StatusEventoOS(JStr(o, "staos"));
    if (!entrega.empty()) {
      const std::string nome = JStr(o, "nomecli");
      const std::string titulo = nome.empty() ? fmt::format("OS #{}", codos) : fmt::format("OS #{} — {}", codos, nome);
      // clang-format off
      cmd.ExecuteCommand(kSqlGravarEventoOS,
                         {"codemp", codemp, "titulo", titulo, "status", status, "inicio", entrega + "T08:00:00",
                          "fim", entrega + "T18:00:00", "codcli", JInt(o, "codcli"), "cliente", nome, "codfun",
                          JInt(o, "codfun"), "codos", codos, "chave", chave});
      // clang-format on
      Logger().Info("AgendaSync: " + chave + " status=" + status);
    } else if (status != "agendado") {
      cmd.ExecuteCommand(kSqlStatusEvento, {"status", status, "codemp", codemp, "chave", chave});
      Logger().Info("AgendaSync: evento OS atualizado sem entrega - " + chave + " status=" + status);
    } else {
      cmd.ExecuteCommand(kSqlRemoverEvento, {"codemp", codemp, "chave", chave});
      Logger().Info("AgendaSync: evento OS removido (sem entrega) - " + chave);
    }
  } catch (const std::exception& e) {
    Logger().Error(std::string("AgendaSync.OS: ") + e.what() + " [" + chave + "]");
  }
}

void SincronizarAgendaPedidosLote(TCommandBase& cmd, int32_t codemp, const std::string& dtaApos) {
  json::array rows;
  try {
    // Only a failure of this query ends the batch; an error in a single order is caught inside its
    // own sync and the loop goes on.
    rows = cmd.ExecuteQuery(kSqlPedidosLote, {"codemp", codemp, "dtaapos", dtaApos});
  } catch (const std::exception& e) {
    Logger().Error(std::string("AgendaSync.Lote: ") + e.what());
    return;
  }
  if (rows.empty()) {
    Logger().Info(fmt::format("AgendaSync: nenhum pedido para sincronizar (codemp={})", codemp));
    return;
  }
  Logger().Info(fmt::format("AgendaSync: sincronizando {} pedidos (codemp={})", rows.size(), codemp));
  for (const json::value& r : rows) {
    // A row that isn't an object yields 0 and is skipped like any non-positive number.
    const int64_t cod = r.is_object() ? JInt(r.as_object(), "cod") : 0;
    if (cod > 0) SincronizarAgendaPedidoVenda(cmd, codemp, static_cast<int32_t>(cod));
  }
  Logger().Info(fmt::format("AgendaSync: lote concluído (codemp={})", codemp));
}

}  // namespace velmar
