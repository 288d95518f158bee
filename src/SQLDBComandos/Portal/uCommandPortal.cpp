/*
 * Serves a customer portal from two sides: staff of the session company keep its settings and
 * customer accesses, and the portal's web server signs customers in and fetches the portal's look.
 * Execute finds the handler in a route table and runs it inside RunAction, so a handler may simply
 * throw to refuse. Sign-in takes the company from the portal's slug and the customer from the
 * access row, then opens a session carrying both. ClienteDaSessao later reads them back and checks
 * them against the database again. Saving or blocking an access writes the row first and then ends
 * that customer's open sessions.
 */
#include "SQLDBComandos/Portal/uCommandPortal.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uLimiteLogin.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <stdexcept>
#include <vector>

namespace velmar {

namespace {

// Goes in front of failures that escape a handler, so the texts thrown in the handlers leave it
// out.
const char* const kPrefixoFalha = "Erro no Lupiva: ";

// Where the portal's web server reaches this server unless the staff say otherwise.
const char* const kHostPadrao = "127.0.0.1";
// The default settings are used twice: to fill the answer for a company without a settings row,
// and to replace values missing from a save. Both places must use the same constants, or the form
// would show one default and store another.
constexpr int32_t kPortaPadrao = 9090;
const char* const kAmbientePadrao = "producao";
// kSqlPortalAtivo repeats this colour as a literal for rows whose colour is empty, so a change
// here must be made there too.
const char* const kCorPadrao = "#176b4d";

// A customer's password is at least this many characters long.
constexpr size_t kSenhaMinima = 6;

// Spells kPrefixoFalha out because it is sent through Refusal and not thrown. A change to the
// prefix has to be repeated here by hand.
const char* const kMsgNaoAutenticado = "Erro no Lupiva: Cliente do portal não autenticado";

// ---- Settings ------------------------------------------------------------------

#define PORTAL_CONFIG_COLUNAS                                                                           \
  " idemp, ativo, slug, nome_exibicao, pralix_host, pralix_porta, ambiente, logo_url, cor_principal,"   \
  " CAST(pedido_minimo AS float8) AS pedido_minimo, codfun_padrao, exibir_estoque, exibir_sem_estoque," \
  " habilitar_pedidos, habilitar_os, habilitar_financeiro, habilitar_documentos, atualizado_em"

// Shares its column list with the RETURNING clause of kSqlSalvarConfig, so reading and saving
// answer with the same members.
const char* const kSqlObterConfig = "SELECT" PORTAL_CONFIG_COLUNAS
                                    " FROM integracao.portal_config"
                                    " WHERE idemp = :idemp";

// One row per company: the first save inserts, later ones update through the conflict on idemp,
// which needs a unique index on that column. A new setting has to be added to the insert columns,
// the values, the update list and PORTAL_CONFIG_COLUNAS; left out of the update list, it would be
// stored on the first save and ignored afterwards. A codfun_padrao of 0 means none and is stored
// as NULL.
const char* const kSqlSalvarConfig =
    "INSERT INTO integracao.portal_config"
    " (idemp, ativo, slug, nome_exibicao, pralix_host, pralix_porta, ambiente, logo_url, cor_principal,"
    " pedido_minimo, codfun_padrao, exibir_estoque, exibir_sem_estoque, habilitar_pedidos, habilitar_os,"
    " habilitar_financeiro, habilitar_documentos, atualizado_em)"
    " VALUES (:idemp, :ativo, :slug, :nome_exibicao, :pralix_host, :pralix_porta, :ambiente, :logo_url,"
    " :cor_principal, :pedido_minimo, NULLIF(:codfun_padrao, 0), :exibir_estoque, :exibir_sem_estoque,"
    " :habilitar_pedidos, :habilitar_os, :habilitar_financeiro, :habilitar_documentos, now())"
    " ON CONFLICT (idemp) DO UPDATE SET"
    " ativo = EXCLUDED.ativo, slug = EXCLUDED.slug, nome_exibicao = EXCLUDED.nome_exibicao,"
    " pralix_host = EXCLUDED.pralix_host, pralix_porta = EXCLUDED.pralix_porta, ambiente = EXCLUDED.ambiente,"
    " logo_url = EXCLUDED.logo_url, cor_principal = EXCLUDED.cor_principal,"
    " pedido_minimo = EXCLUDED.pedido_minimo, codfun_padrao = EXCLUDED.codfun_padrao,"
    " exibir_estoque = EXCLUDED.exibir_estoque, exibir_sem_estoque = EXCLUDED.exibir_sem_estoque,"
    " habilitar_pedidos = EXCLUDED.habilitar_pedidos, habilitar_os = EXCLUDED.habilitar_os,"
    " habilitar_financeiro = EXCLUDED.habilitar_financeiro,"
    " habilitar_documentos = EXCLUDED.habilitar_documentos, atualizado_em = now()"
    " RETURNING" PORTAL_CONFIG_COLUNAS;

// ---- Accesses ------------------------------------------------------------------

#define PORTAL_ACESSO_COLUNAS " id, codcli, usuario, ativo, trocar_senha, ultimo_acesso, criado_em, atualizado_em"

// The column list leaves out senha_hash and senha_salt on purpose to keep in mind: both this query
// and the save's RETURNING go straight into an answer, so adding them would send the digest to the
// caller.
const char* const kSqlObterAcesso = "SELECT" PORTAL_ACESSO_COLUNAS
                                    " FROM integracao.portal_acesso"
                                    " WHERE idemp = :idemp AND codcli = :codcli";

// The login is the customer's document without mask: the CNPJ of a legal
// entity (its letters in capitals), else the CPF's digits.
const char* const kSqlDocumentoCliente =
    "SELECT CASE WHEN stafisjrd = 'J'"
    " THEN upper(regexp_replace(COALESCE(cgc, ''), '[^0-9A-Za-z]', '', 'g'))"
    " ELSE regexp_replace(COALESCE(cpf, ''), '[^0-9]', '', 'g') END AS documento"
    " FROM geral.clientes"
    " WHERE cod = :codcli AND codemp = :idemp";

// Both branches set ativo and trocar_senha to true, so saving again also reopens a blocked access
// and marks its password for change. On conflict, criado_em and ultimo_acesso keep their values.
// The conflict target needs a unique index on (idemp, codcli).
const char* const kSqlSalvarAcesso =
    "INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo, trocar_senha)"
    " VALUES (:idemp, :codcli, :usuario, :hash, :salt, true, true)"
    " ON CONFLICT (idemp, codcli) DO UPDATE SET"
    " usuario = EXCLUDED.usuario, senha_hash = EXCLUDED.senha_hash, senha_salt = EXCLUDED.senha_salt,"
    " ativo = true, trocar_senha = true, atualizado_em = now()"
    " RETURNING" PORTAL_ACESSO_COLUNAS;

// Keeps the row and its digest and only clears ativo, which both the sign-in query and
// kSqlClienteDaSessao test.
const char* const kSqlBloquearAcesso =
    "UPDATE integracao.portal_acesso SET ativo = false, atualizado_em = now()"
    " WHERE idemp = :idemp AND codcli = :codcli";

// ---- Sign-in and branding ----------------------------------------------------------

const char* const kSqlPortalAtivo =
    "SELECT idemp, COALESCE(nome_exibicao, '') AS nome_exibicao,"
    " COALESCE(NULLIF(cor_principal, ''), '#176b4d') AS cor_principal"
    " FROM integracao.portal_config"
    " WHERE LOWER(slug) = :slug AND ativo";

// An access whose customer was deactivated ("cliente.excluir") signs in no more.
const char* const kSqlAcessoDoLogin =
    "SELECT a.codcli, a.senha_hash, a.senha_salt, COALESCE(a.ativo, false) AND COALESCE(c.ativo, true) AS ativo,"
    " COALESCE(a.trocar_senha, false) AS trocar_senha, c.nome, COALESCE(c.idtbprc, 0) AS idtbprc,"
    " COALESCE(p.habilitar_pedidos, false) AS pedidos, COALESCE(p.habilitar_os, false) AS os,"
    " COALESCE(p.habilitar_financeiro, false) AS financeiro,"
    " COALESCE(p.habilitar_documentos, false) AS documentos"
    " FROM integracao.portal_acesso a"
    " JOIN geral.clientes c ON c.cod = a.codcli"
    " JOIN integracao.portal_config p ON p.idemp = a.idemp"
    " WHERE a.idemp = :idemp AND LOWER(a.usuario) = :usuario"
    " LIMIT 1";

// The portal session's customer, while the portal is active, the access
// enabled and the customer active.
const char* const kSqlClienteDaSessao =
    "SELECT COALESCE(p.habilitar_pedidos, false) AS habilitar_pedidos,"
    " COALESCE(p.habilitar_os, false) AS habilitar_os,"
    " COALESCE(p.habilitar_financeiro, false) AS habilitar_financeiro,"
    " COALESCE(p.habilitar_documentos, false) AS habilitar_documentos"
    " FROM integracao.portal_config p"
    " JOIN integracao.portal_acesso a ON a.idemp = p.idemp AND a.codcli = :codcli AND a.ativo"
    " JOIN geral.clientes c ON c.cod = a.codcli AND COALESCE(c.ativo, true)"
    " WHERE p.idemp = :idemp AND p.ativo";

// Leaves atualizado_em alone, so that a sign-in does not look like a change made by saving or
// blocking the access.
const char* const kSqlRegistrarAcesso =
    "UPDATE integracao.portal_acesso SET ultimo_acesso = now()"
    " WHERE idemp = :idemp AND codcli = :codcli";

// A tenant not yet migrated has no print settings table: there is no logo.
const char* const kSqlTemImpressora = "SELECT to_regclass('public.cfg_impressora') IS NOT NULL";
// Run this only after kSqlTemImpressora answered true: PostgreSQL rejects a statement that names a
// missing table, even if it would return no rows.
const char* const kSqlLogoDanfe =
    "SELECT COALESCE(danfe_logo, '') AS danfe_logo"
    " FROM public.cfg_impressora"
    " WHERE idemp = :idemp";

// Works on its own copy and drops each CR and LF, joining the wrapped lines of an encoded logo:
// "ab\r\ncd" becomes "abcd".
std::string SemQuebras(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

// What a portal customer's session may send.
constexpr std::string_view kComandosDaSessaoPortal[] = {
    "portal.autenticar", "portal.branding",    "portal.produtos_listar", "portal.pedido_criar", "portal.pedidos_listar",
    "portal.os_listar",  "portal.os_obter",    "portal.financeiro",      "portal.documentos",   "portal.documento_pdf",
    "auth.logout",       "auth.validarsessao",
};

// A customer's login, one per portal of the tenant database.
std::string ChaveLoginPortal(const std::string& slug, const std::string& usuario) { return slug + "\n" + usuario; }

// Ties each command name to its method. A new customer command must also be added to
// kComandosDaSessaoPortal, or PortalSessionMayRun answers false for it; the five settings and
// access commands are absent from that list because they belong to the staff.
constexpr TCommandBase::TAction<TCommandPortal> kRotasPortal[] = {
    {"portal.configuracao_obter", &TCommandPortal::ProcessConfiguracaoObter},
    {"portal.configuracao_salvar", &TCommandPortal::ProcessConfiguracaoSalvar},
    {"portal.acesso_obter", &TCommandPortal::ProcessAcessoObter},
    {"portal.acesso_salvar", &TCommandPortal::ProcessAcessoSalvar},
    {"portal.acesso_bloquear", &TCommandPortal::ProcessAcessoBloquear},
    {"portal.autenticar", &TCommandPortal::ProcessAutenticar},
    {"portal.branding", &TCommandPortal::ProcessBranding},
    {"portal.produtos_listar", &TCommandPortal::ProcessProdutosListar},
    {"portal.pedido_criar", &TCommandPortal::ProcessPedidoCriar},
    {"portal.pedidos_listar", &TCommandPortal::ProcessPedidosListar},
    {"portal.os_listar", &TCommandPortal::ProcessOSListar},
    {"portal.os_obter", &TCommandPortal::ProcessOSObter},
    {"portal.financeiro", &TCommandPortal::ProcessFinanceiro},
    {"portal.documentos", &TCommandPortal::ProcessDocumentos},
    {"portal.documento_pdf", &TCommandPortal::ProcessDocumentoPDF},
};

}  // namespace

// The request's command name is passed through LogValue before it reaches the log, as are the
// other request texts logged in this class.
TServerResponsePtr TCommandPortal::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandPortal.Execute: " + LogValue(command));
  const std::string cmd = ToLower(command);
  // One frame for every action: unhandled failures answer with the prefix.
  return RunAction(cmd, kPrefixoFalha, [&]() -> TServerResponsePtr {
    // The route holds a member pointer, so the handler runs on this same object and sees its
    // token, session manager and current company.
    if (const auto* rota = FindAction(kRotasPortal, command)) return (this->*rota->Body)(params);
    Logger().Warning("Comando inválido em portal: " + LogValue(command));
    return Refusal("Comando Lupiva não reconhecido: " + command);
  });
}

// ---- Passwords -------------------------------------------------------------------

std::string TCommandPortal::NewSalt() {
  // Each saved password gets a new salt, so two customers with the same password have different
  // digests, and so has one customer who is given the same password again.
  std::string guid = NewGuidText();
  std::erase(guid, '-');
  return guid;
}

// The result is in capitals and the digest is case sensitive, so the customer must type it in
// capitals. Its ten characters satisfy kSenhaMinima.
std::string TCommandPortal::NewTemporaryPassword() {
  std::string guid = NewGuidText();
  // The opening brace has to go before the cut, or it would take the first of the ten places; the
  // closing one lies beyond them. "{3f2504e0-4f89-..." becomes "3f2504e04f89...", cut and raised
  // to "3F2504E04F".
  std::erase_if(guid, [](char c) { return c == '-' || c == '{'; });
  return ToUpper(guid.substr(0, 10));
}

// Stored digests depend on this exact layout: salt "ab" and password "cd" hash the text "ab:cd".
// Changing the separator, the order or the final lowercase would make every stored password fail,
// since DigestsIguais compares byte by byte.
std::string TCommandPortal::PasswordHash(std::string_view salt, std::string_view password) {
  std::string texto(salt);
  texto += ':';
  texto += password;
  return ToLower(Md5Hex(texto));
}

bool TCommandPortal::DigestsIguais(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both buffers, so unequal sizes must be turned away
  // first or it would read past the shorter one. This also makes an empty stored digest fail
  // against the 32 characters computed at sign-in.
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp answers 0 for equal buffers, and its running time depends on the length, not on
  // where the first difference lies.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string TCommandPortal::LogoDanfe(int32_t idemp) {
  // The table test comes first because the logo query itself would fail in a database without
  // public.cfg_impressora. Staying silent here lets the branding and the DANFE go on without a
  // logo.
  if (!ExecuteScalar(kSqlTemImpressora).AsBool()) return "";
  return SemQuebras(ExecuteScalar(kSqlLogoDanfe, {"idemp", idemp}).AsString());
}

bool TCommandPortal::PortalSessionMayRun(std::string_view command) {
  const std::string cmd = ToLower(command);
  // Only the incoming name is lowered, so the entries of the list must be written in lowercase to
  // match.
  for (std::string_view c : kComandosDaSessaoPortal)
    if (c == cmd) return true;
  return false;
}

void TCommandPortal::EncerrarSessoesDoCliente(int32_t codcli) {
  // Without a session manager there are no sessions to end, and the access change itself still
  // stands.
  if (!FSessionManager) return;
  // All these keys are needed together, since customer codes may repeat between databases: closing
  // customer 15 of company 2 here must leave customer 15 of company 2 in another tenant signed in.
  // The origin test keeps the staff's sessions out.
  const std::string banco = CurrentDatabaseName();
  const int32_t idemp = CurrentCompanyID;
  const int32_t encerradas = FSessionManager->RemoveSessionsIf([&](const TClientInfo& c) {
    return c.Origin == TSessionOrigin::soPortalCustomer && c.DatabaseName == banco && c.CompanyID == idemp &&
           c.PortalCustomerID == codcli;
  });
  // A customer who was not signed in is the ordinary case and leaves no log entry.
  if (encerradas > 0)
    Logger().Info(
        fmt::format("Sessões do Lupiva encerradas | Empresa={} | Cliente={} | Sessões={}", idemp, codcli, encerradas));
}

// Has three outcomes: true with `cliente` filled; false with the answer in `recusa`, which the
// caller must return at once; or an exception when the feature is off. Call it before reading
// tenant data, and use `cliente` only after true, because it is filled before the database check.
bool TCommandPortal::ClienteDaSessao(const char* flag, const char* refusal, TClientePortal& cliente,
                                     TServerResponsePtr& recusa) {
  TClientInfoPtr info = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr;
  // A staff or web server session carries no customer, so it is refused here even if its token is
  // valid.
  if (!info || info->Origin != TSessionOrigin::soPortalCustomer || info->PortalCustomerID < 1) {
    recusa = Refusal(kMsgNaoAutenticado, TRequestStatus::rsUnauthorized);
    return false;
  }
  cliente.IdEmp = info->CompanyID;
  cliente.CodCli = info->PortalCustomerID;
  // Asked again on each call instead of trusting what was true at sign-in, so a block, a
  // deactivated customer or a portal switched off takes effect on the next command.
  json::array rows = ExecuteQuery(kSqlClienteDaSessao, {"idemp", cliente.IdEmp, "codcli", cliente.CodCli});
  if (rows.empty()) {
    // Blocked, or the portal switched off, since the sign-in: the session ends.
    FSessionManager->RemoveSession(FToken);
    recusa = Refusal(kMsgNaoAutenticado, TRequestStatus::rsUnauthorized);
    return false;
  }
  // `flag` must be one of the column aliases of kSqlClienteDaSessao. A feature that is off raises
  // an error but keeps the session, unlike a blocked access, because the customer may still use
  // the other features.
  if (flag && !JBool(rows.front().as_object(), flag)) throw std::runtime_error(refusal);
  return true;
}

// ---- Settings ------------------------------------------------------------------

TServerResponsePtr TCommandPortal::ProcessConfiguracaoObter(const json::object&) {
  json::array rows = ExecuteQuery(kSqlObterConfig, {"idemp", CurrentCompanyID});
  json::object config;
  if (!rows.empty()) {
    config = std::move(rows.front().as_object());
  } else {
    // A company that has not saved its settings gets these values to start from. Nothing is
    // written here, and ativo stays false, so the portal cannot be signed in to until the staff
    // save it as active.
    JAdd(config, "idemp", CurrentCompanyID);
    JAdd(config, "ativo", false);
    JAdd(config, "slug", "");
    JAdd(config, "nome_exibicao", "");
    JAdd(config, "pralix_host", kHostPadrao);
    JAdd(config, "pralix_porta", kPortaPadrao);
    JAdd(config, "ambiente", kAmbientePadrao);
    JAdd(config, "cor_principal", kCorPadrao);
    JAdd(config, "pedido_minimo", 0.0);
    JAdd(config, "habilitar_pedidos", true);
    JAdd(config, "habilitar_os", false);
    JAdd(config, "habilitar_financeiro", false);
    JAdd(config, "habilitar_documentos", false);
  }
  json::object data;
  JAdd(data, "configuracao", std::move(config));
  return Ok("Configuração do Lupiva carregada", std::move(data));
}

TServerResponsePtr TCommandPortal::ProcessConfiguracaoSalvar(const json::object& params) {
  // The settings right is tested before the request is read, so a caller without it gets the same
  // refusal whatever was sent.
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  // Stored in lowercase; sign-in and branding lower the requested slug too, and so "Loja" and
  // "loja" reach the same portal.
  const std::string slug = ToLower(ParamText(params, "slug"));
  const std::string nome = ParamText(params, "nome_exibicao");
  ValidateRequired(slug, "Identificador do portal");
  ValidateRequired(nome, "Nome de exibição");
  // clang-format off
  json::array rows = ExecuteQuery(
      kSqlSalvarConfig,
      {"idemp", CurrentCompanyID, "ativo", JBool(params, "ativo", false), "slug", slug, "nome_exibicao", nome,
       "pralix_host", ParamTextOr(params, "pralix_host", kHostPadrao), "pralix_porta",
       GetIntField(params, "pralix_porta", kPortaPadrao), "ambiente",
       ParamTextOr(params, "ambiente", kAmbientePadrao), "logo_url", ParamText(params, "logo_url"),
       "cor_principal", ParamTextOr(params, "cor_principal", kCorPadrao), "pedido_minimo",
       JFloat(params, "pedido_minimo", 0.0), "codfun_padrao", GetIntField(params, "codfun_padrao", 0),
       "exibir_estoque", JBool(params, "exibir_estoque", true), "exibir_sem_estoque",
       JBool(params, "exibir_sem_estoque", false), "habilitar_pedidos", JBool(params, "habilitar_pedidos", true),
       "habilitar_os", JBool(params, "habilitar_os", false), "habilitar_financeiro",
       JBool(params, "habilitar_financeiro", false), "habilitar_documentos",
       JBool(params, "habilitar_documentos", false)});
  // clang-format on
  LogAudit("portal.configuracao_salvar", params);
  json::object data;
  // Answers with the row as stored, after the defaults and the NULLIF were applied, so the caller
  // can show it without reading it again.
  JAdd(data, "configuracao", rows.empty() ? json::value(json::object{}) : std::move(rows.front()));
  return Ok("Configuração do Lupiva salva", std::move(data));
}

// ---- Accesses ------------------------------------------------------------------

TServerResponsePtr TCommandPortal::ProcessAcessoObter(const json::object& params) {
  const int32_t codcli = GetIntField(params, "codcli", 0);
  // Catches a missing codcli as well, since that reads as 0.
  if (codcli < 1) throw std::runtime_error("Cliente é obrigatório");
  json::array rows = ExecuteQuery(kSqlObterAcesso, {"idemp", CurrentCompanyID, "codcli", codcli});
  json::object data;
  const bool tem = !rows.empty();
  // "acesso" is left out when the customer has no access; callers should go by "hasAccess", which
  // is present in both cases.
  if (tem) JAdd(data, "acesso", std::move(rows.front()));
  JAdd(data, "hasAccess", tem);
  return Ok("Acesso do Lupiva consultado", std::move(data));
}

// Creates an access or resets an existing one: the login comes from the customer's record, the
// password from the request or NewTemporaryPassword, and only the salted digest is stored. Running
// it twice without "senha" replaces the first password with another.
TServerResponsePtr TCommandPortal::ProcessAcessoSalvar(const json::object& params) {
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  const int32_t codcli = GetIntField(params, "codcli", 0);
  if (codcli < 1) throw std::runtime_error("Cliente é obrigatório");
  json::array cliente = ExecuteQuery(kSqlDocumentoCliente, {"codcli", codcli, "idemp", CurrentCompanyID});
  if (cliente.empty()) throw std::runtime_error("Cliente não encontrado");
  // Taken from the record and not from the request: "12.abc.345/01de-35" of a legal entity gives
  // the login "12ABC34501DE35". Sign-in ignores letter case but does not strip the mask. A
  // customer without a document is stopped by the next check, as there would be no login to type.
  const std::string usuario = JStr(cliente.front().as_object(), "documento");
  ValidateRequired(usuario, "CPF/CNPJ do cliente");

  std::string senha = ParamText(params, "senha");
  if (senha.empty()) senha = NewTemporaryPassword();
  // Counts characters, not bytes: "ação12" has six characters in eight bytes and is accepted. The
  // test follows the fallback above, so an empty password is replaced and not refused.
  if (Utf8Length(senha) < kSenhaMinima)
    throw std::runtime_error(fmt::format("A senha do Lupiva deve ter pelo menos {} caracteres", kSenhaMinima));
  const std::string salt = NewSalt();
  // clang-format off
  json::array rows = ExecuteQuery(kSqlSalvarAcesso, {"idemp", CurrentCompanyID, "codcli", codcli, "usuario",
                                                     usuario, "hash", PasswordHash(salt, senha), "salt", salt});
  // clang-format on
  // A new password signs the customer out everywhere.
  EncerrarSessoesDoCliente(codcli);
  // Built by hand instead of passing `params`, which may hold the password in clear and would put
  // it in the audit trail.
  json::object auditado;
  JAdd(auditado, "codcli", codcli);
  JAdd(auditado, "usuario", json::string(usuario));
  LogAudit("portal.acesso_salvar", auditado);

  // The password in clear goes once to the staff member who gave or asked for it.
  json::object data;
  JAdd(data, "codcli", codcli);
  JAdd(data, "usuario", json::string(usuario));
  JAdd(data, "senha_provisoria", json::string(senha));
  JAdd(data, "acesso", rows.empty() ? json::value(json::object{}) : std::move(rows.front()));
  return Ok("Acesso ao Lupiva liberado", std::move(data));
}

TServerResponsePtr TCommandPortal::ProcessAcessoBloquear(const json::object& params) {
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  const int32_t codcli = GetIntField(params, "codcli", 0);
  // The row is blocked before the sessions are ended. The other way round, the customer could sign
  // in again between the two steps and open a new session.
  ExecuteCommand(kSqlBloquearAcesso, {"idemp", CurrentCompanyID, "codcli", codcli});
  EncerrarSessoesDoCliente(codcli);
  LogAudit("portal.acesso_bloquear", params);
  return Ok("Acesso ao Lupiva bloqueado");
}

// ---- Sign-in and branding --------------------------------------------------------

TServerResponsePtr TCommandPortal::ProcessAutenticar(const json::object& params) {
  // The query compares LOWER(usuario) with this value. Lowering it before the attempt key is built
  // also makes spellings that differ in case share one count.
  const std::string usuario = ToLower(ParamText(params, "usuario"));
  const std::string senha = JStr(params, "senha");
  const std::string slug = ToLower(ParamText(params, "slug"));
  ValidateRequired(slug, "Empresa do portal");

  // The caller must already hold a session: its database is the one searched, and the portal
  // session is created from it.
  TClientInfoPtr sessao = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr;
  if (!sessao) return Refusal(kMsgNaoAutenticado, TRequestStatus::rsUnauthorized);
  // Counted apart from the staff's sign-ins: the portal's web server guessing
  // never blocks the staff's sign-ins from its address.
  TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alPortal, sessao->DatabaseName,
                            ChaveLoginPortal(slug, usuario), RequestPeerAddress);
  // Tested before the first query, so a blocked login costs no database work and is refused even
  // with the right password.
  if (tentativa.Bloqueada()) {
    Logger().Warning(
        fmt::format("Login do Lupiva bloqueado por excesso de tentativas | Portal={} | Login={} | "
                    "DB={} | Endereço={}",
                    LogValue(slug), LogValue(usuario), LogValue(sessao->DatabaseName), RequestPeerAddress));
    return Refusal(kMsgMuitasTentativasLogin);
  }

  json::array portal = ExecuteQuery(kSqlPortalAtivo, {"slug", slug});
  if (portal.empty()) return Refusal("Portal da empresa não encontrado ou inativo");
  const int32_t idemp = static_cast<int32_t>(JInt(portal.front().as_object(), "idemp"));

  // The company comes from the portal found by slug, so the same document registered with two
  // companies signs in to the one whose portal was opened.
  json::array rows = ExecuteQuery(kSqlAcessoDoLogin, {"idemp", idemp, "usuario", usuario});
  const char* const kInvalido = "Usuário ou senha inválidos";
  // Points into `rows`, which must stay alive and unchanged to the end of the method.
  const json::object* a = rows.empty() ? nullptr : &rows.front().as_object();
  const bool confere =
      a && DigestsIguais(PasswordHash(JStr(*a, "senha_salt"), senha), JStr(*a, "senha_hash")) && JBool(*a, "ativo");
  // An unknown login, a wrong password and a disabled access share one refusal and all count as
  // failed attempts, so the answer does not tell which logins exist.
  if (!confere) {
    tentativa.Falhou();
    return Refusal(kInvalido);
  }
  // Reached only when digest and active flag both passed, so a right password on a disabled access
  // does not count as a success.
  tentativa.Conferiu();

  const int32_t codcli = static_cast<int32_t>(JInt(*a, "codcli"));
  ExecuteCommand(kSqlRegistrarAcesso, {"idemp", idemp, "codcli", codcli});
  // FSessionManager cannot be null here, because `sessao` came from it. The new token, not the web
  // server's own, is what the customer's commands must run on: ClienteDaSessao reads company and
  // customer from its session.
  const std::string token = FSessionManager->CreatePortalSession(*sessao, idemp, codcli, JStr(*a, "nome"));
  json::object cliente;
  JAdd(cliente, "codcli", codcli);
  JAdd(cliente, "nome", a->at("nome"));
  JAdd(cliente, "idtbprc", JInt(*a, "idtbprc"));
  JAdd(cliente, "trocar_senha", JBool(*a, "trocar_senha"));
  json::object recursos;
  // The names double as column aliases of kSqlAcessoDoLogin and as members of the answer, so
  // renaming one means changing both. They let the portal choose what to offer; ClienteDaSessao
  // tests the stored flags again when a view is opened.
  for (const char* k : {"pedidos", "os", "financeiro", "documentos"}) JAdd(recursos, k, JBool(*a, k));
  json::object data;
  JAdd(data, "token", json::string(token));
  JAdd(data, "cliente", std::move(cliente));
  JAdd(data, "recursos", std::move(recursos));
  return Ok("Cliente autenticado no Lupiva", std::move(data));
}

TServerResponsePtr TCommandPortal::ProcessBranding(const json::object& params) {
  const std::string slug = ToLower(ParamText(params, "slug"));
  if (slug.empty()) throw std::runtime_error("Slug inválido");
  json::array rows = ExecuteQuery(kSqlPortalAtivo, {"slug", slug});
  json::object data;
  // An unknown or inactive slug is answered as a success with a neutral look, so the page can
  // still be drawn, whereas an empty slug is an error.
  if (rows.empty()) {
    JAdd(data, "nome_exibicao", "");
    JAdd(data, "cor_principal", kCorPadrao);
    JAdd(data, "logo_base64", "");
    return Ok("Portal não configurado", std::move(data));
  }
  const json::object& p = rows.front().as_object();
  JAdd(data, "nome_exibicao", json::string(JStr(p, "nome_exibicao")));
  JAdd(data, "cor_principal", json::string(JStr(p, "cor_principal")));
  // The company is the one that owns the slug, as the caller's session may belong to another.
  JAdd(data, "logo_base64", json::string(LogoDanfe(static_cast<int32_t>(JInt(p, "idemp")))));
  return Ok("Branding carregado", std::move(data));
}

}  // namespace velmar
