// Items (nfe.nfeprod) and instalments (nfe.nfeduplicatas) of an NF-e or
// NFC-e draft. The client computes every value; these actions store what
// they are given. A row is reached only through a header of the session's
// company, and nothing is added, changed or deleted under a header that is
// authorised or cancelled, nor while a transmission has the NF-e at the
// authority (AlterarNFe); a signed NF-e whose items or instalments change
// loses its signature.
#include "SQLDBComandos/Fiscal/uCommandNFe.h"

#include "SQLDBComandos/Fiscal/uFiscalReaders.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The header condition every item and instalment change carries.
#define NFE_CABECALHO_EDITAVEL(idCol) \
  " EXISTS (SELECT 1 FROM nfe.nfe n"  \
  " WHERE n.id = " idCol              \
  " AND n.idemp = :idemp"             \
  " AND COALESCE(n.situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada'))"

// The join with the header carries the company check, so another company's NF-e lists no rows
// instead of failing. The order by id is also the order in which the INI numbers the items.
const char* const kSqlListarItens =
    "SELECT p.id, p.idnfe, p.idprod, p.nomeprd, p.codbarras, p.ncm, p.cst, p.cstipi, p.cstpis, p.cstcofins,"
    " p.cfop, p.und, p.qtda, p.vunit, p.vtot, p.vdsc,"
    " COALESCE(p.vicms, 0) AS vicms, COALESCE(p.vipi, 0) AS vipi, COALESCE(p.aliqicms, 0) AS aliqicms,"
    " COALESCE(p.aliqipi, 0) AS aliqipi, COALESCE(p.vpis, 0) AS vpis, COALESCE(p.vcofins, 0) AS vcofins,"
    " COALESCE(p.bsicmsst, 0) AS bsicmsst, COALESCE(p.vicmsst, 0) AS vicmsst, COALESCE(p.orig, 0) AS orig,"
    " p.xped, p.nitemped"
    " FROM nfe.nfeprod p"
    " JOIN nfe.nfe n ON n.id = p.idnfe AND n.idemp = :idemp"
    " WHERE p.idnfe = :idnfe"
    " ORDER BY p.id";

// vtotb is quantity times unit price, unrounded, in numeric.
const char* const kSqlInserirItem =
    "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop,"
    " und, qtda, vunit, vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst,"
    " orig, xped, nitemped)"
    " SELECT :idnfe, NULLIF(:idprod, 0), :nomeprd, :codbarras, :ncm, :cst, :cstipi, :cstpis, :cstcofins, :cfop,"
    " :und, CAST(:qtda AS numeric), CAST(:vunit AS numeric), CAST(:vtot AS numeric),"
    " CAST(:qtda AS numeric) * CAST(:vunit AS numeric), CAST(:vdsc AS numeric), CAST(:aliqicms AS numeric),"
    " CAST(:aliqipi AS numeric), CAST(:vicms AS numeric), CAST(:vipi AS numeric), CAST(:vpis AS numeric),"
    " CAST(:vcofins AS numeric), CAST(:bsicmsst AS numeric), CAST(:vicmsst AS numeric), :orig, :xped, :nitemped"
    " WHERE" NFE_CABECALHO_EDITAVEL(":idnfe") " RETURNING id";

// A product id of 0 or less keeps the present product; every other column takes the value given,
// so a caller must send the whole item and not just what changed. idnfe is not among the columns:
// an item cannot move to another NF-e. vtotb is worked out again here, as 1.5 x 3.333 = 4.9995,
// while vtot stays as the client sent it.
const char* const kSqlAtualizarItem =
    "UPDATE nfe.nfeprod p"
    " SET idprod = CASE WHEN :idprod > 0 THEN :idprod ELSE p.idprod END,"
    " nomeprd = :nomeprd, codbarras = :codbarras, ncm = :ncm, cst = :cst, cstipi = :cstipi,"
    " cstpis = :cstpis, cstcofins = :cstcofins, cfop = :cfop, und = :und, qtda = CAST(:qtda AS numeric),"
    " vunit = CAST(:vunit AS numeric), vtot = CAST(:vtot AS numeric),"
    " vtotb = CAST(:qtda AS numeric) * CAST(:vunit AS numeric), vdsc = CAST(:vdsc AS numeric),"
    " aliqicms = CAST(:aliqicms AS numeric), aliqipi = CAST(:aliqipi AS numeric),"
    " vicms = CAST(:vicms AS numeric), vipi = CAST(:vipi AS numeric), vpis = CAST(:vpis AS numeric),"
    " vcofins = CAST(:vcofins AS numeric), bsicmsst = CAST(:bsicmsst AS numeric),"
    " vicmsst = CAST(:vicmsst AS numeric), orig = :orig, xped = :xped, nitemped = :nitemped"
    " WHERE p.id = :id AND" NFE_CABECALHO_EDITAVEL("p.idnfe");

// No row deleted can mean an unknown id, another company's item or a closed NF-e; the statement
// does not say which, and ItemForaDeAlcance finds out afterwards.
const char* const kSqlExcluirItem =
    "DELETE FROM nfe.nfeprod p"
    " WHERE p.id = :id AND" NFE_CABECALHO_EDITAVEL("p.idnfe");

// The document type comes by a left join, so an instalment without one is still listed, with an
// empty name. Those without a due date come last, as PostgreSQL sorts nulls after values.
const char* const kSqlListarDuplicatas =
    "SELECT d.id, d.idnfe, d.idtipdoc, d.vlrprc, TO_CHAR(d.dtavnc, 'YYYY-MM-DD') AS dtavnc,"
    " COALESCE(t.nome, '') AS nometipdoc"
    " FROM nfe.nfeduplicatas d"
    " JOIN nfe.nfe n ON n.id = d.idnfe AND n.idemp = :idemp"
    " LEFT JOIN financeiro.tb003 t ON t.id = d.idtipdoc"
    " WHERE d.idnfe = :idnfe"
    " ORDER BY d.dtavnc, d.id";

// Being an INSERT from a SELECT, it adds no row and raises no error when the header is closed or
// not the company's; the empty RETURNING is the signal. A type of 0 and an empty date become NULL,
// and the NULLIF must come before the cast because PostgreSQL refuses to cast '' to date.
const char* const kSqlInserirDuplicata =
    "INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)"
    " SELECT :idnfe, NULLIF(:idtipdoc, 0), CAST(NULLIF(:dtavnc, '') AS date), CAST(:vlrprc AS numeric)"
    " WHERE" NFE_CABECALHO_EDITAVEL(":idnfe") " RETURNING id";

const char* const kSqlExcluirDuplicata =
    "DELETE FROM nfe.nfeduplicatas d"
    " WHERE d.id = :id AND" NFE_CABECALHO_EDITAVEL("d.idnfe");

#undef NFE_CABECALHO_EDITAVEL

// The instalment when it belongs to an NF-e of the company, whatever the NF-e's situation.
const char* const kSqlDuplicataDaEmpresa =
    "SELECT d.id"
    " FROM nfe.nfeduplicatas d"
    " JOIN nfe.nfe n ON n.id = d.idnfe AND n.idemp = :idemp"
    " WHERE d.id = :id";

// The item when it belongs to an NF-e of the company, whatever the NF-e's situation.
const char* const kSqlItemDaEmpresa =
    "SELECT p.id"
    " FROM nfe.nfeprod p"
    " JOIN nfe.nfe n ON n.id = p.idnfe AND n.idemp = :idemp"
    " WHERE p.id = :id";

// The NF-e an item or an instalment belongs to, when it is one of the company's.
const char* const kSqlNFeDoItem =
    "SELECT p.idnfe"
    " FROM nfe.nfeprod p"
    " JOIN nfe.nfe n ON n.id = p.idnfe AND n.idemp = :idemp"
    " WHERE p.id = :id";

const char* const kSqlNFeDaDuplicata =
    "SELECT d.idnfe"
    " FROM nfe.nfeduplicatas d"
    " JOIN nfe.nfe n ON n.id = d.idnfe AND n.idemp = :idemp"
    " WHERE d.id = :id";

// A transmission's claim on the NF-e: live while its call may still run.
const char* const kSqlVezDaNFe =
    "SELECT desde > now() - CAST(:validade AS integer) * interval '1 second' AS viva"
    " FROM nfe.transmissao_vez"
    " WHERE idemp = :idemp AND idnfe = :id";

// The signature goes with a change: the NF-e is signed again before it is
// sent. The row is written also when it is not signed: a signing under way
// then finds it changed (its row's version) and stores nothing.
const char* const kSqlDesfazerAssinatura =
    "UPDATE nfe.nfe"
    " SET xml_assinado = CASE WHEN situacao = 'Assinada' THEN NULL ELSE xml_assinado END,"
    " situacao = CASE WHEN situacao = 'Assinada' THEN 'Em Digitação' ELSE situacao END"
    " WHERE id = :id AND idemp = :idemp";

// For a claim still within its validity: the call may be running, and waiting is enough. The
// message after it is for a claim that outlived its validity, where the user has to ask for the
// status.
const char* const kMsgNFeNaSefaz = "NF-e em transmissão na SEFAZ: não pode ser alterada até o resultado ser registrado";
const char* const kMsgNFeSemResultado =
    "NF-e transmitida à SEFAZ sem resultado registrado: não pode ser alterada antes de a situação ser consultada "
    "(nfe.atualizar_status)";

const char* const kMsgNFeDenegadaInalteravel = "NF-e denegada pela SEFAZ não pode ser alterada";

// A null situation reads as 'Em Digitação', the same rule as in the header condition above, so
// both see a draft in the same way.
const char* const kSqlSituacaoCabecalho =
    "SELECT COALESCE(situacao, 'Em Digitação') AS situacao"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// The item members insert and update share; vtotb is computed from qtda and vunit.
const TNFeCampo kCamposItem[] = {
    {"idprod", TNFeCampo::Inteiro},     {"nomeprd", TNFeCampo::Texto},   {"codbarras", TNFeCampo::Texto},
    {"ncm", TNFeCampo::Texto},          {"cst", TNFeCampo::Inteiro},     {"cstipi", TNFeCampo::Texto},
    {"cstpis", TNFeCampo::Texto},       {"cstcofins", TNFeCampo::Texto}, {"cfop", TNFeCampo::Inteiro},
    {"und", TNFeCampo::Texto, 0, "UN"}, {"qtda", TNFeCampo::Decimal, 1}, {"vunit", TNFeCampo::Decimal},
    {"vtot", TNFeCampo::Decimal},       {"vdsc", TNFeCampo::Decimal},    {"aliqicms", TNFeCampo::Decimal},
    {"aliqipi", TNFeCampo::Decimal},    {"vicms", TNFeCampo::Decimal},   {"vipi", TNFeCampo::Decimal},
    {"vpis", TNFeCampo::Decimal},       {"vcofins", TNFeCampo::Decimal}, {"bsicmsst", TNFeCampo::Decimal},
    {"vicmsst", TNFeCampo::Decimal},    {"orig", TNFeCampo::Inteiro},    {"xped", TNFeCampo::Texto},
    {"nitemped", TNFeCampo::Texto},
};

// Why an item change reached no row: the item is not one of the company's
// NF-e, or its NF-e may no longer change.
TServerResponsePtr ItemForaDeAlcance(TCommandBase& cmd, int64_t itemId, int32_t company) {
  // Works by elimination. The change asked for the item, the company and an open header; this
  // query drops the last condition. If it finds the item, the situation of the header is what
  // stopped the change.
  if (cmd.RunQuery(kSqlItemDaEmpresa, {"id", itemId, "idemp", company}).empty()) return Refusal("Item não encontrado");
  return Refusal("NF-e autorizada ou cancelada não pode ser alterada");
}

}  // namespace

// For use after a guarded insert that added no row. As with the items, a header that is found
// leaves its situation as the reason, so the value read is not looked at.
TServerResponsePtr TCommandNFe::CabecalhoForaDeAlcance(int64_t nfeId) {
  json::array rows = ExecuteQuery(kSqlSituacaoCabecalho, {"id", nfeId, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("NF-e não encontrada");
  return Refusal("NF-e autorizada ou cancelada não pode ser alterada");
}

// A null result means the change may go on. The key is made of company and NF-e,
// "nfe.transmitir.2.15" for NF-e 15 of company 2, and its text has to stay equal wherever the same
// lock is taken, or the two sides would no longer wait for each other.
TServerResponsePtr RecusaNFeEmTransmissao(TCommandBase& cmd, int64_t nfeId, int32_t idemp) {
  cmd.LockKey(fmt::format("nfe.transmitir.{}.{}", idemp, nfeId));
  // Read after the lock: read before it, a claim registered in between would go unseen and the
  // NF-e would change while being transmitted.
  json::array vez = cmd.RunQuery(kSqlVezDaNFe, {"idemp", idemp, "id", nfeId, "validade", ValidadeVezTransmissaoNFe()});
  if (vez.empty()) return nullptr;
  // An old claim still refuses; time changes the message, not the answer. With a validity of 120
  // seconds, a claim made 60 seconds ago is live and one made 300 seconds ago is not, yet both
  // stop the change, because the authority may have accepted the NF-e as it was.
  return Refusal(JBool(vez.front().as_object(), "viva", false) ? kMsgNFeNaSefaz : kMsgNFeSemResultado);
}

// The frame for every item and instalment change: `alterar` does the writing and answers, and the
// checks before it and the loss of the signature after it share its transaction. `alterar` must
// use this same command, or its writes would fall outside the transaction and the lock.
TServerResponsePtr TCommandNFe::AlterarNFe(int64_t nfeId, bool assinatura,
                                           const std::function<TServerResponsePtr()>& alterar) {
  TTransactionScope scope(*this);
  if (TServerResponsePtr recusa = RecusaNFeEmTransmissao(*this, nfeId, CurrentCompanyID)) return recusa;
  // A denied NF-e is the authority's for good, under the lock a denial is recorded under.
  json::array situacao = ExecuteQuery(kSqlSituacaoCabecalho, {"id", nfeId, "idemp", CurrentCompanyID});
  // Needed because the header condition in the SQL bars 'Autorizada' and 'Cancelada' but not
  // 'Denegada'. A header that is not found passes here, and the statement inside `alterar` then
  // reaches no row and gives the reason.
  if (!situacao.empty() && JStr(situacao.front().as_object(), "situacao") == "Denegada")
    return Refusal(kMsgNFeDenegadaInalteravel);
  TServerResponsePtr reply = alterar();
  // A refusal from `alterar` goes back to the client as it is, before the signature is touched and
  // without a commit.
  if (!reply || reply->Status != TRequestStatus::rsSuccess) return reply;
  // Comes after the change, so a refused one leaves the signature in place, and before the commit,
  // so no one sees changed items under the old signature.
  if (assinatura) ExecuteCommand(kSqlDesfazerAssinatura, {"id", nfeId, "idemp", CurrentCompanyID});
  scope.Commit();
  return reply;
}

// `sql` has to take :id and :idemp and select idnfe. 0 stands for a row that does not exist or
// belongs to another company; the callers treat both as not found and so do not reveal that the
// row exists elsewhere.
int64_t TCommandNFe::NFeDaLinha(const char* sql, int64_t id) {
  json::array rows = ExecuteQuery(sql, {"id", id, "idemp", CurrentCompanyID});
  return rows.empty() ? 0 : JInt(rows.front().as_object(), "idnfe", 0);
}

// ---------------------------------------------------------------- items

TServerResponsePtr TCommandNFe::ProcessItensListar(const json::object& params) {
  return RunAction("nfe.itens_listar", "Erro ao listar itens: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = ParamInt(params, "nfe_id");
    if (nfeId < 1) return Refusal("nfe_id obrigatório");
    // A plain read, with no lock and no transaction scope, so the list stays available while the
    // NF-e is in transmission. An NF-e of another company gives a successful reply with 0 items.
    TRowListPtr rows = ExecuteRows(kSqlListarItens, {"idemp", CurrentCompanyID, "idnfe", nfeId});
    // The count goes into the message before the rows are moved into the reply; after the move
    // `rows` can no longer be used.
    auto reply = Ok(CountText("%d item(s)", static_cast<int64_t>(rows->Count())));
    reply->AddWireMember("itens", std::move(rows));
    return reply;
  });
}

TServerResponsePtr TCommandNFe::ProcessItemInserir(const json::object& params) {
  return RunAction("nfe.item_inserir", "Erro ao inserir item: ", [&]() -> TServerResponsePtr {
    const int32_t idnfe = SafeInt(params, "idnfe", 0);
    // An item can be added only to a header already stored. When idnfe came as text, the message
    // quotes it, which shows the client what it really sent.
    if (idnfe < 1) {
      const json::value* v = params.if_contains("idnfe");
      const std::string recebido = v && v->is_string() ? std::string(v->get_string()) : "<ausente>";
      return Refusal("Salve o cabeçalho da NF-e antes de adicionar itens (idnfe recebido: \"" + recebido + "\")");
    }
    TSqlParams args{"idnfe", idnfe, "idemp", CurrentCompanyID};
    // Adds one argument per entry of kCamposItem, and its names are the placeholders of both the
    // insert and the update. A new item column therefore needs an entry there and a place in both
    // statements.
    LerCamposNFe(params, kCamposItem, args);
    // The arguments are ready before the transaction opens, so the lock is not held while the
    // request is read. The lambda runs inside this call, which is why it can capture them by
    // reference.
    return AlterarNFe(idnfe, true, [&]() -> TServerResponsePtr {
      json::array rows = ExecuteQuery(kSqlInserirItem, args);
      // The insert is guarded by its own WHERE, so the header is not queried beforehand; it is
      // looked up only when no id comes back, to find the right message.
      if (rows.empty()) return CabecalhoForaDeAlcance(idnfe);
      json::object data;
      JAdd(data, "id", rows.front().as_object().at("id"));
      LogAudit("nfe.item_inserir", params);
      return Ok("Item adicionado", std::move(data));
    });
  });
}

TServerResponsePtr TCommandNFe::ProcessItemAtualizar(const json::object& params) {
  return RunAction("nfe.item_atualizar", "Erro ao atualizar item: ", [&]() -> TServerResponsePtr {
    const int32_t itemId = ParamInt(params, "item_id");
    if (itemId < 1) return Refusal("item_id obrigatório");
    TSqlParams args{"id", itemId, "idemp", CurrentCompanyID};
    LerCamposNFe(params, kCamposItem, args);
    // The request names just the item, but the lock and the signature belong to the NF-e, so its
    // id is found first. This read is outside the lock: if the item is deleted meanwhile, the
    // update reaches no row and the refusal comes from ItemForaDeAlcance.
    const int64_t nfeId = NFeDaLinha(kSqlNFeDoItem, itemId);
    if (nfeId == 0) return Refusal("Item não encontrado");
    return AlterarNFe(nfeId, true, [&]() -> TServerResponsePtr {
      if (ExecuteCommand(kSqlAtualizarItem, args) == 0) return ItemForaDeAlcance(*this, itemId, CurrentCompanyID);
      // Written once the row has changed, so refused attempts leave no entry here. The log
      // receives the request as it came, not the values read from it.
      LogAudit("nfe.item_atualizar", params);
      return Ok("Item atualizado");
    });
  });
}

TServerResponsePtr TCommandNFe::ProcessItemExcluir(const json::object& params) {
  return RunAction("nfe.item_excluir", "Erro ao excluir item: ", [&]() -> TServerResponsePtr {
    const int32_t itemId = ParamInt(params, "item_id");
    if (itemId < 1) return Refusal("item_id obrigatório");
    // As in the update, this gives the NF-e to lock and tells early that the item is unknown. A
    // closed NF-e is not noticed at this point; that is left to the condition in the delete.
    const int64_t nfeId = NFeDaLinha(kSqlNFeDoItem, itemId);
    if (nfeId == 0) return Refusal("Item não encontrado");
    return AlterarNFe(nfeId, true, [&]() -> TServerResponsePtr {
      // The number of rows deleted is the test: ids are unique, so it is 1 or 0, and 0 is
      // explained while the lock is still held.
      if (ExecuteCommand(kSqlExcluirItem, {"id", itemId, "idemp", CurrentCompanyID}) == 0)
        return ItemForaDeAlcance(*this, itemId, CurrentCompanyID);
      LogAudit("nfe.item_excluir", params);
      return Ok("Item excluído");
    });
  });
}

// ---------------------------------------------------------------- instalments

TServerResponsePtr TCommandNFe::ProcessDuplicatasListar(const json::object& params) {
  return RunAction("nfe.duplicatas_listar", "Erro ao listar duplicatas: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = ParamInt(params, "nfe_id");
    if (nfeId < 1) return Refusal("nfe_id obrigatório");
    // Follows the item list: no lock, and an NF-e of another company answers with 0 instalments
    // and not with a refusal.
    TRowListPtr rows = ExecuteRows(kSqlListarDuplicatas, {"idemp", CurrentCompanyID, "idnfe", nfeId});
    auto reply = Ok(CountText("%d duplicata(s)", static_cast<int64_t>(rows->Count())));
    reply->AddWireMember("duplicatas", std::move(rows));
    return reply;
  });
}

TServerResponsePtr TCommandNFe::ProcessDuplicataInserir(const json::object& params) {
  return RunAction("nfe.duplicata_inserir", "Erro ao inserir duplicata: ", [&]() -> TServerResponsePtr {
    // The id is not tested on its own. One that matches no header of the company passes through
    // AlterarNFe, the insert adds nothing, and CabecalhoForaDeAlcance answers that the NF-e was
    // not found.
    const int32_t nfeId = ParamInt(params, "nfe_id");
    return AlterarNFe(nfeId, true, [&]() -> TServerResponsePtr {
      // clang-format off
      json::array rows = ExecuteQuery(kSqlInserirDuplicata, {"idnfe", nfeId, "idtipdoc", ParamInt(params, "idtipdoc"),
                                                             "dtavnc", JStr(params, "dtavnc"), "vlrprc",
                                                             JFloat(params, "vlrprc", 0), "idemp", CurrentCompanyID});
      // clang-format on
      if (rows.empty()) return CabecalhoForaDeAlcance(nfeId);
      json::object data;
      // The id comes from RETURNING in the same statement, so the client can delete this
      // instalment later without listing them again.
      JAdd(data, "id", rows.front().as_object().at("id"));
      LogAudit("nfe.duplicata_inserir", params);
      return Ok("Duplicata inserida", std::move(data));
    });
  });
}

TServerResponsePtr TCommandNFe::ProcessDuplicataExcluir(const json::object& params) {
  return RunAction("nfe.duplicata_excluir", "Erro ao excluir duplicata: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    // An id that matches nothing gives 0 here and is refused on the next line, so no separate test
    // of the parameter is made.
    const int64_t nfeId = NFeDaLinha(kSqlNFeDaDuplicata, id);
    if (nfeId == 0) return Refusal("Duplicata não encontrada");
    return AlterarNFe(nfeId, true, [&]() -> TServerResponsePtr {
      // The same elimination as in ItemForaDeAlcance, done in place for instalments: a row found
      // without regard to the situation means that the NF-e is closed, and none means that it is
      // gone, for example deleted by another session after the lookup above.
      if (ExecuteCommand(kSqlExcluirDuplicata, {"id", id, "idemp", CurrentCompanyID}) == 0) {
        if (ExecuteQuery(kSqlDuplicataDaEmpresa, {"id", id, "idemp", CurrentCompanyID}).empty())
          return Refusal("Duplicata não encontrada");
        return Refusal("NF-e autorizada ou cancelada não pode ser alterada");
      }
      LogAudit("nfe.duplicata_excluir", params);
      return Ok("Duplicata excluída");
    });
  });
}

}  // namespace velmar
