/*
 * Serves the "usuario.*" commands on the tenant's user, rights and company-access tables. Execute
 * finds the command's row in kAcoes, decides whether it needs the administrative right, runs the
 * handler the row points to and records the audit entry once the reply is a success. Handlers
 * check their parameters first and then run the statements declared at the top; a refusal either
 * travels as EUsuario, which gains the row's prefix, or is returned as a finished reply with its
 * text untouched. Creating a user and changing a login both open a transaction, take the same
 * lock, check for a duplicate and only then write, and that order has to stay.
 */
#include "SQLDBComandos/Sistema/uCommandUsuario.h"

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

// A macro, so the compiler joins it with the literals around it and the list and the single read
// answer the same fields. The senha column is left out on purpose of these reads: adding it here
// would put the hash in their replies.
#define SQL_USR_FIELDS                                                                                      \
  "cod, login, nome, email, status, data, troca_senha, md_padrao, cod_resp, md_compras, md_estoque, "       \
  "md_financeiro, md_vendas, md_config, acesso_compras, acesso_estoque, acesso_financeiro, acesso_vendas, " \
  "acesso_config"

// The trailing space matters: the search filter or ORDER BY is appended straight after it. The
// table name stays quoted because USER is a reserved word in PostgreSQL.
const char* const kSqlListarUsuarios = "SELECT " SQL_USR_FIELDS " FROM usuario.\"user\" WHERE status = :ativo ";
// Expects :busca already upper-cased and wrapped in percent signs; the one value serves both
// comparisons.
const char* const kSqlFiltroBusca = "AND (UPPER(nome) LIKE :busca OR UPPER(login) LIKE :busca) ";
// Has no status filter, so a deactivated user can still be opened.
const char* const kSqlBuscarUsuario = "SELECT " SQL_USR_FIELDS " FROM usuario.\"user\" WHERE cod = :cod";

const char* const kSqlFuncoesUsuario =
    "SELECT cod, nome_modulo, cod_user, novo, salvar, alterar, consulta, deleta, imprimir, cancelar,"
    " dataretroativa"
    " FROM usuario.funcao"
    " WHERE cod_user = :cod"
    " ORDER BY nome_modulo";

// The inner join drops access rows whose company does not exist. ae.status is returned for the
// client to judge, not filtered on.
const char* const kSqlEmpresasUsuario =
    "SELECT ae.cod, ae.cod_user, ae.cod_empresa, ae.status, e.nome AS empresa_nome, e.cnpj AS empresa_cnpj"
    " FROM usuario.acesso_empresa ae"
    " INNER JOIN public.empresa e ON e.cod = ae.cod_empresa"
    " WHERE ae.cod_user = :cod"
    " ORDER BY e.nome";

// Counts deactivated users too, so their logins stay taken. Case is folded on both sides: "Ana"
// clashes with "ana".
const char* const kSqlContarLogin =
    "SELECT COUNT(*)"
    " FROM usuario.\"user\""
    " WHERE LOWER(login) = LOWER(:login)";

// RETURNING makes the INSERT yield a row, which is how ExecuteScalar gets the new code in the same
// round trip.
const char* const kSqlInserirUsuario =
    "INSERT INTO usuario.\"user\" (login, senha, nome, email, status, data, troca_senha, cod_resp)"
    " VALUES (:login, :senha, :nome, :email, TRUE, CURRENT_DATE, :troca, :resp)"
    " RETURNING cod";

// With no conflict target, a clash on any unique rule is skipped instead of raising an error that
// would abort the transaction holding the new user.
const char* const kSqlAcessoCriador =
    "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa)"
    " VALUES (:usr, :emp)"
    " ON CONFLICT"
    " DO NOTHING";

// Leaves the user's own row out, so saving with the login unchanged, or going from "ana" to "Ana",
// is no clash with oneself.
const char* const kSqlContarLoginOutro =
    "SELECT COUNT(*)"
    " FROM usuario.\"user\""
    " WHERE LOWER(login) = LOWER(:login)"
    " AND cod <> :cod";

const char* const kSqlAtualizarComLogin =
    "UPDATE usuario.\"user\""
    " SET login = :login, nome = :nome, email = :email, troca_senha = :troca"
    " WHERE cod = :cod";

// For a request without a login: the stored one stays, so neither the duplicate check nor its lock
// is needed.
const char* const kSqlAtualizarSemLogin =
    "UPDATE usuario.\"user\""
    " SET nome = :nome, email = :email, troca_senha = :troca"
    " WHERE cod = :cod";

// A change of a user code the tenant does not have.
const char* const kMsgUsuarioNaoEncontrado = "Usuário não encontrado";

const char* const kSqlAtivar = "UPDATE usuario.\"user\" SET status = TRUE WHERE cod = :cod";
const char* const kSqlDesativar = "UPDATE usuario.\"user\" SET status = FALSE WHERE cod = :cod";

// Clears troca_senha in the same statement, so a chosen password also ends the pending obligation
// to change it.
const char* const kSqlAlterarSenha =
    "UPDATE usuario.\"user\""
    " SET senha = :senha, troca_senha = FALSE"
    " WHERE cod = :cod";

// The '?' fallback means an existing user never yields NULL here, which lets the caller read a
// NULL result as "no such user".
const char* const kSqlNomeUsuario =
    "SELECT COALESCE(login, nome, '?')"
    " FROM usuario.\"user\""
    " WHERE cod = :cod";

const char* const kSqlResetarSenha =
    "UPDATE usuario.\"user\""
    " SET senha = :senha, troca_senha = TRUE"
    " WHERE cod = :cod";

// Parameter names must match the ones ProcessSalvarModulos builds: "md_" or "ac_" followed by the
// module name.
const char* const kSqlSalvarModulos =
    "UPDATE usuario.\"user\""
    " SET md_compras = :md_compras, acesso_compras = :ac_compras, md_estoque = :md_estoque,"
    " acesso_estoque = :ac_estoque, md_financeiro = :md_financeiro, acesso_financeiro = :ac_financeiro,"
    " md_vendas = :md_vendas, acesso_vendas = :ac_vendas, md_config = :md_config, acesso_config = :ac_config"
    " WHERE cod = :cod";

// The stored name is trimmed and upper-cased before comparing, but the parameter is taken as it
// comes, so the caller must upper-case it.
const char* const kSqlContarFuncao =
    "SELECT COUNT(*)"
    " FROM usuario.funcao"
    " WHERE cod_user = :cod_user"
    " AND UPPER(TRIM(nome_modulo)) = :nome_modulo";

const char* const kSqlInserirFuncao =
    "INSERT INTO usuario.funcao (cod_user, nome_modulo, novo, salvar, alterar, consulta, deleta, imprimir,"
    " cancelar, dataretroativa)"
    " VALUES (:cod_user, :nome_modulo, :novo, :salvar, :alterar, :consulta, :deleta, :imprimir, :cancelar,"
    " :dataretroativa)";

// Matches exactly as kSqlContarFuncao does; if the two conditions drifted apart, a row could be
// counted and then not updated. nome_modulo is not rewritten, so its stored spelling survives.
const char* const kSqlAtualizarFuncao =
    "UPDATE usuario.funcao"
    " SET novo = :novo, salvar = :salvar, alterar = :alterar, consulta = :consulta, deleta = :deleta,"
    " imprimir = :imprimir, cancelar = :cancelar, dataretroativa = :dataretroativa"
    " WHERE cod_user = :cod_user"
    " AND UPPER(TRIM(nome_modulo)) = :nome_modulo";

const char* const kSqlModulosEmpresa =
    "SELECT cod, nome, md_compras, md_estoque, md_financeiro, md_vendas, md_fiscal, md_config"
    " FROM public.empresa"
    " WHERE cod = :cod";

// An expected refusal inside a handler; becomes the handler's prefixed message.
class EUsuario : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every write of a login (new user, rename) checks and writes under this
// transaction lock, so two of them with one login never both pass the check.
const char* const kLockLogin = "usuario.login";

// `write`, refused with `refusal` when the database's unique index on the
// login as sign-in folds it (LOWER(login)) already holds it: a writer that
// took no lock (another program) got there first.
template <class Write>
auto ComLoginUnico(const std::string& refusal, Write&& write) {
  // Only the write runs inside the try, and its result is handed back whatever its type, so both
  // the INSERT and the UPDATE of a login can use this.
  try {
    return write();
  } catch (const EDatabaseError& e) {
    // 23505 is PostgreSQL's SQLSTATE for a unique violation. Every other database error goes on
    // unchanged, so a lost connection is not reported as a taken login.
    if (e.SqlState() == "23505") throw EUsuario(refusal);
    throw;
  }
}

}  // namespace

// Execute reaches a handler only through its row here; a name with no row gets the invalid-command
// reply. The first flag marks the command as administrative, and the text is the prefix for its
// failures.
const TCommandUsuario::TAction<TCommandUsuario> TCommandUsuario::kAcoes[] = {
    {"usuario.listar", &TCommandUsuario::ProcessListar, "Erro ao listar usuários: ", false, true, true},
    {"usuario.buscar", &TCommandUsuario::ProcessBuscar, "Erro ao buscar usuário: ", false, true, false},
    {"usuario.buscarcompleto", &TCommandUsuario::ProcessBuscarCompleto, "Erro ao buscar dados completos: ", false, true,
     true},
    {"usuario.inserir", &TCommandUsuario::ProcessInserir, "Erro ao inserir usuário: ", true, true, true},
    {"usuario.atualizar", &TCommandUsuario::ProcessAtualizar, "Erro ao atualizar usuário: ", true, true, true},
    {"usuario.ativar", &TCommandUsuario::ProcessAtivar, "Erro ao ativar: ", true, true, true},
    {"usuario.desativar", &TCommandUsuario::ProcessDesativar, "Erro ao desativar: ", true, true, true},
    // Administrative only for another user's password (decided in Execute).
    {"usuario.alterarsenha", &TCommandUsuario::ProcessAlterarSenha, "Erro ao alterar senha: ", false, true, true},
    {"usuario.resetarsenha", &TCommandUsuario::ProcessResetarSenha, "Erro ao resetar senha: ", true, true, true},
    {"usuario.salvar_modulos", &TCommandUsuario::ProcessSalvarModulos, "Erro ao salvar módulos: ", true, true, true},
    {"usuario.salvar_funcao", &TCommandUsuario::ProcessSalvarFuncao, "Erro ao salvar permissão: ", true, true, true},
    {"usuario.listarpermissoes", &TCommandUsuario::ProcessListarPermissoes, "Erro ao listar permissões: ", false, true,
     false},
    {"usuario.empresa_modulos", &TCommandUsuario::ProcessEmpresaModulos, "Erro ao obter módulos da empresa: ", false,
     true, false},
};

// Every password written by this class passes through here. Lower case fixes one spelling of the
// digest, which is compared as text.
std::string TCommandUsuario::CriptografarSenha(const std::string& senha) { return ToLower(Md5Hex(senha)); }

bool TCommandUsuario::PodeAdministrar() { return SessaoPodeAdministrar(*this, CurrentUserID); }

// The permission check runs inside RunAction and ahead of the handler, so a refused command
// reaches none of the handler's statements.
TServerResponsePtr TCommandUsuario::Execute(const std::string& command, const json::object& params) {
  // Lower-cased so the password exception below holds however the client cased the command.
  const std::string cmd = ToLower(command);
  if (const auto* acao = FindAction(kAcoes, command)) {
    const TAction<TCommandUsuario>& a = *acao;
    return RunAction(a.Name, a.FailPrefix, [&]() -> TServerResponsePtr {
      // Starts from the row's flag and is worked out again only for usuario.alterarsenha: user 7
      // sending cod 7 needs no administrative right, user 7 sending cod 9 does.
      bool administrative = a.Admin;
      // Everyone may change their own password.
      if (cmd == "usuario.alterarsenha") administrative = ParamInt(params, "cod") != CurrentUserID;
      // The right is looked up only when the command is administrative; the others skip that cost.
      if (administrative && !PodeAdministrar()) {
        Logger().Warning(fmt::format("{}: sem permissão | user={}", a.Name, CurrentUserID));
        return Refusal(kMsgSemPermissaoOperacao);
      }
      TServerResponsePtr reply = (this->*a.Body)(params);
      // Refusals and error replies leave no audit entry here, and a handler that throws never gets
      // this far.
      if (a.Audit && reply && reply->Status == TRequestStatus::rsSuccess) LogAudit(std::string(a.Name), params);
      return reply;
    });
  }
  Logger().Warning("usuario: comando inválido: " + LogValue(command));
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

TServerResponsePtr TCommandUsuario::ProcessListar(const json::object& params) {
  std::string sql = kSqlListarUsuarios;
  // Without "ativo" the list holds active users; false lists the deactivated ones instead. One
  // call never returns both.
  TSqlParams args = {"ativo", JBool(params, "ativo", true)};
  const std::string busca = ParamText(params, "busca");
  if (!busca.empty()) {
    sql += kSqlFiltroBusca;
    // "ana" becomes "%ANA%", which finds the text anywhere in the name or the login.
    args.insert(args.end(), {"busca", std::string("%").append(ToUpper(busca)).append("%")});
  }
  // A column name cannot be a bound parameter, so it is checked against these four before it
  // becomes part of the statement.
  sql += "ORDER BY " + ValidateOrderBy(JStr(params, "orderby", "nome"), {"nome", "login", "email", "cod"});
  TRowListPtr rows = ExecuteRows(sql, args);
  // Counted before the rows are moved into the reply, since the pointer is given away on the next
  // line.
  const int64_t total = RowCount(rows);
  return ListReply(fmt::format("{} usuário(s) encontrado(s)", total), std::move(rows));
}

TServerResponsePtr TCommandUsuario::ProcessBuscar(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código do usuário é obrigatório");
  json::array rows = ExecuteQuery(kSqlBuscarUsuario, {"cod", cod});
  // Returned rather than thrown, so the message reaches the client without the "Erro ao buscar
  // usuário: " prefix.
  if (rows.empty()) return std::make_unique<TServerResponse>(TRequestStatus::rsError, "Usuário não encontrado");
  auto reply = Ok("Usuário encontrado");
  reply->Data.emplace("usuario", std::move(rows.front()));
  return reply;
}

// Reads the user first, so an unknown code costs one query and ends there. A user with no rights
// or no companies still gets both members, as empty arrays.
TServerResponsePtr TCommandUsuario::ProcessBuscarCompleto(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código do usuário é obrigatório");
  json::array rows = ExecuteQuery(kSqlBuscarUsuario, {"cod", cod});
  if (rows.empty()) return std::make_unique<TServerResponse>(TRequestStatus::rsError, "Usuário não encontrado");
  json::object dados;
  dados.emplace("usuario", std::move(rows.front()));
  dados.emplace("funcoes", ExecuteQuery(kSqlFuncoesUsuario, {"cod", cod}));
  dados.emplace("empresas_acesso", ExecuteQuery(kSqlEmpresasUsuario, {"cod", cod}));
  auto reply = Ok("Dados completos obtidos");
  reply->Data.emplace("dados", std::move(dados));
  return reply;
}

TServerResponsePtr TCommandUsuario::ProcessInserir(const json::object& params) {
  const std::string login = ParamText(params, "login");
  const std::string senha = ParamText(params, "senha");
  const std::string nome = ParamText(params, "nome");
  // Required fields are checked before the transaction opens, so a bad request never holds the
  // login lock.
  ValidateRequired(login, "login");
  ValidateRequired(senha, "senha");
  ValidateRequired(nome, "nome");
  const std::string jaExiste = fmt::format("Login \"{}\" já existe", login);
  // The user and the creator's company access go under one Commit(), so no user is left behind
  // without the access row meant for it.
  TTransactionScope scope(*this);
  // Must come after the scope opens, because it is a transaction lock, and before the count.
  // Counting first would let two requests for "ana" both see 0 and both insert.
  LockKey(kLockLogin);
  if (ExecuteScalar(kSqlContarLogin, {"login", login}).AsInt64() > 0) throw EUsuario(jaExiste);
  const TSqlValue novo = ComLoginUnico(jaExiste, [&] {
    // clang-format off
    return ExecuteScalar(
        kSqlInserirUsuario, {"login", login, "senha", CriptografarSenha(senha), "nome", nome, "email",
                             ParamText(params, "email"), "troca", JBool(params, "troca_senha", false), "resp",
                             ParamInt(params, "cod_resp")});
    // clang-format on
  });
  const int32_t cod = novo.AsInt();
  // The new user gets access to the company the creator is signed in to. A session with no company
  // creates the user with no access row.
  if (CurrentCompanyID > 0) ExecuteCommand(kSqlAcessoCriador, {"usr", cod, "emp", CurrentCompanyID});
  scope.Commit();
  auto reply = Ok("Usuário criado com sucesso");
  reply->Data.emplace("cod", cod);
  Logger().Info(fmt::format("usuario.inserir: login={} cod={}", login, cod));
  return reply;
}

// Saves the whole form rather than a partial change: nome is required, and email and troca_senha
// are written on every call.
TServerResponsePtr TCommandUsuario::ProcessAtualizar(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código do usuário é obrigatório");
  const std::string nome = ParamText(params, "nome");
  ValidateRequired(nome, "nome");
  const std::string login = ParamText(params, "login");
  const std::string email = ParamText(params, "email");
  // A request that omits troca_senha switches the flag off; it does not keep the stored value.
  const bool troca = JBool(params, "troca_senha", false);
  // An empty login means "keep the current one". That branch is a single statement that cannot
  // cause a login clash, so it runs without the lock or an explicit transaction.
  if (!login.empty()) {
    const std::string emUso = fmt::format("Login \"{}\" já está em uso por outro usuário", login);
    TTransactionScope scope(*this);
    LockKey(kLockLogin);
    if (ExecuteScalar(kSqlContarLoginOutro, {"login", login, "cod", cod}).AsInt64() > 0) throw EUsuario(emUso);
    // Two refusals can come out of this write: a login taken meanwhile gives emUso, a code with no
    // row gives kMsgUsuarioNaoEncontrado.
    ComLoginUnico(emUso, [&] {
      return ExecuteChange(*this, kSqlAtualizarComLogin,
                           {"login", login, "nome", nome, "email", email, "troca", troca, "cod", cod},
                           kMsgUsuarioNaoEncontrado);
    });
    scope.Commit();
  } else {
    ExecuteChange(*this, kSqlAtualizarSemLogin, {"nome", nome, "email", email, "troca", troca, "cod", cod},
                  kMsgUsuarioNaoEncontrado);
  }
  return Ok("Usuário atualizado com sucesso");
}

TServerResponsePtr TCommandUsuario::ProcessAtivar(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código obrigatório");
  ExecuteChange(*this, kSqlAtivar, {"cod", cod}, kMsgUsuarioNaoEncontrado);
  return Ok("Usuário ativado");
}

// Only the status flag changes. The user's rights and company access stay in place, so
// usuario.ativar brings the user back as before.
TServerResponsePtr TCommandUsuario::ProcessDesativar(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código obrigatório");
  ExecuteChange(*this, kSqlDesativar, {"cod", cod}, kMsgUsuarioNaoEncontrado);
  return Ok("Usuário desativado");
}

TServerResponsePtr TCommandUsuario::ProcessAlterarSenha(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código obrigatório");
  // The field here is "senha_nova", while usuario.inserir reads "senha".
  const std::string senha = ParamText(params, "senha_nova");
  ValidateRequired(senha, "senha_nova");
  ExecuteChange(*this, kSqlAlterarSenha, {"senha", CriptografarSenha(senha), "cod", cod}, kMsgUsuarioNaoEncontrado);
  return Ok("Senha alterada com sucesso");
}

TServerResponsePtr TCommandUsuario::ProcessResetarSenha(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código obrigatório");
  // Doubles as the existence check, which is why the UPDATE below can be a plain ExecuteCommand.
  const TSqlValue nome = ExecuteScalar(kSqlNomeUsuario, {"cod", cod});
  if (nome.IsNull()) throw EUsuario("Usuário não encontrado");
  const std::string login = nome.AsString();
  ExecuteCommand(kSqlResetarSenha, {"senha", CriptografarSenha(SegurancaSenhaReset), "cod", cod});
  auto reply = Ok(
      fmt::format("Senha de \"{}\" resetada para {}. Troca obrigatória no próximo login.", login, SegurancaSenhaReset));
  // Carries what the name query found: the login, else the name, else "?".
  reply->Data.emplace("login", login);
  return reply;
}

// Rewrites all ten module flags on each call, so a module the request does not mention is switched
// off.
TServerResponsePtr TCommandUsuario::ProcessSalvarModulos(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código do usuário é obrigatório");
  TSqlParams args;
  for (const char* modulo : {"compras", "estoque", "financeiro", "vendas", "config"}) {
    const std::string md = std::string("md_") + modulo;
    const bool flag = JBool(params, md, false);
    // The access flag follows the module flag unless it is sent. With md_compras true and no
    // acesso_compras both are saved true; with acesso_compras false the module stays on and only
    // the access is off.
    args.insert(args.end(),
                {md, flag, std::string("ac_") + modulo, JBool(params, std::string("acesso_") + modulo, flag)});
  }
  args.insert(args.end(), {"cod", cod});
  ExecuteCommand(kSqlSalvarModulos, args);
  return Ok("Módulos do usuário atualizados");
}

TServerResponsePtr TCommandUsuario::ProcessSalvarFuncao(const json::object& params) {
  // Upper-cased because the count and the update compare it with the upper-cased stored name;
  // "vendas" would otherwise never match.
  const std::string modulo = ToUpper(ParamText(params, "nome_modulo"));
  const int32_t codUser = ParamInt(params, "cod_user");
  if (codUser < 1) throw EUsuario("cod_user é obrigatório");
  ValidateRequired(modulo, "nome_modulo");
  // One list serves three statements: these two names suffice for the count, and the eight rights
  // added below complete the ten that the INSERT and the UPDATE both take.
  TSqlParams args = {"cod_user", codUser, "nome_modulo", modulo};
  const bool existe = ExecuteScalar(kSqlContarFuncao, args).AsInt64() >= 1;
  // A right missing from the request is saved as false, so each call replaces the module's whole
  // set of rights.
  for (const char* direito :
       {"novo", "salvar", "alterar", "consulta", "deleta", "imprimir", "cancelar", "dataretroativa"})
    args.insert(args.end(), {direito, JBool(params, direito, false)});
  ExecuteCommand(existe ? kSqlAtualizarFuncao : kSqlInserirFuncao, args);
  return Ok(fmt::format("Permissão \"{}\" salva", modulo));
}

TServerResponsePtr TCommandUsuario::ProcessListarPermissoes(const json::object& params) {
  const int32_t cod = ParamInt(params, "cod");
  if (cod < 1) throw EUsuario("Código do usuário é obrigatório");
  TRowListPtr rows = ExecuteRows(kSqlFuncoesUsuario, {"cod", cod});
  // The count is read before the rows are moved into the reply. A user with no rights, or an
  // unknown code, gets a success with 0 and an empty list.
  auto reply = Ok(fmt::format("{} permissão(ões) encontrada(s)", rows->Count()));
  reply->AddWireMember("funcoes", std::move(rows));
  return reply;
}

TServerResponsePtr TCommandUsuario::ProcessEmpresaModulos(const json::object& params) {
  int32_t empresa = ParamInt(params, "cod_empresa");
  // Without a valid cod_empresa the session's own company is used; only when that is missing too
  // is the request refused.
  if (empresa < 1) empresa = CurrentCompanyID;
  if (empresa < 1) throw EUsuario("Empresa não identificada na sessão");
  // Another company's settings only for who may enter it.
  if (empresa != CurrentCompanyID && !CanEnterCompany(empresa)) return CompanyAccessRefused();
  json::array rows = ExecuteQuery(kSqlModulosEmpresa, {"cod", empresa});
  if (rows.empty()) return std::make_unique<TServerResponse>(TRequestStatus::rsError, "Empresa não encontrada");
  auto reply = Ok("Módulos da empresa obtidos");
  reply->Data.emplace("modulos", std::move(rows.front()));
  return reply;
}

}  // namespace velmar
