/*
 * Maintains the rows of the empresa table. Execute lets Dispatch pick the handler from kAcoes. The
 * handlers for listing, reading, inserting, updating and switching status work on what the
 * parameters name, while those for the certificate, NF-e and Brevano settings work on
 * CurrentCompanyID. Passwords and the CSC are selected as empty text, blanked by
 * MascararSegredosEmpresa or reduced to a flag before a reply, so a form gets them back empty; the
 * updates of the SMTP password, the CSC and the Brevano key therefore take an empty value as "keep
 * the stored one". ProcessBrevanoAIRuntime is the handler that answers a real key.
 */
#include "SQLDBComandos/Sistema/uCommandEmpresa.h"

#include "Core/uDocumentosBR.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace velmar {

namespace {

// --- SQL ---------------------------------------------------------------------

// The secrets (certificate and NFS-e passwords, SMTP password, CSC) are
// listed as empty texts: a list never carries them.
const char* const kSqlListarEmpresas =
    "SELECT cod, nome, cnpj, fantazia, insc_estadual, insc_munic, ender, numero, bairro, cep, cidade, uf,"
    " tel, email, site, codmuncp, iduf, data_abertura, data_cad, status, matriz, regime, md_cartao,"
    " md_cobranc_bco, md_compras, md_config, md_contabilidade, md_cheque, md_emprestimo, md_estoque,"
    " md_financeiro, md_frotas, md_transportadora, md_servico, md_vendas, md_obras, md_rh, md_hotel,"
    " certificado, '' AS pwdcert, (operacional = 'true') AS operacional, tipocert, contador_nome, contador_cpf,"
    " contador_crc, contador_cnpj, contador_cep, contador_ender, contador_numero, contador_cmp,"
    " contador_bairro, contador_fone, contador_email, contador_codmuncp, compartilharcli, msgboleto,"
    " email_smtp, email_smtpport, email_smtpuser, '' AS email_smtppasswd, email_smtpssl, aliqlucro, idtoken,"
    " '' AS csc, idcsc, '' AS nfse_senha, nfse_frase, nfse_login, nfe_frase, nfse_regime, COALESCE(serie, 1) AS serie,"
    " COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(chavepix, '') AS chavepix"
    " FROM public.empresa"
    " WHERE status = :ativo ";

// Goes between the WHERE of kSqlListarEmpresas and the ORDER BY, so its outer blanks matter. The
// brackets keep the OR terms together; without them a match on fantazia or cnpj would bypass the
// status condition. One :busca value serves all three comparisons, and cnpj is compared as stored.
const char* const kSqlFiltroBuscaEmpresas =
    " AND (UPPER(nome) LIKE :busca"
    " OR UPPER(fantazia) LIKE :busca"
    " OR cnpj LIKE :busca) ";

// Reads the real pwdcert, email_smtppasswd, csc and nfse_senha, so a row from this query must go
// through MascararSegredosEmpresa before it is answered. The COALESCE calls give the client a
// typed default in place of NULL. The operacional column holds text: 'true' gives operacional TRUE
// and ambiente_nfe 1, anything else, NULL included, gives FALSE and 2.
const char* const kSqlBuscarEmpresa =
    "SELECT cod, nome, cnpj, fantazia, COALESCE(insc_estadual, '') AS insc_estadual,"
    " COALESCE(insc_munic, '') AS insc_munic, COALESCE(ender, '') AS ender,"
    " COALESCE(numero::text, '') AS numero, COALESCE(bairro, '') AS bairro, COALESCE(cep, '') AS cep,"
    " COALESCE(cidade, '') AS cidade, COALESCE(uf, '') AS uf, COALESCE(tel, '') AS tel,"
    " COALESCE(email, '') AS email, COALESCE(site, '') AS site, COALESCE(codmuncp, 0) AS codmuncp,"
    " COALESCE(iduf, 0) AS iduf, COALESCE(data_abertura::text, '') AS data_abertura,"
    " COALESCE(data_cad::text, '') AS data_cad, COALESCE(status, TRUE) AS status,"
    " COALESCE(matriz, FALSE) AS matriz, COALESCE(regime, 1) AS regime,"
    " COALESCE(emprestimo_receber, FALSE) AS emprestimo_receber, COALESCE(idcliente, 0) AS idcliente,"
    " COALESCE(baixaauto, FALSE) AS baixaauto, COALESCE(md_cartao, FALSE) AS md_cartao,"
    " COALESCE(md_cobranc_bco, FALSE) AS md_cobranc_bco, COALESCE(md_compras, FALSE) AS md_compras,"
    " COALESCE(md_config, FALSE) AS md_config, COALESCE(md_contabilidade, FALSE) AS md_contabilidade,"
    " COALESCE(md_cheque, FALSE) AS md_cheque, COALESCE(md_emprestimo, FALSE) AS md_emprestimo,"
    " COALESCE(md_estoque, FALSE) AS md_estoque, COALESCE(md_financeiro, FALSE) AS md_financeiro,"
    " COALESCE(md_frotas, FALSE) AS md_frotas, COALESCE(md_transportadora, FALSE) AS md_transportadora,"
    " COALESCE(md_servico, FALSE) AS md_servico, COALESCE(md_vendas, FALSE) AS md_vendas,"
    " COALESCE(md_obras, FALSE) AS md_obras, COALESCE(md_rh, FALSE) AS md_rh,"
    " COALESCE(md_hotel, FALSE) AS md_hotel, COALESCE(alvara, '') AS alvara,"
    " COALESCE(operacional = 'true', FALSE) AS operacional, COALESCE(certificado, '') AS certificado,"
    " COALESCE(pwdcert, '') AS pwdcert, COALESCE(tipocert, 'A1') AS tipocert,"
    " COALESCE(contador_nome, '') AS contador_nome, COALESCE(contador_cpf, '') AS contador_cpf,"
    " COALESCE(contador_crc, '') AS contador_crc, COALESCE(contador_cnpj, '') AS contador_cnpj,"
    " COALESCE(contador_cep, '') AS contador_cep, COALESCE(contador_ender, '') AS contador_ender,"
    " COALESCE(contador_numero::text, '') AS contador_numero, COALESCE(contador_cmp, '') AS contador_cmp,"
    " COALESCE(contador_bairro, '') AS contador_bairro, COALESCE(contador_fone, '') AS contador_fone,"
    " COALESCE(contador_email, '') AS contador_email, COALESCE(contador_codmuncp, 0) AS contador_codmuncp,"
    " COALESCE(compartilharcli, FALSE) AS compartilharcli, COALESCE(msgboleto, '') AS msgboleto,"
    " COALESCE(email_smtp, '') AS email_smtp, COALESCE(email_smtpport, '587') AS email_smtpport,"
    " COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtppasswd, '') AS email_smtppasswd,"
    " COALESCE(email_smtpssl, FALSE) AS email_smtpssl, COALESCE(aliqlucro, 0) AS aliqlucro,"
    " COALESCE(idtoken, '') AS idtoken, COALESCE(csc, '') AS csc, COALESCE(idcsc, '') AS idcsc,"
    " COALESCE(nfse_senha, '') AS nfse_senha, COALESCE(nfse_frase, '') AS nfse_frase,"
    " COALESCE(nfse_login, '') AS nfse_login, COALESCE(nfe_frase, '') AS nfe_frase,"
    " COALESCE(nfse_regime, 0) AS nfse_regime, COALESCE(serie, 1) AS serie,"
    " COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(chavepix, '') AS chavepix,"
    " CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente_nfe"
    " FROM public.empresa"
    " WHERE cod = :cod";

// A new company starts active and dated today. RETURNING hands back the generated code in the same
// statement, so no second query is needed to find it.
const char* const kSqlInserirEmpresa =
    "INSERT INTO public.empresa (nome, cnpj, fantazia, status, data_cad)"
    " VALUES (:nome, :cnpj, :fantazia, TRUE, CURRENT_DATE)"
    " RETURNING cod";

// The SMTP password is a secret the forms never see: an empty one keeps the
// stored value.
const char* const kSqlAtualizarEmpresa =
    "UPDATE public.empresa"
    " SET nome = :nome, fantazia = :fantazia, cnpj = :cnpj, insc_estadual = :insc_estadual,"
    " insc_munic = :insc_munic, regime = :regime, ender = :ender, numero = NULLIF(:numero, 0),"
    " bairro = :bairro, cep = :cep, cidade = :cidade, uf = :uf,"
    " codmuncp = COALESCE(NULLIF(:codmuncp, 0), codmuncp), tel = :tel, email = :email, site = :site,"
    " chavepix = :chavepix, contador_nome = :contador_nome, contador_cpf = :contador_cpf,"
    " contador_crc = :contador_crc, contador_cnpj = :contador_cnpj, contador_cep = :contador_cep,"
    " contador_ender = :contador_ender, contador_numero = NULLIF(:contador_numero, 0),"
    " contador_cmp = :contador_cmp, contador_bairro = :contador_bairro, contador_fone = :contador_fone,"
    " contador_email = :contador_email,"
    " contador_codmuncp = COALESCE(NULLIF(:contador_codmuncp, 0), contador_codmuncp),"
    " email_smtp = :email_smtp, email_smtpport = :email_smtpport, email_smtpuser = :email_smtpuser,"
    " email_smtppasswd = COALESCE(NULLIF(:email_smtppasswd, ''), email_smtppasswd),"
    " email_smtpssl = :email_smtpssl, operacional = CASE WHEN :operac THEN 'true' ELSE 'false' END"
    " WHERE cod = :cod";

// Companies are not deleted here: these two statements only flip status, which moves a company
// between the two lists that ProcessListar can give.
const char* const kSqlAtivarEmpresa = "UPDATE public.empresa SET status = TRUE WHERE cod = :cod";
const char* const kSqlDesativarEmpresa = "UPDATE public.empresa SET status = FALSE WHERE cod = :cod";

// Replaces all three columns at once. Unlike the SMTP password in kSqlAtualizarEmpresa, an empty
// :pwd is written as it is and replaces the stored one, so the password has to come with the
// certificate each time.
const char* const kSqlSalvarCertificadoEmpresa =
    "UPDATE public.empresa"
    " SET cert_base64 = :b64, pwdcert = :pwd, tipocert = :tipo"
    " WHERE cod = :cod";

// Fetches the full certificate and its password although the handler only tests whether they are
// empty; the row itself must not be copied into a reply.
const char* const kSqlInfoCertificadoEmpresa =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(tipocert, 'A1') AS tipocert,"
    " COALESCE(pwdcert, '') AS pwdcert"
    " FROM public.empresa"
    " WHERE cod = :cod";

// Carries the stored CSC, which the handler blanks. The certificate is reduced to a flag inside
// the query, so its text never leaves the database here.
const char* const kSqlBuscarConfigNfe =
    "SELECT COALESCE(serie, 1) AS serie, COALESCE(nfe_serie, 1) AS nfe_serie, COALESCE(csc, '') AS csc,"
    " COALESCE(idcsc, '') AS idcsc, (operacional = 'true') AS operacional,"
    " COALESCE(tipocert, 'A1') AS tipocert,"
    " (cert_base64 IS NOT NULL AND cert_base64 <> '') AS tem_certificado,"
    " COALESCE(dtavld_cert::text, '') AS validade_cert"
    " FROM empresa"
    " WHERE cod = :idemp";

// The CSC is kept when the form sends it empty.
const char* const kSqlSalvarConfigNfe =
    "UPDATE empresa"
    " SET serie = :serie, nfe_serie = :nfeserie, csc = COALESCE(NULLIF(:csc, ''), csc), idcsc = :idcsc,"
    " operacional = CASE WHEN :operac THEN 'true' ELSE 'false' END"
    " WHERE cod = :idemp";

// The two switches are read without COALESCE and may arrive as NULL; RowTrue then counts them as
// off.
const char* const kSqlBuscarConfigBrevano =
    "SELECT COALESCE(brevano_ai_key, '') AS api_key,"
    " COALESCE(brevano_ai_model, 'google/gemini-3.7-flash') AS model, brevano_ai_ativo, brevano_ai_proativo"
    " FROM public.empresa"
    " WHERE cod=:cod";

// Used only when a new key was sent. The next statement changes the model alone, so that the
// stored key survives.
const char* const kSqlSalvarChaveModeloBrevano =
    "UPDATE public.empresa"
    " SET brevano_ai_key=:api_key, brevano_ai_model=:model"
    " WHERE cod=:cod";
const char* const kSqlSalvarModeloBrevano = "UPDATE public.empresa SET brevano_ai_model=:model WHERE cod=:cod";
// The switches have a statement each because a request may carry either, both or neither of them.
const char* const kSqlSalvarAtivoBrevano = "UPDATE public.empresa SET brevano_ai_ativo=:ativo WHERE cod=:cod";
const char* const kSqlSalvarProativoBrevano =
    "UPDATE public.empresa"
    " SET brevano_ai_proativo=:proativo"
    " WHERE cod=:cod";

// Leaves out brevano_ai_proativo, which does not affect whether the assistant may run.
const char* const kSqlRuntimeBrevano =
    "SELECT COALESCE(brevano_ai_key, '') AS api_key,"
    " COALESCE(brevano_ai_model, 'google/gemini-3.7-flash') AS model, brevano_ai_ativo"
    " FROM public.empresa"
    " WHERE cod=:cod";

// --- wire texts ----------------------------------------------------------------

const char* const kMsgCodigoObrigatorio = "Código da empresa é obrigatório";
const char* const kMsgEmpresaNaoEncontrada = "Empresa não encontrada";
// The same model name is written out in kSqlBuscarConfigBrevano and kSqlRuntimeBrevano as the
// fallback for a NULL column. The three must be changed together, or the default would depend on
// whether the row or only its value is missing.
const char* const kModeloBrevanoPadrao = "google/gemini-3.7-flash";
// A fixed text, so it does not tell the length of the key. Saving does not recognise it: any
// non-empty api_key is stored, so a form must send an empty one to keep the key.
const char* const kMascaraChave = "********";

// --- helpers -------------------------------------------------------------------

// A switch read from a row: only a stored true counts.
bool RowTrue(const json::object& row, std::string_view key) { return JBool(row, key, false); }

}  // namespace

// Blanks the secret columns in place. Only keys already in the row are touched and none is added,
// so it also serves a partial row such as the NF-e settings, where only csc is present. A flag
// such as tem_certificado stays as it was. A new secret column has to be added to this list before
// any query selects it for a reply.
void MascararSegredosEmpresa(json::object& row) {
  for (const char* key : {"pwdcert", "email_smtppasswd", "nfse_senha", "csc", "cert_base64"}) {
    auto it = row.find(key);
    if (it != row.end()) it->value() = "";
  }
}

// Builds the LIKE pattern for "contains this text", to be compared with UPPER(column): "loja 1"
// becomes "%LOJA 1%". An empty text would give "%%", which matches every non-null value;
// ProcessListar leaves the filter out in that case.
std::string PadraoBuscaMaiusculo(const std::string& text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  // Only the ASCII letters a to z are raised. The bytes of accented UTF-8 letters lie outside that
  // range and pass unchanged, so no multi-byte character is broken.
  for (char c : text) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += '%';
  return out;
}

// Four base64 characters carry three bytes, so the length times 3/4 is the decoded size, and 1024
// bytes make one KB. Padding is not subtracted. 4096 characters give 3 KB; 2048 give 1.5, rounded
// to 2; 6144 give 4.5, rounded to 4. A very short text gives 0. The certificado commands use this
// function too.
int64_t TamanhoKbBase64(size_t base64Length) {
  // nearbyint in the default rounding mode sends halves to the even neighbour.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(base64Length) * 3 * 0.25 / 1024));
}

// Each row ties a command to its handler and to the text that introduces its errors, so the
// handlers need no RunAction of their own. The writing commands carry true in the last column
// except empresa.brevano_ai_salvar, whose handler calls UsuarioPodeConfigurar itself.
const TCommandEmpresa::TAction<TCommandEmpresa> TCommandEmpresa::kAcoes[] = {
    {"empresa.listar", &TCommandEmpresa::ProcessListar, "Erro ao listar empresas: ", false},
    {"empresa.buscar", &TCommandEmpresa::ProcessBuscar, "Erro ao buscar empresa: ", false},
    {"empresa.inserir", &TCommandEmpresa::ProcessInserir, "Erro ao inserir empresa: ", true},
    {"empresa.atualizar", &TCommandEmpresa::ProcessAtualizar, "Erro ao atualizar empresa: ", true},
    {"empresa.ativar", &TCommandEmpresa::ProcessAtivar, "Erro ao ativar empresa: ", true},
    {"empresa.desativar", &TCommandEmpresa::ProcessDesativar, "Erro ao desativar empresa: ", true},
    {"empresa.salvar_certificado", &TCommandEmpresa::ProcessSalvarCertificado, "Erro ao salvar certificado: ", true},
    {"empresa.info_certificado", &TCommandEmpresa::ProcessInfoCertificado,
     "Erro ao obter info do certificado: ", false},
    {"empresa.nfe_config_buscar", &TCommandEmpresa::ProcessNfeConfigBuscar, "Erro ao buscar config NF-e: ", false},
    {"empresa.nfe_config_salvar", &TCommandEmpresa::ProcessNfeConfigSalvar, "Erro ao salvar config NF-e: ", true},
    {"empresa.brevano_ai_buscar", &TCommandEmpresa::ProcessBrevanoAIBuscar,
     "Erro ao obter configuração do Assistente Brevano: ", false},
    {"empresa.brevano_ai_salvar", &TCommandEmpresa::ProcessBrevanoAISalvar,
     "Erro ao salvar configuração do Assistente Brevano: ", false},
    {"empresa.brevano_ai_runtime", &TCommandEmpresa::ProcessBrevanoAIRuntime, "", false},
};

TServerResponsePtr TCommandEmpresa::Execute(const std::string& command, const json::object& params) {
  // Dispatch gives a null pointer when it has no reply for the command, which leads to the
  // invalid-command answer below.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em empresa: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// --- companies -------------------------------------------------------------------

TServerResponsePtr TCommandEmpresa::ProcessListar(const json::object& p) {
  // Without the parameter the active companies are listed. The value is compared with status
  // directly, so false lists only the inactive ones, not all of them.
  const bool ativo = JBool(p, "ativo", true);
  const std::string busca = ParamText(p, "busca");
  // An empty order keeps the list's own order instead of a column the
  // table does not have.
  std::string ordem = ParamText(p, "orderby", "nome");
  if (ordem.empty()) ordem = "nome";

  std::string sql = kSqlListarEmpresas;
  TSqlParams params{"ativo", ativo};
  if (!busca.empty()) {
    sql += kSqlFiltroBuscaEmpresas;
    // Name and value are added as a pair, and only together with the filter text, so the
    // parameters always match the placeholders of the final statement.
    params.insert(params.end(), {"busca", PadraoBuscaMaiusculo(busca)});
  }
  // A column name cannot be a bound parameter, so it has to be part of the SQL text. It therefore
  // passes through ValidateOrderBy with the list of allowed columns; a new sort column must be
  // added there.
  sql += "ORDER BY " + ValidateOrderBy(ordem, {"nome", "fantazia", "cnpj", "cod"});

  auto r = ListReply("Empresas listadas com sucesso", ExecuteRows(sql, params));
  LogAudit("empresa.listar");
  return r;
}

TServerResponsePtr TCommandEmpresa::ProcessBuscar(const json::object& p) {
  const int64_t cod = JInt(p, "cod");
  // Zero and negative codes are treated like a missing one and cost no query.
  if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
  json::array rows = ExecuteQuery(kSqlBuscarEmpresa, {"cod", cod});
  if (rows.empty()) {
    Logger().Warning(fmt::format("empresa.buscar: empresa {} não encontrada", cod));
    return Refusal(kMsgEmpresaNaoEncontrada);
  }
  // Naming a company by its code is naming a company: the user must be
  // allowed to enter it.
  if (!CanEnterCompany(static_cast<int32_t>(cod))) return CompanyAccessRefused();
  // The object is moved out of the result and blanked before it enters the reply, because
  // kSqlBuscarEmpresa has loaded the real secrets.
  json::object empresa = std::move(rows[0].as_object());
  MascararSegredosEmpresa(empresa);
  json::object data;
  data["empresa"] = std::move(empresa);
  return Ok("Empresa encontrada", std::move(data));
}

TServerResponsePtr TCommandEmpresa::ProcessInserir(const json::object& p) {
  const std::string nome = ParamText(p, "nome");
  // The number is converted first, so the required check below sees the very text that will be
  // stored.
  const std::string cnpj = CnpjParaCadastro(ParamText(p, "cnpj"));
  ValidateRequired(nome, "nome");
  ValidateRequired(cnpj, "cnpj");
  // ExecuteScalar returns the single value of RETURNING cod. Only nome and cnpj are required;
  // fantazia may be empty.
  const TSqlValue cod =
      ExecuteScalar(kSqlInserirEmpresa, {"nome", nome, "cnpj", cnpj, "fantazia", ParamText(p, "fantazia")});
  json::object data;
  data["cod"] = cod.AsInt64();
  LogAudit("empresa.inserir");
  return Ok("Empresa criada com sucesso", std::move(data));
}

TServerResponsePtr TCommandEmpresa::ProcessAtualizar(const json::object& p) {
  const int64_t cod = JInt(p, "cod");
  if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
  const std::string nome = ParamText(p, "nome");
  ValidateRequired(nome, "nome");

  // The list alternates names and values, and each name must match a placeholder of
  // kSqlAtualizarEmpresa. The statement sets every one of its columns, so the client sends the
  // whole form, not just the changes. A 0 has two meanings there: numero and contador_numero
  // become NULL, while codmuncp and contador_codmuncp keep the stored code. Without the field,
  // email_smtpssl counts as true and operacional as false. An empty email_smtppasswd keeps the
  // stored password.
  TSqlParams params{
      "nome",
      nome,
      "fantazia",
      ParamText(p, "fantazia"),
      "cnpj",
      CnpjParaCadastro(ParamText(p, "cnpj")),
      "insc_estadual",
      ParamText(p, "insc_estadual"),
      "insc_munic",
      ParamText(p, "insc_munic"),
      "regime",
      JInt(p, "regime", 0),
      "ender",
      ParamText(p, "ender"),
      "numero",
      GetIntField(p, "numero", 0),
      "bairro",
      ParamText(p, "bairro"),
      "cep",
      ParamText(p, "cep"),
      "cidade",
      ParamText(p, "cidade"),
      "uf",
      ParamText(p, "uf"),
      "codmuncp",
      GetIntField(p, "codmuncp", 0),
      "tel",
      ParamText(p, "tel"),
      "email",
      ParamText(p, "email"),
      "site",
      ParamText(p, "site"),
      "chavepix",
      ParamText(p, "chavepix"),
      "contador_nome",
      ParamText(p, "contador_nome"),
      "contador_cpf",
      ParamText(p, "contador_cpf"),
      "contador_crc",
      ParamText(p, "contador_crc"),
      "contador_cnpj",
      CnpjParaCadastro(ParamText(p, "contador_cnpj")),
      "contador_cep",
      ParamText(p, "contador_cep"),
      "contador_ender",
      ParamText(p, "contador_ender"),
      "contador_numero",
      GetIntField(p, "contador_numero", 0),
      "contador_cmp",
      ParamText(p, "contador_cmp"),
      "contador_bairro",
      ParamText(p, "contador_bairro"),
      "contador_fone",
      ParamText(p, "contador_fone"),
      "contador_email",
      ParamText(p, "contador_email"),
      "contador_codmuncp",
      GetIntField(p, "contador_codmuncp", 0),
      "email_smtp",
      ParamText(p, "email_smtp"),
      "email_smtpport",
      ParamText(p, "email_smtpport"),
      "email_smtpuser",
      ParamText(p, "email_smtpuser"),
      "email_smtppasswd",
      ParamText(p, "email_smtppasswd"),
      "email_smtpssl",
      JBool(p, "email_smtpssl", true),
      "operac",
      JBool(p, "operacional", false),
      "cod",
      cod,
  };
  const int32_t linhas = ExecuteCommand(kSqlAtualizarEmpresa, params);
  Logger().Info(fmt::format("empresa.atualizar concluído | cod={} | linhas={}", cod, linhas));
  LogAudit("empresa.atualizar");
  return Ok("Empresa atualizada com sucesso");
}

// Shared by ProcessAtivar and ProcessDesativar. The flag picks both the statement and the answer,
// so the two cannot disagree, and acao is the command name written to the log and to the audit
// record.
TServerResponsePtr TCommandEmpresa::AlterarStatus(const json::object& p, bool ativo, const char* acao) {
  const int64_t cod = JInt(p, "cod");
  if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
  const int32_t linhas = ExecuteCommand(ativo ? kSqlAtivarEmpresa : kSqlDesativarEmpresa, {"cod", cod});
  Logger().Info(fmt::format("{} | cod={} | linhas_afetadas={}", acao, cod, linhas));
  LogAudit(acao);
  return Ok(ativo ? "Empresa ativada com sucesso" : "Empresa desativada com sucesso");
}

TServerResponsePtr TCommandEmpresa::ProcessAtivar(const json::object& p) {
  return AlterarStatus(p, true, "empresa.ativar");
}

TServerResponsePtr TCommandEmpresa::ProcessDesativar(const json::object& p) {
  return AlterarStatus(p, false, "empresa.desativar");
}

// --- certificate and NF-e settings of the session's company ------------------------

TServerResponsePtr TCommandEmpresa::ProcessSalvarCertificado(const json::object& p) {
  const std::string b64 = ParamText(p, "cert_base64");
  if (b64.empty()) return Refusal("cert_base64 é obrigatório");
  std::string tipo = ParamText(p, "tipocert");
  // An empty type is stored as "A1", the same value the reading queries use for a NULL column.
  if (tipo.empty()) tipo = "A1";
  ExecuteCommand(kSqlSalvarCertificadoEmpresa,
                 {"b64", b64, "pwd", ParamText(p, "pwdcert"), "tipo", tipo, "cod", CurrentCompanyID});
  // Only the size: neither the certificate nor its password is ever logged.
  Logger().Info(
      fmt::format("empresa.salvar_certificado | Empresa={} | Tipo={} | B64len={}", CurrentCompanyID, tipo, b64.size()));
  LogAudit("empresa.salvar_certificado");
  return Ok("Certificado salvo com sucesso");
}

TServerResponsePtr TCommandEmpresa::ProcessInfoCertificado(const json::object&) {
  json::array rows = ExecuteQuery(kSqlInfoCertificadoEmpresa, {"cod", CurrentCompanyID});
  // These defaults are also the answer when the company has no row: no certificate, type "A1", no
  // password. This command reports that case as a normal result, not as a refusal.
  bool temCertificado = false, temSenha = false;
  std::string tipo = "A1";
  if (!rows.empty()) {
    const json::object& row = rows[0].as_object();
    // The certificate and the password are only tested for emptiness; the reply gets the two flags
    // and the type.
    temCertificado = !JStr(row, "cert_base64").empty();
    temSenha = !JStr(row, "pwdcert").empty();
    tipo = JStr(row, "tipocert", "A1");
  }
  json::object data;
  data["tem_certificado"] = temCertificado;
  data["tipocert"] = tipo;
  data["tem_senha"] = temSenha;
  return Ok("Info certificado obtida", std::move(data));
}

TServerResponsePtr TCommandEmpresa::ProcessNfeConfigBuscar(const json::object&) {
  json::array rows = ExecuteQuery(kSqlBuscarConfigNfe, {"idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal(kMsgEmpresaNaoEncontrada);
  // The CSC is a secret: answered empty; saving it empty keeps the stored one.
  MascararSegredosEmpresa(rows[0].as_object());
  json::object data;
  // The row goes out whole, so any column added to kSqlBuscarConfigNfe reaches the client unless
  // the masking above covers it.
  data["config"] = std::move(rows[0]);
  return Ok("Config NF-e carregada", std::move(data));
}

TServerResponsePtr TCommandEmpresa::ProcessNfeConfigSalvar(const json::object& p) {
  // A missing serie or nfe_serie is saved as 1, the value the reading query shows for NULL, and a
  // missing operacional is saved as 'false'. An empty csc keeps the stored one, but an empty idcsc
  // overwrites it.
  const int32_t linhas = ExecuteCommand(kSqlSalvarConfigNfe, {
                                                                 "serie",
                                                                 JInt(p, "serie", 1),
                                                                 "nfeserie",
                                                                 JInt(p, "nfe_serie", 1),
                                                                 "csc",
                                                                 ParamText(p, "csc"),
                                                                 "idcsc",
                                                                 ParamText(p, "idcsc"),
                                                                 "operac",
                                                                 JBool(p, "operacional", false),
                                                                 "idemp",
                                                                 CurrentCompanyID,
                                                             });
  // No row has the session's company code, so nothing was saved and no audit record is written.
  if (linhas == 0) return Refusal(kMsgEmpresaNaoEncontrada);
  LogAudit("empresa.nfe_config_salvar");
  return Ok("Configuração NF-e salva com sucesso");
}

// --- AI assistant ----------------------------------------------------------------------

TServerResponsePtr TCommandEmpresa::ProcessBrevanoAIBuscar(const json::object&) {
  std::string chave;
  // Stands when the company has no row; the query's own fallback covers a row whose model is NULL.
  std::string modelo = kModeloBrevanoPadrao;
  bool ativo = false, proativo = false;
  json::array rows = ExecuteQuery(kSqlBuscarConfigBrevano, {"cod", CurrentCompanyID});
  if (!rows.empty()) {
    const json::object& row = rows[0].as_object();
    chave = JStr(row, "api_key");
    modelo = JStr(row, "model", kModeloBrevanoPadrao);
    ativo = RowTrue(row, "brevano_ai_ativo");
    proativo = RowTrue(row, "brevano_ai_proativo");
  }
  json::object data;
  data["configurado"] = !chave.empty();
  // The assistant counts as active only with a key: a stored switch of true with an empty key is
  // answered as configurado false and ativo false. This agrees with ProcessBrevanoAIRuntime, which
  // refuses both a disabled assistant and a missing key. The proativo switch is reported as
  // stored, whatever the other two say.
  data["ativo"] = ativo && !chave.empty();
  data["proativo"] = proativo;
  data["api_key_masked"] = chave.empty() ? "" : kMascaraChave;
  data["model"] = modelo;
  return Ok("Configuração do Assistente Brevano obtida", std::move(data));
}

TServerResponsePtr TCommandEmpresa::ProcessBrevanoAISalvar(const json::object& p) {
  // All checks, the one for the model included, come before the first statement, so a refused
  // request changes nothing.
  if (CurrentUserID <= 0 || CurrentCompanyID <= 0) throw ECommandError("Sessão de usuário e empresa necessária");
  if (!UsuarioPodeConfigurar(*this, CurrentUserID)) throw ECommandError("Sem permissão para configurar o Brevano");
  const std::string chave = ParamText(p, "api_key");
  const std::string modelo = ParamText(p, "model");
  // The model is required even when the request only means to flip a switch, because one of the
  // two model updates below always runs.
  if (modelo.empty()) throw ECommandError("Informe o modelo da IA");

  // An empty key is what a form showing the mask sends back: keep the stored one.
  if (!chave.empty())
    ExecuteCommand(kSqlSalvarChaveModeloBrevano, {"api_key", chave, "model", modelo, "cod", CurrentCompanyID});
  else
    ExecuteCommand(kSqlSalvarModeloBrevano, {"model", modelo, "cod", CurrentCompanyID});

  // Collects what was changed for the audit record. The key is deliberately absent from it.
  json::object auditado;
  auditado["model"] = modelo;
  // JHas tells a switch that was not sent from one sent as false: the first keeps its stored
  // value, the second turns it off.
  if (JHas(p, "ativo")) {
    const bool ativo = JBool(p, "ativo", false);
    ExecuteCommand(kSqlSalvarAtivoBrevano, {"ativo", ativo, "cod", CurrentCompanyID});
    auditado["ativo"] = ativo;
  }
  if (JHas(p, "proativo")) {
    const bool proativo = JBool(p, "proativo", false);
    ExecuteCommand(kSqlSalvarProativoBrevano, {"proativo", proativo, "cod", CurrentCompanyID});
    auditado["proativo"] = proativo;
  }
  auto reply = Ok("Configuração do Assistente Brevano salva");
  LogAudit("empresa.brevano_ai_salvar", auditado);
  return reply;
}

// Gives the settings needed to run the assistant, with the key in clear where
// ProcessBrevanoAIBuscar answers only the mask. Each missing condition raises its own message.
TServerResponsePtr TCommandEmpresa::ProcessBrevanoAIRuntime(const json::object&) {
  json::array rows = ExecuteQuery(kSqlRuntimeBrevano, {"cod", CurrentCompanyID});
  if (rows.empty()) throw ECommandError(kMsgEmpresaNaoEncontrada);
  const json::object& row = rows[0].as_object();
  // Tested before the key, so a disabled assistant is reported as disabled even when it has no key
  // either. A NULL switch counts as disabled.
  if (!RowTrue(row, "brevano_ai_ativo")) throw ECommandError("Assistente Brevano desativado para esta empresa");
  const std::string chave = JStr(row, "api_key");
  if (chave.empty()) throw ECommandError("Assistente Brevano não configurado para esta empresa");
  json::object data;
  data["api_key"] = chave;
  data["model"] = JStr(row, "model", kModeloBrevanoPadrao);
  return Ok("Configuração de execução obtida", std::move(data));
}

}  // namespace velmar
