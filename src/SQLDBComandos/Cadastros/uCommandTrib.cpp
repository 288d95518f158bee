/*
 * Sets up the register of tax rules: Build joins the SQL texts, a long field list, a delete guard
 * and the messages in one descriptor for the TCommandRegister base. Optional codes travel as 0 or
 * an empty text but are stored as NULL, and the read statement turns them back. A rule that
 * products still use is protected by a count that belongs to the delete. List, search, change and
 * delete are limited to one company.
 */
#include "SQLDBComandos/Cadastros/uCommandTrib.h"

namespace velmar {

namespace {

// Has the same company filter as the list, so the total and the listed rows speak of the same set.
const char* const kSqlContarTributacoes =
    "SELECT COUNT(*)"
    " FROM tributacao.trib"
    " WHERE codemp = :codemp";
// Rows of the list and the search: the rule with the name of its CFOP.
const char* const kSqlListarTributacoes =
    "SELECT t.id, t.nome, t.regime, t.natop,"
    "   COALESCE(t.cfop, 0) AS cfop,"
    "   COALESCE((SELECT nome FROM tributacao.cfop WHERE codop = NULLIF(t.cfop, 0)), '') AS cfop_nome"
    " FROM tributacao.trib t"
    " WHERE t.codemp = :codemp"
    " ORDER BY ";
// Same columns as the list, narrowed by name, with a fixed order and at most 100 rows. The CFOP
// name comes from a subquery instead of a join, so a rule without a CFOP still appears, with cfop
// 0 and an empty name.
const char* const kSqlBuscarTributacoes =
    "SELECT t.id, t.nome, t.regime, t.natop,"
    "   COALESCE(t.cfop, 0) AS cfop,"
    "   COALESCE((SELECT nome FROM tributacao.cfop WHERE codop = NULLIF(t.cfop, 0)), '') AS cfop_nome"
    " FROM tributacao.trib t"
    " WHERE t.codemp = :codemp"
    "   AND UPPER(t.nome) LIKE UPPER(:termo)"
    " ORDER BY t.nome"
    " LIMIT 100";
// One rule by its key alone, whatever its company; "tipo" and
// "aliq_icms_cte" are always answered 0.
const char* const kSqlObterTributacao =
    "SELECT t.id,"
    " t.nome,"
    " t.regime,"
    " 0 AS tipo,"
    " t.natop,"
    " COALESCE(t.cfopaut, FALSE) AS cfopaut,"
    " COALESCE(t.cfop, 0) AS cfop,"
    " COALESCE(t.orig, 0) AS orig,"
    " COALESCE(t.tribicms, '') AS tribicms,"
    " COALESCE(t.tipicms, 0) AS tipicms,"
    " COALESCE(t.icms, 0) AS icms,"
    " COALESCE(t.subicms, 0) AS subicms,"
    " COALESCE(t.bcicms, 0) AS bcicms,"
    " COALESCE(t.cstipi, '') AS cstipi,"
    " COALESCE(t.ipi, 0) AS ipi,"
    " COALESCE(t.cstpis, '') AS cstpis,"
    " COALESCE(t.pis, 0) AS pis,"
    " COALESCE(t.cstcofins, '') AS cstcofins,"
    " COALESCE(t.cofins, 0) AS cofins,"
    " COALESCE(t.iss, 0) AS iss,"
    " COALESCE(t.cfop_f, 0) AS cfop_f,"
    " COALESCE(t.cfop_st, 0) AS cfop_st,"
    " COALESCE(t.tribicms_st, '') AS tribicms_st,"
    " COALESCE(t.tribicms_fs, '') AS tribicms_fs,"
    " COALESCE(t.aliqcupom, '') AS aliqcupom,"
    " COALESCE(t.vl_fethab, 0) AS vl_fethab,"
    " COALESCE(t.vl_iago, 0) AS vl_iago,"
    " 0 AS aliq_icms_cte,"
    " COALESCE((SELECT nome FROM tributacao.cfop WHERE codop = NULLIF(t.cfop,0)), '') AS cfop_nome,"
    " COALESCE((SELECT nome FROM tributacao.cfop WHERE codop = NULLIF(t.cfop_f,0)), '') AS cfop_f_nome,"
    " COALESCE((SELECT nome FROM tributacao.cfop WHERE codop = NULLIF(t.cfop_st,0)), '') AS cfop_st_nome,"
    " COALESCE((SELECT nome FROM tributacao.tribicms WHERE codtrib = NULLIF(t.tribicms,'')), '') AS tribicms_nome,"
    " COALESCE((SELECT nome FROM tributacao.tribicms WHERE codtrib = NULLIF(t.tribicms_st,'')), '') AS tribicms_st_nome,"
    " COALESCE((SELECT nome FROM tributacao.tribicms WHERE codtrib = NULLIF(t.tribicms_fs,'')), '') AS tribicms_fs_nome,"
    " COALESCE((SELECT c.codigo || ' - ' || c.nome FROM tributacao.cst c WHERE c.id = t.orig), '') AS orig_nome,"
    " COALESCE((SELECT nome FROM tributacao.cstipi WHERE id = NULLIF(t.cstipi,'')), '') AS cstipi_nome"
    " FROM tributacao.trib t"
    " WHERE t.id = :id";
// NULLIF stores "not chosen" as NULL: a cfop sent as 0 becomes NULL, and kSqlObterTributacao reads
// it back as 0 with an empty cfop_nome. A cfop of 5102 is stored as it is. The orig column has no
// NULLIF, so 0 is kept there as a real value. Of the placeholders, codemp and coduser are not in
// the Fields list and must be supplied apart from it.
const char* const kSqlInserirTributacao =
    "INSERT INTO tributacao.trib (codemp, nome, regime, natop, tipo, cfopaut, cfop, cfop_f,"
    " cfop_st, orig, tribicms, tribicms_st, tribicms_fs, tipicms, icms, subicms, bcicms,"
    " cstipi, ipi, cstpis, pis, cstcofins, cofins, iss, aliqcupom, vl_fethab, vl_iago,"
    " aliq_icms_cte, dtacd, coduser)"
    " VALUES (:codemp, :nome, :regime, :natop, :tipo, :cfopaut, NULLIF(:cfop,0),"
    " NULLIF(:cfop_f,0), NULLIF(:cfop_st,0), :orig, NULLIF(:tribicms,''),"
    " NULLIF(:tribicms_st,''), NULLIF(:tribicms_fs,''), :tipicms, :icms, :subicms, :bcicms,"
    " NULLIF(:cstipi,''), :ipi, NULLIF(:cstpis,''), :pis, NULLIF(:cstcofins,''), :cofins,"
    " :iss, NULLIF(:aliqcupom,''), :vl_fethab, :vl_iago, :aliq_icms_cte, NOW(), :coduser)"
    " RETURNING id";
// Repeats the NULLIF rules of the insert, so clearing a code on change gives the same stored value
// as never choosing it. The creation time dtacd is left alone, while coduser is replaced with that
// of the change. A rule of another company matches no row.
const char* const kSqlAlterarTributacao =
    "UPDATE tributacao.trib SET nome = :nome, regime = :regime, natop = :natop,"
    " tipo = :tipo, cfopaut = :cfopaut, cfop = NULLIF(:cfop,0), cfop_f = NULLIF(:cfop_f,0),"
    " cfop_st = NULLIF(:cfop_st,0), orig = :orig, tribicms = NULLIF(:tribicms,''),"
    " tribicms_st = NULLIF(:tribicms_st,''), tribicms_fs = NULLIF(:tribicms_fs,''),"
    " tipicms = :tipicms, icms = :icms, subicms = :subicms, bcicms = :bcicms,"
    " cstipi = NULLIF(:cstipi,''), ipi = :ipi, cstpis = NULLIF(:cstpis,''), pis = :pis,"
    " cstcofins = NULLIF(:cstcofins,''), cofins = :cofins, iss = :iss,"
    " aliqcupom = NULLIF(:aliqcupom,''), vl_fethab = :vl_fethab, vl_iago = :vl_iago,"
    " aliq_icms_cte = :aliq_icms_cte, coduser = :coduser"
    " WHERE id = :id"
    " AND codemp = :codemp";
// Filters by company as the change and the delete do, so a rule of another company counts as not
// there.
const char* const kSqlExisteTributacao =
    "SELECT id, nome"
    " FROM tributacao.trib"
    " WHERE id = :id"
    " AND codemp = :codemp";
// Counts the products of this company that point to the rule. It is wired as the guard in Build;
// its placeholders are the same :id and :codemp that the delete uses.
const char* const kSqlContarProdutosDaTributacao =
    "SELECT COUNT(*)"
    " FROM estoque.prdto"
    " WHERE codemp = :codemp"
    " AND codtrib = :id";
const char* const kSqlExcluirTributacao =
    "DELETE"
    " FROM tributacao.trib"
    " WHERE id = :id"
    " AND codemp = :codemp";

// Each entry in Fields names a placeholder of both the insert and the update, so a new column
// needs a change in all three places, and in kSqlObterTributacao if it is to be read back.
// CompanyParam gives the :codemp name used by the SQL.
TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandTrib";
  d.Module = "trib";
  d.KeyColumn = "id";
  d.DataKey = "trib";
  d.CompanyParam = "codemp";
  d.DefaultOrder = "nome";
  d.OrderBy = {"id", "nome", "regime"};
  // The %d in the message stands for the number found, so a rule used by 3 products is refused
  // with "3 produto(s)". The query must therefore keep answering a single count.
  d.Guard = TRegisterGuard{.Sql = kSqlContarProdutosDaTributacao,
                           .CountsRows = true,
                           .Message = "Não é possível excluir: %d produto(s) usa(m) esta tributação"};
  d.SqlContar = kSqlContarTributacoes;
  d.SqlListar = kSqlListarTributacoes;
  d.SqlBuscar = kSqlBuscarTributacoes;
  d.SqlObter = kSqlObterTributacao;
  d.SqlNovo = kSqlInserirTributacao;
  d.SqlAlterar = kSqlAlterarTributacao;
  d.SqlExiste = kSqlExisteTributacao;
  d.SqlExcluir = kSqlExcluirTributacao;
  // The kind has to fit the column: rates and amounts such as icms and pis are Number, while codes
  // such as cfop and orig are Int. The tax situation codes are texts, which is what the
  // NULLIF(...,'') in the write statements expects.
  d.Fields = {
      RegisterText("nome", "Nome"),
      RegisterValue("regime", TRegisterFieldKind::Int),
      RegisterText("natop"),
      RegisterValue("tipo", TRegisterFieldKind::Int),
      RegisterValue("cfopaut", TRegisterFieldKind::Bool),
      RegisterValue("cfop", TRegisterFieldKind::Int),
      RegisterValue("cfop_f", TRegisterFieldKind::Int),
      RegisterValue("cfop_st", TRegisterFieldKind::Int),
      RegisterValue("orig", TRegisterFieldKind::Int),
      RegisterText("tribicms"),
      RegisterText("tribicms_st"),
      RegisterText("tribicms_fs"),
      RegisterValue("tipicms", TRegisterFieldKind::Int),
      RegisterValue("icms", TRegisterFieldKind::Number),
      RegisterValue("subicms", TRegisterFieldKind::Number),
      RegisterValue("bcicms", TRegisterFieldKind::Number),
      RegisterText("cstipi"),
      RegisterValue("ipi", TRegisterFieldKind::Number),
      RegisterText("cstpis"),
      RegisterValue("pis", TRegisterFieldKind::Number),
      RegisterText("cstcofins"),
      RegisterValue("cofins", TRegisterFieldKind::Number),
      RegisterValue("iss", TRegisterFieldKind::Number),
      RegisterText("aliqcupom"),
      RegisterValue("vl_fethab", TRegisterFieldKind::Number),
      RegisterValue("vl_iago", TRegisterFieldKind::Number),
      RegisterValue("aliq_icms_cte", TRegisterFieldKind::Number),
  };
  d.Msg.Listed = "%d tributação(ões)";
  d.Msg.Found = "%d registro(s) encontrado(s)";
  d.Msg.KeyMissing = "id da tributação é obrigatório";
  d.Msg.NotFound = "Tributação não encontrada";
  d.Msg.Read = "Tributação obtida com sucesso";
  d.Msg.Created = "Tributação cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar tributação";
  d.Msg.Changed = "Tributação alterada com sucesso";
  d.Msg.NotChanged = "Tributação não encontrada para alteração";
  d.Msg.Deleted = "Tributação excluída com sucesso";
  d.Msg.NotDeleted = "Tributação não encontrada para exclusão";
  d.Msg.ListFailed = "Erro ao listar tributações: ";
  d.Msg.SearchFailed = "Erro ao buscar tributações: ";
  d.Msg.ReadFailed = "Erro ao obter tributação: ";
  d.Msg.CreateError = "Erro ao cadastrar tributação: ";
  d.Msg.ChangeError = "Erro ao alterar tributação: ";
  d.Msg.DeleteError = "Erro ao excluir tributação: ";
  return d;
}

}  // namespace

TCommandTrib::TCommandTrib(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Building the descriptor once matters here, as the field list is long and a command is
// constructed with it each time. Callers get a reference to the shared object, not a copy.
const TRegisterDescriptor& TCommandTrib::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
