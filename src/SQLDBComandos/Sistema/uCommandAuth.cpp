#include "SQLDBComandos/Sistema/uCommandAuth.h"

#include "SQLDBComandos/Sistema/uCatalogoBancos.h"
#include "SQLDBComandos/Sistema/uLimiteLogin.h"
#include "SQLDBComandos/Sistema/uListaLogins.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace velmar {

namespace {

const char* const kSqlListarEmpresas =
    "SELECT cod, nome, cnpj, fantazia, uf, cidade"
    " FROM public.empresa"
    " ORDER BY nome";

// The login as the users' look-up below folds it: the key its failures are
// counted by.
const char* const kSqlChaveLogin = "SELECT LOWER(CAST(:login AS text)) AS chave";

const char* const kSqlUsuarioExiste =
    "SELECT 1"
    " FROM usuario.\"user\""
    " WHERE LOWER(login) = LOWER(:login)";

const char* const kSqlBuscarUsuarioLogin =
    "SELECT cod, login, nome, email, senha, status"
    " FROM usuario.\"user\""
    " WHERE LOWER(login) = LOWER(:login)";

const char* const kSqlAcessoAtivo =
    "SELECT ae.cod_empresa, ae.status"
    " FROM usuario.acesso_empresa ae"
    " WHERE ae.cod_user = :uid"
    " AND ae.cod_empresa = :eid"
    " AND ae.status = TRUE";

const char* const kSqlContarAcessoEmpresa =
    "SELECT COUNT(*)"
    " FROM usuario.acesso_empresa"
    " WHERE cod_user=:uid"
    " AND cod_empresa=:eid";

const char* const kSqlBundleUsuario =
    "SELECT cod, login, nome, email, status, troca_senha, modulo_padrao, md_padrao, md_financeiro, md_cartao,"
    " md_cobranc_bco, md_compras, md_config, md_contabilidade, md_cheque, md_emprestimo, md_frotas,"
    " md_transportadora, md_vendas, md_estoque, md_servico, md_obras, md_rh, md_hotel, acesso_financeiro,"
    " acesso_cartao"
    " FROM usuario.\"user\""
    " WHERE cod = :user_cod";

const char* const kSqlBundleEmpresa =
    "SELECT cod, nome, cnpj, fantazia, insc_estadual, insc_munic, ender, numero, bairro, cep, cidade, uf,"
    " tel, email, site, CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente_nfe"
    " FROM public.empresa"
    " WHERE cod = :empresa_cod";

const char* const kSqlBundleConfig =
    "SELECT coduser, logouf, logftmp, vldcnt, vlddta, trcsnha, trcsnhaop, trcsnhadta, trcsnhaprido,"
    " tmpiacess, tmpfacess, tmphrs"
    " FROM usuario.config"
    " WHERE coduser = :user_cod";

const char* const kSqlBundleEmpresasAcesso =
    "SELECT e.cod, e.nome, e.fantazia, e.cnpj, e.uf, e.cidade,"
    " CASE WHEN e.operacional = 'true' THEN 1 ELSE 2 END AS ambiente_nfe"
    " FROM public.empresa e"
    " WHERE EXISTS (SELECT 1 FROM usuario.acesso_empresa ae WHERE ae.cod_empresa=e.cod AND"
    " ae.cod_user=:user_cod AND ae.status=TRUE)"
    " OR (NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa ae WHERE ae.cod_empresa=e.cod AND"
    " ae.cod_user=:user_cod)"
    " AND e.idcliente IS NOT NULL"
    " AND e.idcliente > 0"
    " AND EXISTS (SELECT 1 FROM usuario.acesso_empresa ag JOIN public.empresa origem ON"
    " origem.cod=ag.cod_empresa WHERE ag.cod_user=:user_cod AND ag.status=TRUE AND"
    " origem.idcliente=e.idcliente))"
    " ORDER BY e.nome, e.cod";

const char* const kSqlBundleFuncoes =
    "SELECT cod, nome_modulo, cod_user, novo, salvar, alterar, consulta, deleta, imprimir, cancelar, desfaz,"
    " dataretroativa"
    " FROM usuario.funcao"
    " WHERE cod_user = :user_cod"
    " ORDER BY nome_modulo";

const char* const kCodeLogin = "ERR_LOGIN";
const char* const kCodePdvLogin = "ERR_PDV_LOGIN";
const char* const kCodeTrocarEmpresa = "ERR_TROCAR_EMPRESA";

// Refusals of sign-in: the message is what the client reads.
class ELoginRecusado : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* const kMsgCredenciaisInvalidas = "Erro na autenticação: Credenciais inválidas";

// SQLSTATEs of a role reading a database that is not its own: no privilege on
// the schema, or no such schema or table there.
bool PapelSemAcessoAoBanco(const EDatabaseError& e) {
  const std::string& estado = e.SqlState();
  return estado == "42501" || estado == "3F000" || estado == "42P01";
}

struct TConferenciaBanco {
  std::string Chave;  // the login as the database folds it
  bool Tenant = false;
  bool Existe = false;  // a user of that login exists there
};

// What the server's lists already tell of a sign-in on a database the
// request names, with no place, check or connect: a role that cannot log in
// (no tenant database of it), a made-up login, a database that is not the
// role's. Empty: only the role's check can tell. Raises ELoginAdiado while a
// list is being read.
std::optional<TConferenciaBanco> ConferidoPelasListas(TDatabaseManager& pool, TBancoNomeado nomeado,
                                                      const std::string& banco, const std::string& papel,
                                                      const std::string& login) {
  switch (ConsultarPapel(papel)) {
    case TBancoNomeado::bnNenhum: return TConferenciaBanco{login, false, false};
    case TBancoNomeado::bnAguarde: throw ELoginAdiado();
    case TBancoNomeado::bnListado:
    case TBancoNomeado::bnDesconhecido: break;
  }
  if (nomeado != TBancoNomeado::bnListado) return std::nullopt;
  const TJulgamentoLogin lista = ConsultarLogin(pool, banco, papel, login);
  switch (lista.Resposta) {
    case TLoginNaLista::lnAguarde: throw ELoginAdiado();
    case TLoginNaLista::lnExiste: return TConferenciaBanco{lista.Chave, true, true};
    case TLoginNaLista::lnNenhum: return TConferenciaBanco{lista.Chave, true, false};
    case TLoginNaLista::lnNaoTenant: return TConferenciaBanco{login, false, false};
    case TLoginNaLista::lnTalvez: break;
  }
  return std::nullopt;
}

// The key of a sign-in on a database the request names, whether that
// database may hold sessions of the role, and whether the login is a user
// there: read on the role's own check connection (no connection of the
// sign-in's own for a made-up login or a database that is not the role's),
// before any statement of the command base: the base reads a database's
// column list with its first statement there, and must never read it as a
// role that is no tenant's there (it would see no columns). Nothing when the
// role's checks there are at their cap (the line waits and runs again).
std::optional<TConferenciaBanco> ConferirBancoNomeado(TDatabaseManager& pool, const std::string& banco,
                                                      const std::string& papel, const std::string& login) {
  static const std::string kSqlConferirBanco =
      std::string("SELECT LOWER(CAST($1 AS text)) AS chave, ") + kSqlEhBancoTenantDoPapel + " AS tenant";
  static const std::string kSqlLoginExiste =
      "SELECT 1"
      " FROM usuario.\"user\""
      " WHERE LOWER(login) = LOWER($1)"
      " LIMIT 1";
  const std::vector<TPgParam> params{TPgParam::Text(login)};
  TConferenciaBanco c;
  // Both statements within one check place: a line given a place never
  // waits for a second one behind the lines it was given before.
  const bool conferido = ComConexaoDoPapel(pool, banco, papel, [&](TPgConnection& conn) {
    c = TConferenciaBanco{};
    c.Chave = login;
    const TPgResult r = conn.ExecParams(kSqlConferirBanco, params);
    if (r.Rows() == 1) {
      c.Chave = r.Value(0, 0);
      c.Tenant = std::string_view(r.Value(0, 1)) == "t";
    }
    if (!c.Tenant) return;
    c.Existe = conn.ExecParams(kSqlLoginExiste, params).Rows() > 0;
  });
  if (!conferido) return std::nullopt;
  return c;
}

// Direct credentials live for one command only: cleared on every path.
class TDirectCredentials {
 public:
  explicit TDirectCredentials(TCommandBase& cmd) : FCmd(cmd) {}
  ~TDirectCredentials() { FCmd.ClearDirectCredentials(); }
  TDirectCredentials(const TDirectCredentials&) = delete;
  TDirectCredentials& operator=(const TDirectCredentials&) = delete;
  void Set(const std::string& clientId, const std::string& dbName, const std::string& dbUser) {
    FCmd.SetDirectCredentials(clientId, dbName, dbUser);
  }

 private:
  TCommandBase& FCmd;
};

std::string ClienteLogin(const std::string& login, int32_t empresaCod) {
  return fmt::format("pdv-{}-{}", login, empresaCod);
}

std::string Prefixo(const std::string& token, size_t n) { return token.substr(0, n); }

bool IsLowerHexDigest(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The user's name as the audit trail and the point of sale show it: the
// row's name, else the login as sent.
std::string NomeUsuario(const json::object& user, const std::string& login) {
  auto it = user.find("nome");
  if (it != user.end() && it->value().is_string() && !Trim(std::string(it->value().get_string())).empty())
    return std::string(it->value().get_string());
  return login;
}

void MoveMember(json::object& from, json::object& to, std::string_view key) {
  auto it = from.find(key);
  if (it == from.end()) return;
  to.emplace(key, std::move(it->value()));
}

TServerResponsePtr Falha(const std::string& message, const char* code = nullptr) {
  auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsError, message);
  if (code) reply->Code = code;
  return reply;
}

// Sign-in answers name their failure with a code the client reads.
TServerResponsePtr WithCode(TServerResponsePtr reply, const char* code) {
  if (reply->Status == TRequestStatus::rsError) reply->Code = code;
  return reply;
}

// A failed sign-in: the connection it opened under its own client id is
// closed at once (nobody signs in with it), and a database that could not be
// reached is named without the driver's text (host, port), which the pool
// has logged. That includes a connection lost on the way and the seconds
// after the database came back, while the pool still holds off new
// connections and the base finds none, or the role's check connection is
// not rebuilt yet.
TServerResponsePtr FalhaLogin(TDatabaseManager* pool, const std::string& clientId, const std::exception& e,
                              const char* code) {
  if (pool && !clientId.empty()) pool->CloseClientConnections(clientId);
  const bool perdida = dynamic_cast<const EDatabaseError*>(&e) && !dynamic_cast<const EOutcomeUncertain*>(&e) &&
                       (dynamic_cast<const EConnectionLost*>(&e) || TCommandBase::IsConnectionLostError(e.what()));
  if (perdida || dynamic_cast<const EDatabaseUnavailable*>(&e) || dynamic_cast<const EEntryUnavailable*>(&e) ||
      dynamic_cast<const ESemConexao*>(&e))
    return Falha(std::string("Erro na autenticação: ") + kMsgDatabaseUnavailable, code);
  return Falha(TextoParaCliente(e), code);
}

// A delayed sign-in's stand-in reply: its connection drops it, waits the
// delay and runs the line again.
TServerResponsePtr Adiado() {
  return std::make_unique<TServerResponse>(TRequestStatus::rsError, kMsgMuitasTentativasLogin);
}

// A holder at its fresh sessions' cap is refused like the other sign-ins, a
// few lines at a time; false for any other failure.
bool LogSessaoRecusada(const char* onde, const std::exception& e) {
  if (!dynamic_cast<const ESessionLimit*>(&e)) return false;
  LogLoginRecusado(std::string(onde) + e.what() + " | Endereço=" + RequestPeerAddress);
  return true;
}

// The fields every sign-in reads, trimmed; login, password and company are
// required, in that order.
struct TPedidoLogin {
  std::string Login;
  std::string Senha;
  int32_t Empresa = 0;
  std::string DbUser;
  std::string DbName;
};

TPedidoLogin LerPedidoLogin(const json::object& params) {
  TPedidoLogin p;
  p.Login = Trim(JStr(params, "login"));
  p.Senha = Trim(JStr(params, "senha"));
  p.Empresa = static_cast<int32_t>(JInt(params, "empresa_cod"));
  p.DbUser = Trim(JStr(params, "dbuser"));
  p.DbName = Trim(JStr(params, "dbname"));
  if (p.Login.empty()) throw ELoginRecusado("Login é obrigatório");
  if (p.Senha.empty()) throw ELoginRecusado("Senha é obrigatória");
  if (p.Empresa < 1) throw ELoginRecusado("Empresa é obrigatória");
  return p;
}

}  // namespace

std::string TCommandAuth::CriptografarSenha(const std::string& senha) { return ToLower(Md5Hex(senha)); }

bool TCommandAuth::SenhaConfere(const std::string& stored, const std::string& sent) {
  const std::string s = ToLower(Trim(stored));
  // A stored digest is compared with the digest only: the digest itself must
  // not work as a password.
  if (IsLowerHexDigest(s)) return s == CriptografarSenha(sent);
  return !s.empty() && s == ToLower(Trim(sent));
}

TServerResponsePtr TCommandAuth::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandAuth> kAcoes[] = {
      {"auth.listarempresas", &TCommandAuth::ProcessListarEmpresas},
      {"auth.login", &TCommandAuth::ProcessLogin},
      {"auth.pdvlogin", &TCommandAuth::ProcessPDVLogin},
      {"auth.trocar_empresa", &TCommandAuth::ProcessTrocarEmpresa},
      {"auth.logout", &TCommandAuth::ProcessLogout},
      {"auth.validarsessao", &TCommandAuth::ProcessValidarSessao},
      {"auth.obterdadosusuario", &TCommandAuth::ProcessObterDadosUsuario},
      {"auth.ping", &TCommandAuth::ProcessPing},
      {"pdv.ping", &TCommandAuth::ProcessPing},
  };
  // What escapes an action's own handling is logged under the command as
  // received and answered with its bare message.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "")) return r;
  Logger().Warning("Comando inválido em auth: " + LogValue(command));
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandAuth::ProcessPing(const json::object&) {
  auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "pong");
  reply->Data.emplace("valid", FSessionManager && FSessionManager->ValidateToken(FToken));
  return reply;
}

json::object TCommandAuth::ValidarCredenciais(const std::string& login, const std::string& senha, int32_t empresaCod) {
  auto& log = Logger();
  try {
    json::array users = ExecuteQuery(kSqlBuscarUsuarioLogin, {"login", login});
    if (users.empty()) {
      LogLoginRecusado("Usuário não encontrado no banco: " + LogValue(login));
      throw ELoginRecusado("Usuário não encontrado");
    }
    json::object user = std::move(users.front().as_object());

    if (!SenhaConfere(JStr(user, "senha"), senha)) {
      LogLoginRecusado("Senha inválida para usuário: " + LogValue(login));
      throw ELoginRecusado("Senha inválida");
    }
    const int32_t userCod = static_cast<int32_t>(JInt(user, "cod"));
    if (!JBool(user, "status", false)) {
      log.Warning(fmt::format("Usuário está desativado: cod={}", userCod));
      throw ELoginRecusado("Usuário desativado");
    }

    switch (ConsultarAcessoEmpresa(*this, userCod, empresaCod)) {
      case TAcessoEmpresa::aeAtivo: break;
      case TAcessoEmpresa::aeDesativado:
        log.Warning(fmt::format("Acesso à empresa está desativado para user_cod={}", userCod));
        throw ELoginRecusado("Acesso à empresa desativado");
      case TAcessoEmpresa::aeNegado:
        log.Warning(fmt::format("Usuário não possui acesso à empresa: {}", empresaCod));
        throw ELoginRecusado(kMsgSemAcessoEmpresa);
      case TAcessoEmpresa::aeGrupo:
        ConcederAcessoGrupo(*this, userCod, empresaCod);
        log.Warning(fmt::format("Acesso auto-concedido (mesmo grupo): user={} empresa={}", userCod, empresaCod));
        break;
    }
    return user;
  } catch (const EDatabaseError& e) {
    log.Error(std::string("Erro ao validar credenciais: ") + e.what());
    // The role may not read that database's users (another tenant's role, or
    // no tenant database at all): refused like wrong credentials, the
    // driver's text in the log only.
    if (PapelSemAcessoAoBanco(e)) throw ELoginRecusado(kMsgCredenciaisInvalidas);
    throw;
  } catch (const ELoginRecusado&) {
    throw;  // logged where it was decided
  } catch (const std::exception& e) {
    log.Error(std::string("Erro ao validar credenciais: ") + e.what());
    throw;
  }
}

json::object TCommandAuth::VerificarLogin(const std::string& banco, const std::string& papel, const std::string& login,
                                          const std::string& senha, int32_t empresaCod) {
  const std::string endereco = RequestPeerAddress;
  const auto bloqueado = [&] {
    LogLoginBloqueado(fmt::format("Login bloqueado por excesso de tentativas | Login={} | DB={} | Endereço={}",
                                  LogValue(login), LogValue(banco), endereco));
    return ELoginRecusado(kMsgMuitasTentativasLogin);
  };

  // Failures are counted by the login as the database matches it, so every
  // spelling that signs in as one user counts as that user.
  TConferenciaBanco conferido;
  std::optional<TConferenciaBanco> daLista;  // told by the list of logins: no check of the role
  if (papel.empty()) {
    if (!banco.empty()) {
      FVagaLogin.emplace(banco);
      if (!FVagaLogin->Tomada()) throw ELoginAdiado();
    }
    json::array rows = ExecuteQuery(kSqlChaveLogin, {"login", login});
    conferido.Chave = rows.empty() ? login : JStr(rows.front().as_object(), "chave", login);
    conferido.Tenant = true;
    conferido.Existe = !ExecuteQuery(kSqlUsuarioExiste, {"login", login}).empty();
  } else if (FDatabaseManager) {
    // Only a database the server lists is tried: any other name is refused
    // before the password is compared and before any connect.
    const TBancoNomeado nomeado = ConsultarBanco(banco);
    switch (nomeado) {
      case TBancoNomeado::bnNenhum:
        if (LimiteLogin().NaoTenant(endereco)) throw bloqueado();
        LogLoginRecusado("Sessão recusada: não é banco de tenant | DB=" + LogValue(banco));
        throw ELoginRecusado(kMsgCredenciaisInvalidas);
      case TBancoNomeado::bnAguarde: throw ELoginAdiado();
      case TBancoNomeado::bnDesconhecido:
      case TBancoNomeado::bnListado: break;
    }
    daLista = ConferidoPelasListas(*FDatabaseManager, nomeado, banco, papel, login);
    if (daLista) {
      conferido = *daLista;
    } else {
      FVagaLogin.emplace(nomeado == TBancoNomeado::bnListado ? banco : kBancoNaoResolvido);
      if (!FVagaLogin->Tomada()) throw ELoginAdiado();
      try {
        std::optional<TConferenciaBanco> c = ConferirBancoNomeado(*FDatabaseManager, banco, papel, login);
        if (!c) throw ELoginAdiado();
        conferido = std::move(*c);
      } catch (const EDatabaseUnavailable& e) {
        // The role does not exist, or does not log in with the server's
        // password: no tenant database of that role.
        if (!IsLoginRefusal(e.Detail())) throw;
        LogLoginRecusado("Login recusado pelo banco: " + LogValue(e.Detail()));
        conferido.Chave = login;
      }
    }
  }

  // Made-up logins count apart from known users: they never delay a known
  // user's sign-in from that address.
  TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alUsuario, banco, conferido.Chave, endereco, conferido.Existe);
  if (tentativa.Bloqueada()) throw bloqueado();
  if (tentativa.Adiada()) throw ELoginAdiado();
  if (!conferido.Tenant) {
    tentativa.Falhou();
    LogLoginRecusado(fmt::format("Sessão recusada: não é banco de tenant deste papel | DB={} | Papel={}",
                                 LogValue(banco), LogValue(papel)));
    throw ELoginRecusado(kMsgCredenciaisInvalidas);
  }
  if (!conferido.Existe) {
    // Found on the role's own connection: no connection of the sign-in's own.
    tentativa.Falhou();
    LogLoginRecusado("Usuário não encontrado no banco: " + LogValue(login));
    throw ELoginRecusado("Usuário não encontrado");
  }
  // A login the list knows takes its database's sign-in place only now,
  // past its address's delay: a line waiting a delay holds no place.
  if (daLista) {
    FVagaLogin.emplace(banco);
    if (!FVagaLogin->Tomada()) throw ELoginAdiado();
  }
  try {
    json::object user = ValidarCredenciais(login, senha, empresaCod);
    tentativa.Conferiu();
    return user;
  } catch (const ELoginRecusado&) {
    tentativa.Falhou();
    throw;
  }
}

json::object TCommandAuth::CarregarDadosCompletos(int32_t userCod, int32_t empresaCod) {
  try {
    json::object bundle;
    json::array usuario = ExecuteQuery(kSqlBundleUsuario, {"user_cod", userCod});
    if (usuario.empty()) throw ELoginRecusado("Usuário não encontrado ao carregar dados completos");
    json::array empresa = ExecuteQuery(kSqlBundleEmpresa, {"empresa_cod", empresaCod});
    if (empresa.empty()) throw ELoginRecusado("Empresa não encontrada ao carregar dados completos");
    json::array config = ExecuteQuery(kSqlBundleConfig, {"user_cod", userCod});
    json::array acesso = ExecuteQuery(kSqlBundleEmpresasAcesso, {"user_cod", userCod});
    json::array funcoes = ExecuteQuery(kSqlBundleFuncoes, {"user_cod", userCod});

    bundle.emplace("usuario", std::move(usuario.front()));
    bundle.emplace("empresa", std::move(empresa.front()));
    bundle.emplace("config", config.empty() ? json::value(json::object()) : std::move(config.front()));
    bundle.emplace("empresas_acesso", std::move(acesso));
    bundle.emplace("funcoes", std::move(funcoes));
    json::object sessao;
    sessao.emplace("data_login", FormatNow("yyyy-mm-dd hh:nn:ss"));
    sessao.emplace("user_cod", userCod);
    sessao.emplace("empresa_cod", empresaCod);
    sessao.emplace("versao_sistema", "2.0");
    bundle.emplace("sessao", std::move(sessao));
    return bundle;
  } catch (const std::exception& e) {
    Logger().Error("Erro ao carregar dados completos", e);
    throw;
  }
}

TServerResponsePtr TCommandAuth::ProcessListarEmpresas(const json::object&) {
  return RunAction("auth.listarEmpresas", "Erro ao listar empresas: ", [&]() -> TServerResponsePtr {
    TRowListPtr rows = ExecuteRows(kSqlListarEmpresas);
    const int64_t total = RowCount(rows);
    return ListReply(fmt::format("{} empresa(s) encontrada(s)", total), std::move(rows));
  });
}

TServerResponsePtr TCommandAuth::ProcessLogin(const json::object& params) {
  auto& log = Logger();
  TDirectCredentials direct(*this);
  std::string ownClientId;  // sign-in on a client id of its own (no token)
  try {
    // Named, not bound: lambdas below capture them.
    const TPedidoLogin pedido = LerPedidoLogin(params);
    const std::string& login = pedido.Login;
    const std::string& senha = pedido.Senha;
    const int32_t empresaCod = pedido.Empresa;
    const std::string& dbUser = pedido.DbUser;
    const std::string& dbName = pedido.DbName;

    std::string banco;
    std::string papel;  // the role of a database the request names
    if (FToken.empty() && !dbUser.empty() && !dbName.empty()) {
      ownClientId = ClienteLogin(login, empresaCod);
      direct.Set(ownClientId, dbName, dbUser);
      banco = dbName;
      papel = dbUser;
    } else if (TClientInfoPtr info = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr) {
      banco = info->DatabaseName;
    }

    const json::object user = VerificarLogin(banco, papel, login, senha, empresaCod);
    const int32_t userCod = static_cast<int32_t>(JInt(user, "cod"));
    const std::string userNome = NomeUsuario(user, login);

    std::string token;
    if (!FToken.empty()) {
      const bool bound = FSessionManager && FSessionManager->Modify(FToken, [&](TClientInfo& c) {
        c.UserID = userCod;
        c.CompanyID = empresaCod;
        c.SignedInName = userNome;
        c.LastActivity = Now();
      });
      if (!bound) {
        log.Error("Sessão não encontrada para o token fornecido");
        throw ELoginRecusado("Sessão não encontrada para o token fornecido");
      }
      token = FToken;
    } else {
      token = FSessionManager
                  ? FSessionManager->CreateSessionForUser(ClienteLogin(login, empresaCod), userCod, empresaCod, "",
                                                          dbUser, dbName, TSessionOrigin::soUserSignIn, userNome)
                  : std::string();
      if (token.empty()) throw ELoginRecusado("Falha ao criar sessão para o usuário");
      log.Info(fmt::format("Nova sessão PDV criada | Login={} | EmpresaCod={} | Token={}...", LogValue(login),
                           empresaCod, Prefixo(token, 12)));
    }

    json::object bundle = CarregarDadosCompletos(userCod, empresaCod);
    auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Login realizado com sucesso");
    reply->Data.emplace("token", token);
    for (const char* key : {"usuario", "empresa", "config", "funcoes", "empresas_acesso", "sessao"})
      MoveMember(bundle, reply->Data, key);
    ClearDirectCredentials();
    log.Info(fmt::format("LOGIN OK | User={} | Empresa={}", userCod, empresaCod));
    LogAudit("auth.login", params);
    return reply;
  } catch (const ELoginAdiado&) {
    return Adiado();
  } catch (const ELoginRecusado& e) {
    // A flood of refusals writes a few lines a minute.
    LogLoginRecusado(std::string("Erro no login: ") + e.what());
    return FalhaLogin(FDatabaseManager, ownClientId, e, kCodeLogin);
  } catch (const std::exception& e) {
    if (!LogSessaoRecusada("Erro no login: ", e)) {
      log.Error(std::string("Erro no login: ") + e.what());
      LogError("auth.login", e);
    }
    return FalhaLogin(FDatabaseManager, ownClientId, e, kCodeLogin);
  }
}

TServerResponsePtr TCommandAuth::ProcessPDVLogin(const json::object& params) {
  auto& log = Logger();
  std::string clientId;
  try {
    const auto [login, senha, empresaCod, dbUser, dbName] = LerPedidoLogin(params);
    if (dbUser.empty()) throw ELoginRecusado("DBUser é obrigatório (token file ausente)");
    if (dbName.empty()) throw ELoginRecusado("DBName é obrigatório (token file ausente)");
    log.Info(fmt::format("auth.pdvlogin | Login={} | Empresa={} | DB={}@{}", LogValue(login), empresaCod,
                         LogValue(dbUser), LogValue(dbName)));

    clientId = ClienteLogin(login, empresaCod);
    int32_t userCod = 0;
    std::string userNome;
    {
      TDirectCredentials direct(*this);
      direct.Set(clientId, dbName, dbUser);
      const json::object user = VerificarLogin(dbName, dbUser, login, senha, empresaCod);
      userCod = static_cast<int32_t>(JInt(user, "cod"));
      auto it = user.find("nome");
      userNome = (it != user.end() && it->value().is_string()) ? std::string(it->value().get_string()) : login;
    }

    const std::string token = FSessionManager
                                  ? FSessionManager->CreateSessionForUser(clientId, userCod, empresaCod, "", dbUser,
                                                                          dbName, TSessionOrigin::soPdvSignIn,
                                                                          Trim(userNome).empty() ? login : userNome)
                                  : std::string();
    if (token.empty()) throw ELoginRecusado("Falha ao criar sessão PDV");

    auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Login PDV realizado com sucesso");
    reply->Data.emplace("token", token);
    json::object usuario;
    usuario.emplace("cod", userCod);
    usuario.emplace("nome", userNome);
    reply->Data.emplace("usuario", std::move(usuario));
    log.Info(
        fmt::format("auth.pdvlogin OK | User={} | Empresa={} | Token={}...", userCod, empresaCod, Prefixo(token, 12)));
    LogAudit("auth.pdvlogin", params);
    return reply;
  } catch (const ELoginAdiado&) {
    return Adiado();
  } catch (const ELoginRecusado& e) {
    // A flood of refusals writes a few lines a minute.
    LogLoginRecusado(std::string("Erro em auth.pdvlogin: ") + e.what());
    return FalhaLogin(FDatabaseManager, clientId, e, kCodePdvLogin);
  } catch (const std::exception& e) {
    if (!LogSessaoRecusada("Erro em auth.pdvlogin: ", e)) log.Error(std::string("Erro em auth.pdvlogin: ") + e.what());
    return FalhaLogin(FDatabaseManager, clientId, e, kCodePdvLogin);
  }
}

TServerResponsePtr TCommandAuth::ProcessTrocarEmpresa(const json::object& params) {
  auto& log = Logger();
  auto reply = RunAction("auth.trocar_empresa", "", [&]() -> TServerResponsePtr {
    const int32_t novaEmpresa = static_cast<int32_t>(JInt(params, "nova_empresa_cod"));
    if (novaEmpresa < 1) throw ELoginRecusado("nova_empresa_cod é obrigatório");
    if (CurrentUserID < 1) throw ELoginRecusado("Sessão inválida — faça login novamente");

    const json::array ativo = ExecuteQuery(kSqlAcessoAtivo, {"uid", CurrentUserID, "eid", novaEmpresa});
    if (ativo.empty()) {
      if (ExecuteScalar(kSqlContarAcessoEmpresa, {"uid", CurrentUserID, "eid", novaEmpresa}).AsInt64() > 0)
        throw ELoginRecusado("Acesso à empresa desativado");
      if (ContarAcessoGrupo(*this, CurrentUserID, novaEmpresa) < 1)
        throw ELoginRecusado("Você não tem acesso à empresa selecionada");
      ConcederAcessoGrupo(*this, CurrentUserID, novaEmpresa);
      log.Warning(
          fmt::format("auth.trocar_empresa: acesso auto-concedido user={} empresa={}", CurrentUserID, novaEmpresa));
    }

    if (FSessionManager)
      FSessionManager->Modify(FToken, [&](TClientInfo& c) {
        c.CompanyID = novaEmpresa;
        c.LastActivity = Now();
      });

    json::object bundle = CarregarDadosCompletos(CurrentUserID, novaEmpresa);
    auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Empresa trocada com sucesso");
    reply->Data.emplace("token", FToken);
    for (const char* key : {"usuario", "empresa", "config", "funcoes", "empresas_acesso"})
      MoveMember(bundle, reply->Data, key);
    log.Info(fmt::format("auth.trocar_empresa OK | user={} | empresa={}", CurrentUserID, novaEmpresa));
    LogAudit("auth.trocar_empresa", params);
    return reply;
  });
  return WithCode(std::move(reply), kCodeTrocarEmpresa);
}

TServerResponsePtr TCommandAuth::ProcessLogout(const json::object&) {
  return RunAction("auth.logout", "", [&]() -> TServerResponsePtr {
    if (FSessionManager) FSessionManager->RemoveSession(FToken);
    Logger().Info(fmt::format("auth.logout | Token={}...", Prefixo(FToken, 8)));
    LogAudit("auth.logout");
    return std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Logout realizado com sucesso");
  });
}

TServerResponsePtr TCommandAuth::ProcessValidarSessao(const json::object&) {
  return RunAction("auth.validarsessao", "", [&]() -> TServerResponsePtr {
    const bool valido = FSessionManager && FSessionManager->ValidateToken(FToken);
    auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess,
                                                   valido ? "Sessão válida" : "Sessão inválida ou expirada");
    reply->Data.emplace("valido", valido);
    return reply;
  });
}

TServerResponsePtr TCommandAuth::ProcessObterDadosUsuario(const json::object&) {
  return RunAction("auth.obterdadosusuario", "", [&]() -> TServerResponsePtr {
    if (CurrentUserID < 1 || CurrentCompanyID < 1) throw ELoginRecusado("Sessão inválida");
    json::object bundle = CarregarDadosCompletos(CurrentUserID, CurrentCompanyID);
    auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Dados obtidos com sucesso");
    reply->Data.emplace("dados", std::move(bundle));
    return reply;
  });
}

}  // namespace velmar
