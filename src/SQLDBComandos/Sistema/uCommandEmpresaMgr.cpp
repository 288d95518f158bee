/*
 * Answers the empresamgr commands, which work on the companies sharing the session company's group
 * and on which users may enter them. Execute hands the command to Dispatch with the kAcoes table,
 * and the chosen method reads its request, runs the SQL constants below and builds the reply. The
 * company methods take the group from GetIdClienteAtual and bind it as :idcli, while the two
 * access methods ask CanEnterCompany first. Creating a company also opens it to its creator, a
 * step that needs the new key and so follows the insert.
 */
#include "SQLDBComandos/Sistema/uCommandEmpresaMgr.h"

#include "Core/uDocumentosBR.h"
#include "SQLDBComandos/Sistema/uCommandEmpresa.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// --- SQL ---------------------------------------------------------------------

const char* const kSqlGrupoDaEmpresa =
    "SELECT COALESCE(idcliente, 0)"
    " FROM public.empresa"
    " WHERE cod = :cod";

// The trailing space matters: ProcessListar appends either kSqlFiltroBuscaGrupo or ORDER BY
// straight after this text, and without it the parameter name would run into the next word.
const char* const kSqlListarEmpresasDoGrupo =
    "SELECT cod, nome, cnpj, fantazia, uf, cidade, tel, email, status, matriz, regime,"
    " COALESCE(data_cad::text, '') AS data_cad"
    " FROM public.empresa"
    " WHERE idcliente = :idcli ";

// Starts with AND and ends with a space so that it fits between the WHERE of the list and its
// ORDER BY. One bound :busca serves all three tests: for "mar" it holds "%mar%", which UPPER turns
// into "%MAR%" and so finds the nome "Velmar", while cnpj is compared with the text as typed.
const char* const kSqlFiltroBuscaGrupo =
    "AND (UPPER(nome) LIKE UPPER(:busca)"
    " OR UPPER(fantazia) LIKE UPPER(:busca)"
    " OR cnpj LIKE :busca) ";

// Null columns come back as form defaults, for example tipocert 'A1', nfe_serie 1 and
// email_smtpport '587', the same values ProcessSalvar uses for an absent field. The row also
// carries pwdcert, csc, nfse_senha and cert_base64, so it must pass through
// MascararSegredosEmpresa before it goes into a reply.
const char* const kSqlObterEmpresaDoGrupo =
    "SELECT cod, nome, cnpj, fantazia, insc_estadual, COALESCE(insc_munic, '') AS insc_munic,"
    " COALESCE(ender, '') AS ender, COALESCE(numero, 0) AS numero, COALESCE(bairro, '') AS bairro,"
    " COALESCE(cep, '') AS cep, COALESCE(cidade, '') AS cidade, COALESCE(uf, '') AS uf,"
    " COALESCE(tel, '') AS tel, COALESCE(email, '') AS email, COALESCE(site, '') AS site,"
    " COALESCE(codmuncp, 0) AS codmuncp, COALESCE(iduf, 0) AS iduf,"
    " COALESCE(data_abertura::text, '') AS data_abertura, COALESCE(data_cad::text, '') AS data_cad,"
    " COALESCE(status, TRUE) AS status, COALESCE(matriz, FALSE) AS matriz, COALESCE(regime, 1) AS regime,"
    " COALESCE(compartilharcli, FALSE) AS compartilharcli, COALESCE(operacional, '') AS operacional,"
    " COALESCE(tipocert, 'A1') AS tipocert, COALESCE(pwdcert, '') AS pwdcert,"
    " COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(serie, 1) AS serie, COALESCE(idtoken, '') AS idtoken,"
    " COALESCE(TRIM(csc), '') AS csc, COALESCE(TRIM(idcsc), '') AS idcsc,"
    " COALESCE(nfe_frase, '') AS nfe_frase, COALESCE(TRIM(nfse_login), '') AS nfse_login,"
    " COALESCE(TRIM(nfse_senha), '') AS nfse_senha, COALESCE(TRIM(nfse_frase), '') AS nfse_frase,"
    " COALESCE(nfse_regime, 0) AS nfse_regime, COALESCE(email_smtp, '') AS email_smtp,"
    " COALESCE(TRIM(email_smtpport), '587') AS email_smtpport,"
    " COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtpssl, FALSE) AS email_smtpssl,"
    " COALESCE(md_estoque, FALSE) AS md_estoque, COALESCE(md_compras, FALSE) AS md_compras,"
    " COALESCE(md_financeiro, FALSE) AS md_financeiro, COALESCE(md_vendas, FALSE) AS md_vendas,"
    " COALESCE(md_rh, FALSE) AS md_rh, COALESCE(md_servico, FALSE) AS md_servico,"
    " COALESCE(md_hotel, FALSE) AS md_hotel, COALESCE(idcliente, 0) AS idcliente,"
    " COALESCE(cert_base64, '') AS cert_base64"
    " FROM public.empresa"
    " WHERE cod = :cod"
    " AND (idcliente = :idcli OR :idcli = 0)";

// Certificate password, CSC and NFS-e password come back masked from the
// form: an empty one keeps the stored value.
const char* const kSqlAtualizarEmpresaDoGrupo =
    "UPDATE public.empresa"
    " SET nome = :nome, fantazia = :fant, cnpj = :cnpj, insc_estadual = :ie, insc_munic = :im, regime = :reg,"
    " ender = :end, numero = NULLIF(:num, 0), bairro = :bairro, cep = :cep, cidade = :cid, uf = :uf,"
    " tel = :tel, email = :email, site = :site, codmuncp = COALESCE(NULLIF(:codm, 0), codmuncp),"
    " iduf = COALESCE(NULLIF(:iduf, 0), iduf), matriz = :matriz, compartilharcli = :comp,"
    " operacional = CASE WHEN :oper THEN 'true' ELSE 'false' END, tipocert = :tipocert,"
    " pwdcert = COALESCE(NULLIF(:pwdcert, ''), pwdcert), nfe_serie = :nfeserie, serie = :serie,"
    " idtoken = :idtoken, csc = COALESCE(NULLIF(:csc, ''), csc), idcsc = :idcsc, nfe_frase = :nfefrase,"
    " nfse_login = :nfselogin, nfse_senha = COALESCE(NULLIF(:nfsesenha, ''), nfse_senha),"
    " nfse_frase = :nfsefrase, nfse_regime = :nfsereg, email_smtp = :smtp, email_smtpport = :smtpport,"
    " email_smtpuser = :smtpuser, email_smtpssl = :smtpssl"
    " WHERE cod = :cod"
    " AND idcliente = :idcli";

// A zero in numero, codmuncp or iduf is stored as NULL, which kSqlObterEmpresaDoGrupo reads back
// as 0. operacional is written as the text 'true' or 'false', not as a boolean. RETURNING cod is
// what lets ProcessSalvar learn the new key through ExecuteScalar.
const char* const kSqlInserirEmpresaNoGrupo =
    "INSERT INTO public.empresa (nome, fantazia, cnpj, insc_estadual, insc_munic, regime, ender, numero,"
    " bairro, cep, cidade, uf, tel, email, site, codmuncp, iduf, matriz, compartilharcli, operacional,"
    " tipocert, pwdcert, nfe_serie, serie, idtoken, csc, idcsc, nfe_frase, nfse_login, nfse_senha,"
    " nfse_frase, nfse_regime, email_smtp, email_smtpport, email_smtpuser, email_smtpssl, status, data_cad,"
    " idcliente)"
    " VALUES (:nome, :fant, :cnpj, :ie, :im, :reg, :end, NULLIF(:num, 0), :bairro, :cep, :cid, :uf, :tel,"
    " :email, :site, NULLIF(:codm, 0), NULLIF(:iduf, 0), :matriz, :comp, CASE WHEN :oper THEN 'true' ELSE"
    " 'false' END, :tipocert, :pwdcert, :nfeserie, :serie, :idtoken, :csc, :idcsc, :nfefrase, :nfselogin,"
    " :nfsesenha, :nfsefrase, :nfsereg, :smtp, :smtpport, :smtpuser, :smtpssl, TRUE, CURRENT_DATE, :idcli)"
    " RETURNING cod";

// The SELECT yields a row only if the user already has one for the session company. With user 7
// working in company 3 and creating company 12, it adds (7, 12, TRUE). NOT EXISTS keeps a second
// run from adding the same pair again.
const char* const kSqlCopiarAcessoDoCriador =
    "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)"
    " SELECT cod_user, :newemp, TRUE"
    " FROM usuario.acesso_empresa"
    " WHERE cod_empresa = :curemp"
    " AND cod_user = :codusu"
    " AND NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa ax WHERE ax.cod_user = :codusu AND ax.cod_empresa"
    " = :newemp)";

// The two joins on acesso_empresa do different jobs. ae_base limits the list to users with a row
// for the session company; ae looks up the company asked about, and being a LEFT JOIN it keeps
// users who have no row there, with tem_acesso FALSE. This counts on one row per user and company,
// since a second one would list the user twice.
const char* const kSqlListarUsuariosComAcesso =
    "SELECT u.cod, u.nome, u.login, u.email, u.status, COALESCE(ae.status, FALSE) AS tem_acesso"
    " FROM usuario.\"user\" u"
    " INNER JOIN usuario.acesso_empresa ae_base ON ae_base.cod_user = u.cod"
    " AND ae_base.cod_empresa = :curemp"
    " LEFT JOIN usuario.acesso_empresa ae ON ae.cod_user = u.cod"
    " AND ae.cod_empresa = :codemp"
    " WHERE u.status = TRUE"
    " ORDER BY u.nome";

// Counts the row whatever its status, so access that was revoked still counts as present and is
// switched back on by an update, not by a second insert.
const char* const kSqlContarAcesso =
    "SELECT COUNT(*)"
    " FROM usuario.acesso_empresa"
    " WHERE cod_user = :codusu"
    " AND cod_empresa = :codemp";
const char* const kSqlInserirAcesso =
    "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)"
    " VALUES (:codusu, :codemp, :ativo)";
// Revoking also comes through here: the row stays in the table with status FALSE.
const char* const kSqlAtualizarAcesso =
    "UPDATE usuario.acesso_empresa"
    " SET status = :ativo"
    " WHERE cod_user = :codusu"
    " AND cod_empresa = :codemp";

// --- wire texts ----------------------------------------------------------------

const char* const kMsgSemAcessoEmpresa = "Empresa não encontrada ou sem permissão de acesso";

// --- helpers -------------------------------------------------------------------

}  // namespace

// Each row ties a command name to its method and to an error prefix that ends in a colon and a
// space, ready for the detail to follow. The last field is true for the two methods that write. A
// new command needs its row here, or Execute answers that it is not recognised.
const TCommandEmpresaMgr::TAction<TCommandEmpresaMgr> TCommandEmpresaMgr::kAcoes[] = {
    {"empresamgr.listar", &TCommandEmpresaMgr::ProcessListar, "Erro ao listar empresas: ", false},
    {"empresamgr.obter", &TCommandEmpresaMgr::ProcessObter, "Erro ao obter empresa: ", false},
    {"empresamgr.salvar", &TCommandEmpresaMgr::ProcessSalvar, "Erro ao salvar empresa: ", true},
    {"empresamgr.listar_usuarios", &TCommandEmpresaMgr::ProcessListarUsuarios, "Erro ao listar usuários: ", false},
    {"empresamgr.salvar_acesso", &TCommandEmpresaMgr::ProcessSalvarAcesso, "Erro ao salvar acesso: ", true},
};

// An empty pointer from Dispatch means that it produced no reply, and the command is then logged
// and refused as invalid.
TServerResponsePtr TCommandEmpresaMgr::Execute(const std::string& command, const json::object& params) {
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em empresamgr: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// The group is read from the database on each call, so a change of idcliente takes effect at the
// next request. A null idcliente becomes 0 in the SQL, and a failed query is logged and also ends
// as 0 instead of throwing.
int32_t TCommandEmpresaMgr::GetIdClienteAtual() {
  try {
    return ExecuteScalar(kSqlGrupoDaEmpresa, {"cod", CurrentCompanyID}).AsInt(0);
  } catch (const std::exception& e) {
    // No group is the safe answer: the callers then see no company.
    Logger().Warning(std::string("GetIdClienteAtual: ") + e.what());
    return 0;
  }
}

TServerResponsePtr TCommandEmpresaMgr::ProcessListar(const json::object& p) {
  const int32_t idcli = GetIdClienteAtual();
  // Without a group there is nothing to filter by, so the method stops here before any list is
  // read.
  if (idcli == 0) return Refusal("Não foi possível identificar o grupo de empresas");
  std::string ordem = ParamText(p, "ordem", "nome");
  if (ordem.empty()) ordem = "nome";
  // A column name cannot be bound as a parameter and is joined to the SQL as text further down, so
  // it has to come from this fixed list. A new sort column must be added here.
  const std::string coluna = ValidateOrderBy(ordem, {"cod", "nome", "fantazia", "cnpj"});

  std::string sql = kSqlListarEmpresasDoGrupo;
  TSqlParams params{"idcli", idcli};
  const std::string busca = ParamText(p, "busca");
  if (!busca.empty()) {
    sql += kSqlFiltroBuscaGrupo;
    // The pair is added only together with the filter text, which keeps the parameters in step
    // with the placeholders in the statement.
    params.insert(params.end(), {"busca", "%" + busca + "%"});
  }
  sql += "ORDER BY " + coluna;
  TRowListPtr rows = ExecuteRows(sql, params);
  // The count must be taken before the rows are moved into the reply, because the pointer no
  // longer holds them afterwards.
  const int64_t total = RowCount(rows);
  auto r = ListReply(fmt::format("{} empresa(s) no grupo", total), std::move(rows));
  JAdd(r->Data, "idcliente", idcli);
  return r;
}

TServerResponsePtr TCommandEmpresaMgr::ProcessObter(const json::object& p) {
  const int64_t cod = JInt(p, "cod");
  if (cod < 1) return Refusal("cod da empresa é obrigatório");
  json::array rows = ExecuteQuery(kSqlObterEmpresaDoGrupo, {"cod", cod, "idcli", GetIdClienteAtual()});
  if (rows.empty()) return Refusal(kMsgSemAcessoEmpresa);
  json::object empresa = std::move(rows[0].as_object());
  // The row holds the stored secrets at this point, so they are blanked before it is moved into
  // the reply. Their keys remain, and a form that sends the empty values back leaves the stored
  // ones as they are.
  MascararSegredosEmpresa(empresa);
  json::object data;
  data["empresa"] = std::move(empresa);
  return Ok("Empresa obtida com sucesso", std::move(data));
}

TServerResponsePtr TCommandEmpresaMgr::ProcessSalvar(const json::object& p) {
  const std::string nome = ParamText(p, "nome");
  // The required check below runs on the converted number, not on the raw input. Neither check
  // returns anything that is tested here, so a missing value can stop the save only by an
  // exception.
  const std::string cnpj = CnpjParaCadastro(ParamText(p, "cnpj"));
  ValidateRequired(nome, "Nome da empresa");
  ValidateRequired(cnpj, "CNPJ da empresa");
  const int32_t idcli = GetIdClienteAtual();
  const int64_t cod = JInt(p, "cod");

  // One list of alternating names and values serves both the update and the insert. An absent
  // field takes the default given here and overwrites what is stored, so a request with no serie
  // sets it to 1; a caller should send the whole form. In an update, codmuncp and iduf are
  // exceptions, where 0 keeps the stored value. cert_base64 is not among the columns written.
  TSqlParams params{
      "nome",      nome,
      "fant",      ParamText(p, "fantazia"),
      "cnpj",      cnpj,
      "ie",        ParamText(p, "insc_estadual"),
      "im",        ParamText(p, "insc_munic"),
      "reg",       JInt(p, "regime", 1),
      "end",       ParamText(p, "ender"),
      "num",       GetIntField(p, "numero", 0),
      "bairro",    ParamText(p, "bairro"),
      "cep",       ParamText(p, "cep"),
      "cid",       ParamText(p, "cidade"),
      "uf",        ToUpper(ParamText(p, "uf")),
      "tel",       ParamText(p, "tel"),
      "email",     ParamText(p, "email"),
      "site",      ParamText(p, "site"),
      "codm",      GetIntField(p, "codmuncp", 0),
      "iduf",      GetIntField(p, "iduf", 0),
      "matriz",    JBool(p, "matriz", false),
      "comp",      JBool(p, "compartilharcli", false),
      "oper",      JBool(p, "operacional", true),
      "tipocert",  ParamText(p, "tipocert", "A1"),
      "pwdcert",   ParamText(p, "pwdcert"),
      "nfeserie",  JInt(p, "nfe_serie", 1),
      "serie",     JInt(p, "serie", 1),
      "idtoken",   ParamText(p, "idtoken"),
      "csc",       ParamText(p, "csc"),
      "idcsc",     ParamText(p, "idcsc"),
      "nfefrase",  ParamText(p, "nfe_frase"),
      "nfselogin", ParamText(p, "nfse_login"),
      "nfsesenha", ParamText(p, "nfse_senha"),
      "nfsefrase", ParamText(p, "nfse_frase"),
      "nfsereg",   JInt(p, "nfse_regime", 0),
      "smtp",      ParamText(p, "email_smtp"),
      "smtpport",  JInt(p, "email_smtpport", 587),
      "smtpuser",  ParamText(p, "email_smtpuser"),
      "smtpssl",   JBool(p, "email_smtpssl", false),
      "idcli",     idcli,
  };

  json::object data;
  // A positive cod means update; an absent, zero or negative one means a new company. :cod is
  // appended only here because the insert has no such placeholder.
  if (cod > 0) {
    params.insert(params.end(), {"cod", cod});
    // Only a company of the caller's own group may change.
    if (ExecuteCommand(kSqlAtualizarEmpresaDoGrupo, params) == 0) return Refusal(kMsgSemAcessoEmpresa);
    data["cod"] = cod;
    LogAudit("empresamgr.salvar.alterar", p);
    return Ok("Empresa atualizada com sucesso", std::move(data));
  }

  const int64_t novo = ExecuteScalar(kSqlInserirEmpresaNoGrupo, params).AsInt64(0);
  if (novo <= 0) return Refusal("Falha ao criar empresa");
  // Needs the key returned by the insert. It gives the creator an access row for the new company,
  // modelled on the one held for the session company.
  ExecuteCommand(kSqlCopiarAcessoDoCriador, {"newemp", novo, "curemp", CurrentCompanyID, "codusu", CurrentUserID});
  data["cod"] = novo;
  LogAudit("empresamgr.salvar.novo", p);
  return Ok("Empresa criada com sucesso", std::move(data));
}

TServerResponsePtr TCommandEmpresaMgr::ProcessListarUsuarios(const json::object& p) {
  const int64_t codemp = JInt(p, "codemp");
  if (codemp < 1) return Refusal("codemp da empresa é obrigatório");
  // The query itself does not test the caller's right to codemp, so this check has to come before
  // it.
  if (!CanEnterCompany(static_cast<int32_t>(codemp))) return CompanyAccessRefused();
  TRowListPtr rows = ExecuteRows(kSqlListarUsuariosComAcesso, {"curemp", CurrentCompanyID, "codemp", codemp});
  const int64_t total = RowCount(rows);
  auto r = ListReply(fmt::format("{} usuário(s)", total), std::move(rows));
  r->Data["codemp"] = codemp;
  return r;
}

TServerResponsePtr TCommandEmpresaMgr::ProcessSalvarAcesso(const json::object& p) {
  const int64_t codemp = JInt(p, "codemp");
  const int64_t codusu = JInt(p, "codusu");
  if (codemp < 1 || codusu < 1) return Refusal("codemp e codusu são obrigatórios");
  if (!CanEnterCompany(static_cast<int32_t>(codemp))) return CompanyAccessRefused();
  // An absent ativo counts as false, so a request without it revokes access.
  const bool ativo = JBool(p, "ativo", false);
  const TSqlParams params{"codusu", codusu, "codemp", codemp, "ativo", ativo};
  // Chooses between insert and update by whether the pair already has a row. A first call with
  // ativo false therefore still stores a row, with status FALSE.
  if (ExecuteScalar(kSqlContarAcesso, {"codusu", codusu, "codemp", codemp}).AsInt64(0) < 1)
    ExecuteCommand(kSqlInserirAcesso, params);
  else
    ExecuteCommand(kSqlAtualizarAcesso, params);
  json::object data;
  data["codemp"] = codemp;
  data["codusu"] = codusu;
  data["ativo"] = ativo;
  LogAudit("empresamgr.salvar_acesso");
  Logger().Info(
      fmt::format("empresamgr.salvar_acesso | codemp={} codusu={} ativo={}", codemp, codusu, ativo ? "sim" : "não"));
  return Ok(ativo ? "Acesso concedido com sucesso" : "Acesso revogado com sucesso", std::move(data));
}

}  // namespace velmar
