// Draft entry: "mdfe.criar" numbers, inserts and indexes a draft,
// "mdfe.duplicar" copies a manifest with its child lists into a new draft and
// indexes the copy, "mdfe.salvar" writes a draft's header. Creation and duplication take
// the same transaction lock per company and series before MAX + 1, so two
// drafts of one series never share a number.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/uNumeracao.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The highest number of one company and series plus 1. With no manifest yet MAX is NULL and
// COALESCE makes it 0, so a series starts at 1; with 41 as the highest the answer is 42. Two
// sessions reading it at once would both get 42, so ProcessCriar hands it to NextNumber together
// with a lock key.
const char* const kSqlProximoNumero =
    "SELECT COALESCE(MAX(ide_nmdf), 0) + 1"
    " FROM mdfe.mdfe"
    " WHERE idemp = :idemp AND ide_serie = :serie";

// A blank :dhemi is stored as NULL, because casting '' to timestamp would fail. ide_tpemis 1,
// status 'L' and cstat 0 are fixed here and not taken from the request. RETURNING id gives back
// the key that ProcessCriar needs for the index row.
const char* const kSqlInserirMDFe =
    "INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, ide_modal, ide_tpemit, ide_dhemi, ide_tpemis,"
    " ide_ufini, ide_uffim, rodo_rntrc, rodo_veictracao_placa, rodo_veictracao_renavam,"
    " rodo_veictracao_tara, rodo_veictracao_capkg, rodo_veictracao_tprod, rodo_veictracao_tpcar,"
    " rodo_veictracao_uf, crg_cmun, crg_xmun, prodpred_xprod, prodpred_tpcarga, prodpred_ncm,"
    " tot_vcarga, tot_qcarga, tot_cunid, infcpl, rodo_ciot, status, cstat)"
    " VALUES (:idemp, :serie, :numero, :modal, :tpemit, CAST(NULLIF(:dhemi, '') AS timestamp), 1,"
    " :ufini, :uffim, :rntrc, :placa, :renavam,"
    " :tara, :capkg, :tprod, :tpcar,"
    " :uf, :codmuncarrega, :nommuncarrega, :xprod, :tpcarga, :ncm,"
    " :vcarga, :qcarga, :cunid, :infcpl, :ciot, 'L', 0)"
    " RETURNING id";

// An empty emission moment is none (NULL): the next emission describes the
// moment it is sent.
const char* const kSqlAlterarMDFe =
    "UPDATE mdfe.mdfe"
    " SET ide_modal = :modal, ide_tpemit = :tpemit, ide_dhemi = CAST(NULLIF(:dhemi, '') AS timestamp),"
    " ide_ufini = :ufini, ide_uffim = :uffim, rodo_rntrc = :rntrc,"
    " rodo_veictracao_placa = :placa, rodo_veictracao_renavam = :renavam,"
    " rodo_veictracao_tara = :tara, rodo_veictracao_capkg = :capkg,"
    " rodo_veictracao_tprod = :tprod, rodo_veictracao_tpcar = :tpcar, rodo_veictracao_uf = :uf,"
    " prodpred_xprod = :xprod, prodpred_tpcarga = :tpcarga, prodpred_ncm = :ncm,"
    " tot_vcarga = :vcarga, tot_qcarga = :qcarga, tot_cunid = :cunid,"
    " infcpl = :infcpl, rodo_ciot = :ciot, crg_cmun = :codmuncarrega, crg_xmun = :nommuncarrega"
    " WHERE id = :id AND idemp = :idemp";

// What the index row of a draft shows: number, series and date, the route's
// UFs as its customer ("SP -> RJ", an empty one left out), the load's value
// and the document's environment (2 when it has none).
const char* const kSqlDadosIndiceMDFe =
    "SELECT COALESCE(ide_nmdf, 0) AS numero, COALESCE(ide_serie, 0) AS serie,"
    " COALESCE(CAST(ide_dhemi AS text), '') AS dhemi,"
    " concat_ws(' -> ', NULLIF(btrim(ide_ufini), ''), NULLIF(btrim(ide_uffim), '')) AS rota,"
    " COALESCE(tot_vcarga, 0) AS vcarga,"
    " CASE WHEN COALESCE(ide_tpamb, 0) = 0 THEN 2 ELSE ide_tpamb END AS ambiente"
    " FROM mdfe.mdfe"
    " WHERE id = :id AND idemp = :idemp";

// COALESCE gives a value for a row whose series is NULL, so a NULL result is left to mean that no
// row matches the id and company. ProcessDuplicar relies on that to recognise a missing manifest.
const char* const kSqlSerieDaOrigem =
    "SELECT COALESCE(ide_serie, 1)"
    " FROM mdfe.mdfe"
    " WHERE id = :id AND idemp = :idemp";

// Every header column but id, in table order; a duplicate copies each one
// unless it is listed in kRecomecados.
const char* const kColunasMDFe[] = {"idemp",
                                    "ide_cuf",
                                    "ide_tpamb",
                                    "ide_tpemit",
                                    "ide_modelo",
                                    "ide_serie",
                                    "ide_nmdf",
                                    "ide_cmdf",
                                    "ide_modal",
                                    "ide_dhemi",
                                    "ide_tpemis",
                                    "ide_ufini",
                                    "ide_uffim",
                                    "rodo_rntrc",
                                    "rodo_veictracao_cint",
                                    "rodo_veictracao_placa",
                                    "rodo_veictracao_renavam",
                                    "rodo_veictracao_tara",
                                    "rodo_veictracao_capkg",
                                    "rodo_veictracao_capm3",
                                    "rodo_veictracao_tprod",
                                    "rodo_veictracao_tpcar",
                                    "rodo_veictracao_uf",
                                    "tot_qcte",
                                    "tot_vcarga",
                                    "tot_cunid",
                                    "tot_qcarga",
                                    "infadic_infcpl",
                                    "desc_cmun",
                                    "desc_xmun",
                                    "crg_cmun",
                                    "crg_xmun",
                                    "infcpl",
                                    "infadfisco",
                                    "infpag_xnome",
                                    "infpag_cnpjcpf",
                                    "infpag_vcontrato",
                                    "infpag_indpag",
                                    "infpag_codbanco",
                                    "infpag_codagencia",
                                    "infpag_conta",
                                    "prodpred_tpcarga",
                                    "prodpred_xprod",
                                    "prodpred_cean",
                                    "prodpred_carrega_cep",
                                    "prodpred_descarrega_cep",
                                    "prodpred_ncm",
                                    "rodo_cpfcnpj",
                                    "rodo_ciot",
                                    "status",
                                    "cstat",
                                    "msnstat",
                                    "xmotivo",
                                    "recibo",
                                    "protocolo",
                                    "nprot",
                                    "chavemdfe",
                                    "chmdfe",
                                    "ide_dhemi_autorizado",
                                    "situacao"};

// What a copy starts afresh: a new number and date, no CIOT, a draft with
// no trace of the source's fiscal life.
const std::pair<const char*, const char*> kRecomecados[] = {
    {"ide_nmdf", "num.n"},
    {"ide_dhemi", "LOCALTIMESTAMP(0)"},
    {"rodo_ciot", "''"},
    {"status", "'L'"},
    {"cstat", "0"},
    {"msnstat", "''"},
    {"xmotivo", "''"},
    {"recibo", "''"},
    {"protocolo", "''"},
    {"chavemdfe", "''"},
    {"nprot", "''"},
    {"chmdfe", "''"},
    {"ide_dhemi_autorizado", "NULL"},
    {"situacao", "'RASCUNHO'"},
};

// One statement: the copy, its number (the highest of the source's series
// plus 1) and its child rows. The caller holds the numbering lock, taken in a
// statement of its own before this one.
std::string SqlDuplicarMDFe() {
  // cols and exprs grow in step, one entry per column, because INSERT ... SELECT matches the two
  // lists by position.
  std::string cols, exprs;
  for (const char* c : kColunasMDFe) {
    // A plain column is read from the source row: "infcpl" gives "s.infcpl".
    std::string expr = std::string("s.") + c;
    // A column listed in kRecomecados gets its fresh expression instead: ide_nmdf becomes num.n,
    // which the CROSS JOIN below brings in. The string_view makes == compare characters; two const
    // char* would compare addresses.
    for (const auto& [col, fresh] : kRecomecados)
      if (std::string_view(col) == c) expr = fresh;
    cols += (cols.empty() ? "" : ", ") + std::string(c);
    exprs += (exprs.empty() ? "" : ", ") + expr;
  }
  // src holds the source row, num the next number and novo the inserted copy with its new id. src
  // filters by company, so another company's id leaves it empty; novo and the child inserts are
  // then empty too, and the statement writes nothing and returns no row. num yields exactly one
  // row, as MAX without GROUP BY does, so the CROSS JOIN multiplies nothing.
  std::string sql =
      "WITH src AS (SELECT * FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp),"
      " num AS (SELECT COALESCE(MAX(m.ide_nmdf), 0) + 1 AS n FROM mdfe.mdfe m"
      " WHERE m.idemp = :idemp AND m.ide_serie = (SELECT COALESCE(ide_serie, 1) FROM src)),"
      " novo AS (INSERT INTO mdfe.mdfe (" +
      cols + ") SELECT " + exprs + " FROM src s CROSS JOIN num RETURNING *)";
  // Numbers the child steps f0, f1 and so on, since a name may occur only once in a WITH list.
  int n = 0;
  // Each child list becomes one more INSERT step of the same statement. PostgreSQL runs the
  // writing steps of a WITH to completion even when the main query does not read them, so the
  // final SELECT need not mention them.
  for (const TMDFeFamilia& f : MDFeFamilias()) {
    std::string fc, fx;
    // The same columns go into the target list and, with the x. prefix, into the SELECT. Each
    // brings its own leading comma because idmdfe and novo.id stand before them, so a family with
    // no copied columns still gives valid SQL.
    for (const char* c : f.Copiadas) {
      fc += std::string(", ") + c;
      fx += std::string(", x.") + c;
    }
    // The source's rows are picked by :id, the new ones hang on novo.id. Ordering by the old id
    // inserts the copies in the source's sequence.
    sql += fmt::format(
        ", f{} AS (INSERT INTO {} (idmdfe{}) SELECT novo.id{} FROM {} x CROSS JOIN novo WHERE x.idmdfe = :id"
        " ORDER BY x.id)",
        n++, f.Tabela, fc, fx, f.Tabela);
  }
  // Reads novo and not the table: the steps of one statement share a snapshot, in which mdfe.mdfe
  // does not show the new row yet.
  sql += " SELECT id, ide_nmdf AS numero FROM novo";
  return sql;
}

// Built once when the program starts; each duplication then binds only :id and :idemp.
const std::string kSqlDuplicarMDFe = SqlDuplicarMDFe();

// Creation and duplication must build the same key, or they would no longer exclude each other.
// Company 3 with series 1 gives "mdfe.numero.3.1"; the dots keep company 1, series 11 apart from
// company 11, series 1.
std::string LockNumeracao(int32_t empresa, int32_t serie) { return fmt::format("mdfe.numero.{}.{}", empresa, serie); }

// The header keys of "mdfe.criar" and "mdfe.salvar" as statement parameters;
// the two commands differ only in some defaults and in NULL for codes below 1.
TSqlParams LerCabecalho(const json::object& params, bool criar) {
  // An empty TSqlValue is written as NULL. A request without tprod thus stores 0 on creation and
  // NULL on a save.
  auto codigo = [&](const char* key) -> TSqlValue {
    const int32_t v = MDFeInteger(params, key, 0);
    if (!criar && v < 1) return TSqlValue();
    return v;
  };
  // A creation without dhemi gets the present moment; a save without it gets '', which the UPDATE
  // turns into NULL. A save replaces the whole header: a key left out of the request is
  // overwritten with its default, not kept.
  const std::string dhemiPadrao = criar ? FormatNow("yyyy-mm-ddThh:nn:ss") : std::string();
  // A flat list of name and value in turn, so each name needs exactly one value after it. The
  // names must match the placeholders of both kSqlInserirMDFe and kSqlAlterarMDFe; the callers
  // append the keys that only their own statement has.
  return {
      "modal",
      MDFeInteger(params, "modal", 1),
      "tpemit",
      MDFeInteger(params, "tpemit", 1),
      "dhemi",
      JStr(params, "dhemi", dhemiPadrao),
      "ufini",
      JStr(params, "ufini"),
      "uffim",
      JStr(params, "uffim"),
      "rntrc",
      JStr(params, "rntrc"),
      "placa",
      JStr(params, "placa"),
      "renavam",
      JStr(params, "renavam"),
      "tara",
      MDFeInteger(params, "tara", 0),
      "capkg",
      MDFeInteger(params, "capkg", 0),
      "tprod",
      codigo("tprod"),
      "tpcar",
      codigo("tpcar"),
      "uf",
      JStr(params, "uf"),
      "codmuncarrega",
      codigo("codmuncarrega"),
      "nommuncarrega",
      JStr(params, "nommuncarrega"),
      "xprod",
      JStr(params, "xprod"),
      "tpcarga",
      JStr(params, "tpcarga", criar ? "05" : ""),
      "ncm",
      JStr(params, "ncm"),
      "vcarga",
      MDFeNumber(params, "vcarga", 0),
      "qcarga",
      MDFeNumber(params, "qcarga", 0),
      "cunid",
      MDFeInteger(params, "cunid", 1),
      "infcpl",
      JStr(params, "infcpl"),
      "ciot",
      JStr(params, "ciot"),
  };
}

}  // namespace

// Takes its data from the stored row and not from the request, so creation and duplication share
// one path. It must run after their INSERT and inside the same transaction: it would not find the
// uncommitted row otherwise, and the manifest and its index entry are committed together.
void TCommandMDFe::IndexarMDFe(int64_t id) {
  const json::array rows = ExecuteQuery(kSqlDadosIndiceMDFe, {"id", id, "idemp", CurrentCompanyID});
  // No row of this company under the id means nothing to index, and the caller is not told.
  if (rows.empty()) return;
  const json::object& r = rows.front().as_object();
  TFiscalDocParams p;
  p.Empresa = CurrentCompanyID;
  p.Tipo = TD_MDFE;
  p.Modelo = 58;
  p.IdDocumento = id;
  p.Numero = static_cast<int32_t>(JInt(r, "numero", 0));
  p.Serie = static_cast<int32_t>(JInt(r, "serie", 0));
  p.DataEmissao = JStr(r, "dhemi");
  p.NomeCliente = JStr(r, "rota");
  p.ValorTotal = JFloat(r, "vcarga", 0);
  // Both callers index a row they have just made, so the two states are fixed here and not read
  // from the table.
  p.StatusFiscal = SF_RASCUNHO;
  p.StatusOperacional = SO_PENDENTE;
  p.Ambiente = static_cast<int16_t>(JInt(r, "ambiente", 2));
  p.Origem = TFiscalOrigem::foERP;
  TFiscalDocumentoIndex(*this).Inserir(p);
}

TServerResponsePtr TCommandMDFe::ProcessCriar(const json::object& params) {
  return RunRascunho("criar", "mdfe.criar: ", [&]() -> TServerResponsePtr {
    const int32_t serie = ParamInt(params, "serie", 1);
    // The header is read before the transaction opens, so this work does not lengthen the time the
    // numbering lock is held.
    TSqlParams p = LerCabecalho(params, true);

    TTransactionScope scope(*this);
    // The lock key and the query's parameters must name the same company and series. The lock has
    // to last until the INSERT is committed, hence one transaction around both: if it ended
    // earlier, a second creation would read the same MAX.
    const int32_t numero = NextNumber(*this, LockNumeracao(CurrentCompanyID, serie), kSqlProximoNumero,
                                      {"idemp", CurrentCompanyID, "serie", serie});
    p.insert(p.end(), {"idemp", CurrentCompanyID, "serie", serie, "numero", numero});
    const int64_t id = ExecuteScalar(kSqlInserirMDFe, p).AsInt64();
    IndexarMDFe(id);
    scope.Commit();

    // Comes after Commit, so the audit entry is written only for a draft that was really stored.
    LogAudit("mdfe.criar", params);
    json::object data;
    data["id"] = id;
    data["numero"] = numero;
    return Ok("", std::move(data));
  });
}

// The order is fixed: read the source's series, lock it, copy, index. The series has to be known
// first because it is part of the lock key.
TServerResponsePtr TCommandMDFe::ProcessDuplicar(const json::object& params) {
  return RunRascunho("duplicar", "mdfe.duplicar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id < 1) return Falha("duplicar", "mdfe.duplicar: ", "Informe o MDF-e que será duplicado.");

    TTransactionScope scope(*this);
    const TSqlValue serie = ExecuteScalar(kSqlSerieDaOrigem, {"id", id, "idemp", CurrentCompanyID});
    if (serie.IsNull()) return Falha("duplicar", "mdfe.duplicar: ", "MDF-e não encontrado nesta empresa.");
    // Its own statement: the copy's snapshot must begin after the lock.
    LockKey(LockNumeracao(CurrentCompanyID, serie.AsInt(1)));
    json::array rows = ExecuteQuery(kSqlDuplicarMDFe, {"id", id, "idemp", CurrentCompanyID});
    // The series query found the source a moment ago; no row here means it has gone since, and the
    // answer is the same as for an unknown id.
    if (rows.empty()) return Falha("duplicar", "mdfe.duplicar: ", "MDF-e não encontrado nesta empresa.");
    IndexarMDFe(JInt(rows.front().as_object(), "id"));
    scope.Commit();

    LogAudit("mdfe.duplicar", params);
    const json::object& r = rows.front().as_object();
    json::object data;
    data["id"] = JInt(r, "id");
    data["numero"] = JInt(r, "numero");
    return Ok("MDF-e duplicado como rascunho.", std::move(data));
  });
}

// Reads the header from the request, then checks the manifest's state and writes within one
// transaction. Series and number are not in the UPDATE, so a save cannot renumber a draft.
TServerResponsePtr TCommandMDFe::ProcessSalvar(const json::object& params) {
  return RunRascunho("salvar", "mdfe.salvar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id == 0) return Falha("salvar", "mdfe.salvar: ", "\"id\" obrigatório");
    TSqlParams p = LerCabecalho(params, false);

    TTransactionScope scope(*this);
    // An authorised, cancelled or closed manifest is what the tax authority
    // holds: its header no longer changes here.
    json::array rows = ExecuteQuery(kSqlMDFeTravarSituacao, {"id", id, "idemp", CurrentCompanyID});
    // An unknown id or another company's manifest: nothing to change.
    if (rows.empty()) return Falha("salvar", "mdfe.salvar: ", "MDF-e não encontrado");
    const std::string situacao = JStr(rows.front().as_object(), "situacao");
    if (MDFeFechado(situacao)) return Falha("salvar", "mdfe.salvar: ", MDFeSomenteRascunho(situacao));
    // These two feed the WHERE clause, so the write itself is bound to the company again and does
    // not lean on the earlier query alone.
    p.insert(p.end(), {"id", id, "idemp", CurrentCompanyID});
    ExecuteCommand(kSqlAlterarMDFe, p);
    scope.Commit();

    LogAudit("mdfe.salvar", params);
    json::object data;
    data["id"] = id;
    return Ok("", std::move(data));
  });
}

}  // namespace velmar
