/*
 * Runs stock inventories as a state machine kept in the status column: RA on creation, CT while
 * counting, CF under review, FN when finalised, and CA when cancelled from one of the first three.
 * Execute picks the method from kActions. Steps that change an existing inventory lock its header,
 * test its status and write inside one transaction, so two requests cannot both act on the same
 * old status. Travar and Concluir frame that sequence for starting, reviewing, finalising and
 * cancelling; ProcessLancar does it by itself. The saldo_ref stored at the start is the base from
 * which differences and adjustments are later computed.
 */
#include "SQLDBComandos/Estoque/uCommandInventario.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Estoque/uEstoqueApoio.h"
#include "uLogger.h"

namespace velmar {

namespace {

// It ends at the alias i, with no WHERE, because ProcessListar appends the same filter to this
// query and to kSqlListarInventarios.
const char* const kSqlContarInventarios = "SELECT COUNT(*) FROM estoque.inventario i";
// COUNT(t.qtde_contada) skips NULL, so itens_contados includes items counted as 0 but not those
// still waiting: of 10 items, 3 with a quantity and 1 counted as zero give 4. Subqueries keep one
// inventory from being repeated for each of its items.
const char* const kSqlListarInventarios =
    "SELECT i.cod, i.status, i.dtacad, i.dtaaber, i.dtafin, i.codlcstq, COALESCE(l.nome, '') AS locnome,"
    " i.codfun, COALESCE(f.nome, '') AS nomeresponsavel, COALESCE(i.obs, '') AS obs,"
    " (SELECT COUNT(*) FROM estoque.inventario_item t WHERE t.codinventario = i.cod) AS total_itens,"
    " (SELECT COUNT(t.qtde_contada) FROM estoque.inventario_item t WHERE t.codinventario = i.cod)"
    " AS itens_contados"
    " FROM estoque.inventario i"
    " LEFT JOIN estoque.locstq l ON l.cod = i.codlcstq"
    " LEFT JOIN geral.funcnr f ON f.cod = i.codfun AND f.codemp = i.codemp";
const char* const kSqlObterInventario =
    "SELECT i.cod, i.status, i.dtacad, i.dtaaber, i.dtafin, i.codlcstq, COALESCE(l.nome, '') AS locnome,"
    " i.codfun, COALESCE(f.nome, '') AS nomeresponsavel, COALESCE(i.obs, '') AS obs, i.protocolo"
    " FROM estoque.inventario i"
    " LEFT JOIN estoque.locstq l ON l.cod = i.codlcstq"
    " LEFT JOIN geral.funcnr f ON f.cod = i.codfun AND f.codemp = i.codemp"
    " WHERE i.cod = :cod"
    " AND i.codemp = :codemp";
// An uncounted item is shown as if counted 0: with a saldo_ref of 8 its diferenca is -8. That is
// for display only, as kSqlGerarAjustes skips uncounted items. The query does not filter by
// company, so the caller must first have found the header under the right one.
const char* const kSqlItensInventario =
    "SELECT ii.cod, ii.codprd, p.nome AS nomeprd, p.codbrras AS cdrbarras, COALESCE(u.nome, '') AS undnome,"
    " ii.saldo_ref, ii.qtde_contada, COALESCE(ii.qtde_contada, 0) - ii.saldo_ref AS diferenca, ii.obs"
    " FROM estoque.inventario_item ii"
    " LEFT JOIN estoque.prdto p ON p.cod = ii.codprd"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE ii.codinventario = :cod"
    " ORDER BY p.nome, ii.cod";
// These three statuses are the open ones. FN and CA are left out, so finalising or cancelling
// frees the location for a new inventory.
const char* const kSqlInventarioAberto =
    "SELECT cod"
    " FROM estoque.inventario"
    " WHERE codemp = :codemp"
    " AND codlcstq = :codlcstq"
    " AND status IN ('RA', 'CT', 'CF')"
    " LIMIT 1";
// A codfun of 0 and an empty obs are stored as NULL. The read queries turn a missing name or note
// back into an empty text, and kSqlCancelarInventario relies on NULL to tell that there was no
// note.
const char* const kSqlInserirInventario =
    "INSERT INTO estoque.inventario (codemp, codlcstq, codfun, obs, coduser, status)"
    " VALUES (:codemp, :codlcstq, NULLIF(:codfun, 0), NULLIF(:obs, ''), :coduser, 'RA')"
    " RETURNING cod";
// Reference: the stored balance of each product at the location; zero
// balances are not counted.
const char* const kSqlFotografarSaldos =
    "INSERT INTO estoque.inventario_item (codinventario, codprd, saldo_ref)"
    " SELECT :cod, s.codprdto, COALESCE(s.stqatual, 0)"
    " FROM estoque.prdtosald s"
    " WHERE s.idemp = :codemp"
    " AND s.codlocstq = :codlcstq"
    " AND s.stqatual <> 0"
    " ON CONFLICT (codinventario, codprd) DO NOTHING";
const char* const kSqlContarItens = "SELECT COUNT(*) FROM estoque.inventario_item WHERE codinventario = :cod";
// The update does not test the status itself; it relies on the caller having locked the header and
// checked it. The same holds for the three other status updates below. Each of them also
// overwrites coduser, so the column names the last user who moved the status.
const char* const kSqlIniciarInventario =
    "UPDATE estoque.inventario SET status = 'CT', dtaaber = CURRENT_DATE, coduser = :coduser"
    " WHERE cod = :cod";
// A product first met while counting enters with reference 0.
const char* const kSqlLancarContagem =
    "INSERT INTO estoque.inventario_item (codinventario, codprd, saldo_ref, qtde_contada, obs)"
    " VALUES (:cod, :codprd, 0, :qtde, NULLIF(:obs, ''))"
    " ON CONFLICT (codinventario, codprd)"
    " DO UPDATE SET qtde_contada = EXCLUDED.qtde_contada, obs = EXCLUDED.obs";
// No COALESCE is needed here, unlike in kSqlItensInventario, because the item read back has just
// received its count. A product first met in the count, with a quantity of 5, shows a diferenca of
// 5.
const char* const kSqlItemLancado =
    "SELECT ii.cod, ii.codprd, p.nome AS nomeprd, ii.saldo_ref, ii.qtde_contada,"
    " ii.qtde_contada - ii.saldo_ref AS diferenca"
    " FROM estoque.inventario_item ii"
    " LEFT JOIN estoque.prdto p ON p.cod = ii.codprd"
    " WHERE ii.codinventario = :cod"
    " AND ii.codprd = :codprd";
const char* const kSqlContarNaoContados =
    "SELECT COUNT(*) FROM estoque.inventario_item WHERE codinventario = :cod AND qtde_contada IS NULL";
const char* const kSqlConferirInventario =
    "UPDATE estoque.inventario SET status = 'CF', coduser = :coduser"
    " WHERE cod = :cod";
// One adjustment movement per counted difference, each linked back to its
// item; uncounted items and differences up to 0.0001 write nothing.
const char* const kSqlGerarAjustes =
    "WITH dif AS ("
    " SELECT ii.codprd, ii.qtde_contada - ii.saldo_ref AS d"
    " FROM estoque.inventario_item ii"
    " WHERE ii.codinventario = :cod"
    " AND ii.qtde_contada IS NOT NULL"
    " AND ABS(ii.qtde_contada - ii.saldo_ref) > 0.0001"
    " ORDER BY ii.cod),"
    " mv AS ("
    " INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, dtacad, hrscad, qtdent, qtdesda, histcmp, coduser)"
    " SELECT :codemp, dif.codprd, :codlcstq, CURRENT_DATE, NOW(),"
    " CASE WHEN dif.d > 0 THEN dif.d ELSE 0 END,"
    " CASE WHEN dif.d > 0 THEN 0 ELSE -dif.d END,"
    " 'Ajuste inventário #' || :cod, :coduser"
    " FROM dif"
    " RETURNING cod, codprd)"
    " UPDATE estoque.inventario_item ii SET codmvprd = mv.cod"
    " FROM mv"
    " WHERE ii.codinventario = :cod"
    " AND ii.codprd = mv.codprd"
    " RETURNING ii.cod";
const char* const kSqlFinalizarInventario =
    "UPDATE estoque.inventario SET status = 'FN', dtafin = CURRENT_DATE, protocolo = :protocolo,"
    " coduser = :coduser"
    " WHERE cod = :cod";
// Joining text to NULL gives NULL, so COALESCE picks the form without a separator when there was
// no note. With the reason "erro", the note "Anual" becomes "Anual | Cancelamento: erro", and a
// NULL note becomes "Cancelamento: erro".
const char* const kSqlCancelarInventario =
    "UPDATE estoque.inventario SET status = 'CA', coduser = :coduser,"
    " obs = COALESCE(obs || ' | Cancelamento: ', 'Cancelamento: ') || :motivo"
    " WHERE cod = :cod";

// Ties a command name to its method and to the prefix of its error text. A new command needs a row
// here, or Execute answers that it is not recognised.
constexpr TCommandBase::TAction<TCommandInventario> kActions[] = {
    {"inventario.listar", &TCommandInventario::ProcessListar, "Erro ao listar inventários: "},
    {"inventario.obter", &TCommandInventario::ProcessObter, "Erro ao obter inventário: "},
    {"inventario.novo", &TCommandInventario::ProcessNovo, "Erro ao criar inventário: "},
    {"inventario.iniciar", &TCommandInventario::ProcessIniciar, "Erro ao iniciar inventário: "},
    {"inventario.lancar", &TCommandInventario::ProcessLancar, "Erro ao lançar item: "},
    {"inventario.conferir", &TCommandInventario::ProcessConferir, "Erro ao conferir inventário: "},
    {"inventario.finalizar", &TCommandInventario::ProcessFinalizar, "Erro ao finalizar inventário: "},
    {"inventario.cancelar", &TCommandInventario::ProcessCancelar, "Erro ao cancelar inventário: "},
};

const char* const kMsgCodigoObrigatorio = "Código do inventário é obrigatório";
const char* const kMsgNaoEncontrado = "Inventário não encontrado";

}  // namespace

TServerResponsePtr TCommandInventario::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandInventario.Execute: " + LogValue(command));
  // A null result is read as "no such command", so the methods in kActions must always return a
  // reply.
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  Logger().Warning("Comando inválido em inventario: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// Builds one filter and one parameter list and uses both for the count and for the page, so the
// total and the rows obey the same conditions.
TServerResponsePtr TCommandInventario::ProcessListar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const std::string status = EstoqueText(params, "status");
  const std::string dtaini = EstoqueText(params, "dtaini");
  const std::string dtafim = EstoqueText(params, "dtafim");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");

  // An empty text or 0 leaves its condition out.
  std::string filtro = " WHERE i.codemp = :codemp";
  // The list alternates names and values. Only fixed text goes into the SQL string, while the
  // request's values travel as parameters. A status plus a location gives " WHERE i.codemp =
  // :codemp AND i.status = :status AND i.codlcstq = :codlcstq".
  TSqlParams p{"codemp", codemp};
  if (!status.empty()) {
    filtro += " AND i.status = :status";
    p.insert(p.end(), {"status", status});
  }
  if (codlcstq != 0) {
    filtro += " AND i.codlcstq = :codlcstq";
    p.insert(p.end(), {"codlcstq", codlcstq});
  }
  // Both date bounds are inclusive. The database converts the text, so a text that is not a date
  // makes the query fail.
  if (!dtaini.empty()) {
    filtro += " AND i.dtacad >= :dtaini::date";
    p.insert(p.end(), {"dtaini", dtaini});
  }
  if (!dtafim.empty()) {
    filtro += " AND i.dtacad <= :dtafim::date";
    p.insert(p.end(), {"dtafim", dtafim});
  }
  const int64_t total = ExecuteScalar(kSqlContarInventarios + filtro, p).AsInt64();
  // The paging values join the list only after the count has run, since the count query has no
  // :limite or :offset.
  p.insert(p.end(),
           {"limite", LimiteLista(EstoqueInt(params, "limite", 50)), "offset", EstoqueInt(params, "offset", 0)});
  // Several inventories can share a dtacad; cod as second key gives them a fixed order, so rows do
  // not shift between pages.
  TRowListPtr items = ExecuteRows(
      kSqlListarInventarios + filtro + " ORDER BY i.dtacad DESC, i.cod DESC LIMIT :limite OFFSET :offset", p);
  // The message counts the rows of this page, while "total" below counts all that match the
  // filter. It must be built before items is moved.
  auto r = Ok(EstoqueFormat("%d inventário(s)", static_cast<int64_t>(items->Count())));
  r->AddWireMember("items", std::move(items));
  JAdd(r->Data, "total", total);
  return r;
}

TServerResponsePtr TCommandInventario::ProcessObter(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  json::array header = ExecuteQuery(kSqlObterInventario, {"cod", cod, "codemp", codemp});
  if (header.empty()) return Refusal(kMsgNaoEncontrado);
  // Reached only when the header was found under the request's company, which kSqlItensInventario
  // depends on.
  TRowListPtr itens = ExecuteRows(kSqlItensInventario, {"cod", cod});
  auto r = Ok("Inventário obtido", {{"inventario", std::move(header.front())}});
  r->AddWireMember("itens", std::move(itens));
  return r;
}

TServerResponsePtr TCommandInventario::ProcessNovo(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  if (codlcstq <= 0) return Refusal("Local de estoque é obrigatório");

  // One open inventory per company and location: the check and the insert
  // hold that pair's lock.
  TTransactionScope scope(*this);
  // There is no header row to lock yet, so the lock is on a name built from the pair,
  // "inventario.novo.1.7" for company 1 and location 7. Taken after the check, it would let two
  // requests both find no open inventory and both create one.
  LockKey(EstoqueFormat("inventario.novo.%d.%d", codemp, codlcstq));
  if (!ExecuteQuery(kSqlInventarioAberto, {"codemp", codemp, "codlcstq", codlcstq}).empty())
    return Refusal("Já existe um inventário aberto para este local de estoque");
  // clang-format off
  const int32_t cod =
      ExecuteScalar(kSqlInserirInventario, {"codemp", codemp, "codlcstq", codlcstq, "codfun",
                                            EstoqueInt(params, "codfun"), "obs", EstoqueText(params, "obs"),
                                            "coduser", CurrentUserID})
                          // clang-format on
                          .AsInt();
  scope.Commit();
  LogAudit("inventario.novo", params);
  return Ok("Inventário criado em rascunho", {{"cod", cod}});
}

// The scope is stored in inv, not in a local, so the header stays locked after this method
// returns. The caller must keep inv alive until Concluir; a caller that returns earlier with a
// refusal destroys the scope without a commit. Null means success here, the opposite of what it
// means in Execute.
TServerResponsePtr TCommandInventario::Travar(const json::object& params, TInventarioTravado& inv) {
  auto reply = std::make_unique<TServerResponse>();
  if (!RequestCompany(params, "codemp", *reply, inv.Codemp)) return reply;
  inv.Cod = EstoqueInt(params, "cod");
  if (inv.Cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  // Opened only once the request's values have passed, and before the header is read, because a
  // row lock lasts no longer than its transaction.
  inv.Scope.emplace(*this);
  auto header = TravarCabecalho(*this, TCabecalhoEstoque::Inventario, inv.Cod, inv.Codemp);
  if (!header) return Refusal(kMsgNaoEncontrado);
  inv.Cabecalho = std::move(*header);
  return nullptr;
}

// Call it only after Travar has returned null: Scope is empty until then and must not be
// dereferenced. The audit follows the commit, so a refused change leaves no entry.
void TCommandInventario::Concluir(TInventarioTravado& inv, const char* action, const json::object& params) {
  inv.Scope->Commit();
  LogAudit(action, params);
}

TServerResponsePtr TCommandInventario::ProcessIniciar(const json::object& params) {
  TInventarioTravado inv;
  if (auto recusa = Travar(params, inv)) return recusa;
  const int32_t codemp = inv.Codemp, cod = inv.Cod;
  const json::object& h = inv.Cabecalho;
  if (JStr(h, "status") != "RA") return Refusal("Inventário precisa estar em Rascunho para iniciar");
  // The location comes from the locked header, not from the request. A balance of 12 becomes a
  // saldo_ref of 12 and negative balances are taken too, while a NULL balance is skipped like
  // zero, because NULL <> 0 is not true.
  ExecuteCommand(kSqlFotografarSaldos, {"cod", cod, "codemp", codemp, "codlcstq", JInt(h, "codlcstq", 0)});
  // Counted after the snapshot in the same transaction, so it includes the new items. A total of 0
  // does not stop the start: products can still enter through ProcessLancar.
  const int64_t total = ExecuteScalar(kSqlContarItens, {"cod", cod}).AsInt64();
  ExecuteCommand(kSqlIniciarInventario, {"coduser", CurrentUserID, "cod", cod});
  Concluir(inv, "inventario.iniciar", params);
  return Ok(EstoqueFormat("Inventário iniciado — %d produto(s) incluídos", total),
            {{"cod", cod}, {"total_produtos", total}});
}

TServerResponsePtr TCommandInventario::ProcessLancar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  const int32_t codprd = EstoqueInt(params, "codprd");
  // The default of -1 makes a request without a quantity fail the check below, instead of being
  // recorded as a count of zero.
  const double qtde = EstoqueNum(params, "qtde_contada", -1);
  if (cod <= 0 || codprd <= 0) return Refusal("Código do inventário e produto são obrigatórios");
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(qtde >= 0)) return Refusal("Quantidade contada deve ser zero ou positiva");

  // Held against a review or finalisation running at the same time.
  TTransactionScope scope(*this);
  const auto header = TravarCabecalho(*this, TCabecalhoEstoque::Inventario, cod, codemp);
  if (!header) return Refusal(kMsgNaoEncontrado);
  if (JStr(*header, "status") != "CT") return Refusal("Inventário precisa estar Em contagem para lançar itens");
  // A second count of the same product replaces the first and does not add to it: 4 and then 6
  // leaves 6. The update does not touch saldo_ref, so the reference from the start survives
  // recounts.
  ExecuteCommand(kSqlLancarContagem, {"cod", cod, "codprd", codprd, "qtde", qtde, "obs", EstoqueText(params, "obs")});
  // Read before the commit, in the same transaction, so the reply shows this request's count and
  // not a later one.
  json::array item = ExecuteQuery(kSqlItemLancado, {"cod", cod, "codprd", codprd});
  scope.Commit();
  json::object data;
  if (!item.empty()) data["item"] = std::move(item.front());
  return Ok("Item lançado com sucesso", std::move(data));
}

TServerResponsePtr TCommandInventario::ProcessConferir(const json::object& params) {
  TInventarioTravado inv;
  if (auto recusa = Travar(params, inv)) return recusa;
  const int32_t cod = inv.Cod;
  if (JStr(inv.Cabecalho, "status") != "CT")
    return Refusal("Inventário precisa estar Em contagem para passar para Conferência");
  // Uncounted items are reported but do not hold the inventory back. The number cannot change
  // before the commit, because ProcessLancar has to lock the same header.
  const int64_t naoContados = ExecuteScalar(kSqlContarNaoContados, {"cod", cod}).AsInt64();
  ExecuteCommand(kSqlConferirInventario, {"coduser", CurrentUserID, "cod", cod});
  Concluir(inv, "inventario.conferir", params);
  return Ok(EstoqueFormat("Inventário em conferência — %d item(ns) não contado(s)", naoContados),
            {{"cod", cod}, {"itens_nao_contados", naoContados}});
}

TServerResponsePtr TCommandInventario::ProcessFinalizar(const json::object& params) {
  // The adjustments and the closing stamp are written together or not at all.
  TInventarioTravado inv;
  if (auto recusa = Travar(params, inv)) return recusa;
  const int32_t codemp = inv.Codemp, cod = inv.Cod;
  const json::object& h = inv.Cabecalho;
  if (JStr(h, "status") != "CF") return Refusal("Inventário precisa estar em Conferência para finalizar");
  // With a saldo_ref of 10, a count of 7 writes an exit of 3 and a count of 12 an entry of 2. The
  // reference is the one stored at the start, so later movements do not change the adjustment.
  // Movements find their items again by product, which works because a product occurs once per
  // inventory. One row comes back per linked item, and the array size is therefore the number of
  // adjustments.
  const json::array ajustes = ExecuteQuery(
      kSqlGerarAjustes, {"cod", cod, "codemp", codemp, "codlcstq", JInt(h, "codlcstq", 0), "coduser", CurrentUserID});
  // Kept in a variable so that the value stored in the header and the one returned are the same.
  const std::string protocolo = ProtocoloFinalizacao(CurrentUserID);
  ExecuteCommand(kSqlFinalizarInventario, {"protocolo", protocolo, "coduser", CurrentUserID, "cod", cod});
  Concluir(inv, "inventario.finalizar", params);
  const auto total = static_cast<int64_t>(ajustes.size());
  return Ok(EstoqueFormat("Inventário finalizado — %d ajuste(s) gerado(s)", total),
            {{"cod", cod}, {"total_ajustes", total}, {"protocolo", protocolo}});
}

// Takes an inventory out of RA, CT or CF. No movement has been written at those stages, so there
// is nothing to reverse, and the items stay with the cancelled header.
TServerResponsePtr TCommandInventario::ProcessCancelar(const json::object& params) {
  TInventarioTravado inv;
  if (auto recusa = Travar(params, inv)) return recusa;
  const int32_t cod = inv.Cod;
  const std::string status = JStr(inv.Cabecalho, "status");
  if (status == "FN") return Refusal("Inventário finalizado não pode ser cancelado");
  if (status == "CA") return Refusal("Inventário já está cancelado");
  ExecuteCommand(kSqlCancelarInventario,
                 {"coduser", CurrentUserID, "motivo", EstoqueText(params, "motivo"), "cod", cod});
  Concluir(inv, "inventario.cancelar", params);
  return Ok("Inventário cancelado", {{"cod", cod}});
}

}  // namespace velmar
