/*
 * Runs the list, search, read, create, change and delete actions of a register from a descriptor
 * that supplies its SQL, messages, fields and switches. Execute matches the command and hands it
 * to a Process method, which picks one of two bodies: a Do body, whose exceptions are answered
 * under the action's failure prefix, or, when the descriptor has a Constraint, a Safe body that
 * inspects statement results itself. An action gathers user, company, key and field values in a
 * TRegisterBindings, and For extracts just the ones a statement names. Values must therefore be
 * bound before For is called; a name without a value raises.
 */
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgTermoVazio = "Informe um termo para busca";

// Both integer kinds go out as 64-bit numbers and Currency as a double. Kinds without a case of
// their own are sent as text.
json::value ToJson(const TSqlValue& v) {
  switch (v.GetKind()) {
    case TSqlValue::Kind::Null: return nullptr;
    case TSqlValue::Kind::Int32:
    case TSqlValue::Kind::Int64: return v.AsInt64();
    case TSqlValue::Kind::Double:
    case TSqlValue::Kind::Currency: return v.AsDouble();
    case TSqlValue::Kind::Bool: return v.AsBool();
    default: return json::string(v.AsString());
  }
}

// The key member of the first row as an integer; 0 without a row.
int32_t FirstRowInt(const json::array& rows, const std::string& column) {
  if (rows.empty() || !rows.front().is_object()) return 0;
  const json::object& row = rows.front().get_object();
  auto it = row.find(column);
  // A row without the column also gives 0, which DoNovo treats as a failed insert.
  return it == row.end() ? 0 : TSqlValue::FromJson(it->value()).AsInt();
}

}  // namespace

// ------------------------------------------------------------ bindings

void TRegisterBindings::Set(const std::string& name, TSqlValue value) {
  // Setting a name again replaces its value, so the last Set wins. The comparison here is exact
  // while Find ignores case: keep one spelling per name, or Find returns the entry added first.
  for (auto& [n, v] : FValues)
    if (n == name) {
      v = std::move(value);
      return;
    }
  FValues.emplace_back(name, std::move(value));
}

// The pointer refers to the stored value, so use it before the next Set, which may overwrite or
// move that value.
const TSqlValue* TRegisterBindings::Find(const std::string& name) const {
  const std::string key = ToLower(name);
  for (const auto& [n, v] : FValues)
    if (ToLower(n) == key) return &v;
  return nullptr;
}

// Builds the flat list name, value, name, value in the order the parser reports the names: a
// statement naming two parameters gives four entries, hence the doubled reserve. Bindings the
// statement does not mention are left out, which lets one set of bindings serve several
// statements.
TSqlParams TRegisterBindings::For(const std::string& sql) const {
  const TNamedSql named = ParseNamedParams(sql);
  TSqlParams out;
  out.reserve(named.Names.size() * 2);
  for (const auto& name : named.Names) {
    const TSqlValue* v = Find(name);
    // Stops a statement whose parameter was not bound before it reaches the database. A bound null
    // is a value and passes.
    if (!v) throw std::logic_error(fmt::format("Parâmetro \"{}\" sem valor", name));
    out.emplace_back(name);
    out.push_back(*v);
  }
  return out;
}

// ------------------------------------------------------------ readers

int32_t RegisterReadInt(const json::object& params, const std::string& name, int32_t def) {
  auto it = params.find(name);
  if (it == params.end()) return def;
  // A number sent as text is another JSON type: the default.
  if (!it->value().is_number()) return def;
  return TCommandBase::GetIntField(params, name, def);
}

// ------------------------------------------------------------ engine

TCommandRegister::TCommandRegister(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                   std::string token, const TRegisterDescriptor& descriptor)
    : TCommandBase(sessionManager, databaseManager, std::move(token)), FDesc(descriptor) {}

// The command is compared in lower case, so the descriptor's Module, ObterAction and child list
// actions must be stored in lower case to match. The log and the unknown-command reply keep the
// text as it was sent.
TServerResponsePtr TCommandRegister::Execute(const std::string& command, const json::object& params) {
  // Only the non-raising registers let anything escape their actions.
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug(FDesc.ClassName + ".Execute: " + LogValue(command));
    const std::string cmd = ToLower(command);
    if (cmd == Cmd("listar")) return ProcessListar(params);
    // Search and read exist only when their SQL is given; without it the command falls through to
    // the child lists and then to the unknown-command reply.
    if (cmd == Cmd("buscar") && !FDesc.SqlBuscar.empty()) return ProcessBuscar(params);
    if (cmd == FDesc.Module + "." + FDesc.ObterAction && !FDesc.SqlObter.empty()) return ProcessObter(params);
    if (cmd == Cmd("novo")) return ProcessNovo(params);
    if (cmd == Cmd("alterar")) return ProcessAlterar(params);
    if (cmd == Cmd("excluir")) return ProcessExcluir(params);
    // Child lists are tried last, so they cannot take over a built-in action that is active.
    for (const TCodeList& list : FDesc.ChildLists)
      if (cmd == list.Action) return ListByCode(params, list);
    if (!FDesc.Quiet) Logger().Warning("Comando inválido em " + FDesc.Module + ": " + LogValue(command));
    return Refusal(FDesc.UnknownMessage + command, TRequestStatus::rsInvalidCommand);
  });
}

// Constraint selects the mode in all six Process methods. Without it, Run supplies the failure
// prefix; with it, the Safe body builds its own failure texts and whatever still raises is left to
// the caller.
TServerResponsePtr TCommandRegister::ProcessListar(const json::object& params) {
  if (FDesc.Constraint) return SafeListar(params);
  return Run("listar", FDesc.Msg.ListFailed, params, &TCommandRegister::DoListar);
}

TServerResponsePtr TCommandRegister::ProcessBuscar(const json::object& params) {
  if (FDesc.Constraint) return SafeBuscar(params);
  return Run("buscar", FDesc.Msg.SearchFailed, params, &TCommandRegister::DoBuscar);
}

TServerResponsePtr TCommandRegister::ProcessObter(const json::object& params) {
  if (FDesc.Constraint) return SafeObter(params);
  return Run(FDesc.ObterAction.c_str(), FDesc.Msg.ReadFailed, params, &TCommandRegister::DoObter);
}

TServerResponsePtr TCommandRegister::ProcessNovo(const json::object& params) {
  if (FDesc.Constraint) return SafeNovo(params);
  return Run("novo", FDesc.Msg.CreateError, params, &TCommandRegister::DoNovo);
}

TServerResponsePtr TCommandRegister::ProcessAlterar(const json::object& params) {
  if (FDesc.Constraint) return SafeAlterar(params);
  return Run("alterar", FDesc.Msg.ChangeError, params, &TCommandRegister::DoAlterar);
}

TServerResponsePtr TCommandRegister::ProcessExcluir(const json::object& params) {
  if (FDesc.Constraint) return SafeExcluir(params);
  return Run("excluir", FDesc.Msg.DeleteError, params, &TCommandRegister::DoExcluir);
}

// Takes the body as a member pointer so that the Do actions share one place where exceptions get
// their prefix, even when a Process method is called without going through Execute.
TServerResponsePtr TCommandRegister::Run(const char* action, const std::string& failPrefix, const json::object& params,
                                         TServerResponsePtr (TCommandRegister::*body)(const json::object&)) {
  return RunAction(Cmd(action), failPrefix, [&] { return (this->*body)(params); });
}

// Without a CompanyMember the request cannot choose a company. With one, an absent or non-numeric
// member falls back to the current company.
int32_t TCommandRegister::CompanyFor(const json::object& params) const {
  if (FDesc.CompanyMember.empty()) return CurrentCompanyID;
  return RegisterReadInt(params, FDesc.CompanyMember, CurrentCompanyID);
}

int32_t TCommandRegister::ReadInt(const json::object& params, const std::string& name, int32_t def) const {
  // WholeInts chooses how strictly integers are read. With RegisterReadInt, a "limite" sent as the
  // text "20" is ignored and the default is used.
  return FDesc.WholeInts ? ParamInt(params, name, def) : RegisterReadInt(params, name, def);
}

// False means that refusal holds the reply and the caller must return it. True means the action
// may go on, though the company is not necessarily bound. Null or empty entries in sqls are
// skipped, so optional statements can be passed as they are.
bool TCommandRegister::BindCompany(const json::object& params, std::initializer_list<const std::string*> sqls,
                                   TRegisterBindings& b, TServerResponsePtr& refusal) {
  if (FDesc.CompanyParam.empty()) return true;
  if (!FDesc.CompanyChecked) {
    b.Set(FDesc.CompanyParam, CompanyFor(params));
    return true;
  }
  // A checked company is resolved only if one of the listed statements names it, so an action that
  // does not use the company is not refused because of it.
  const std::string param = ToLower(FDesc.CompanyParam);
  bool named = false;
  for (const std::string* sql : sqls)
    if (sql && !sql->empty())
      for (const auto& name : ParseNamedParams(*sql).Names) named = named || ToLower(name) == param;
  // Nothing is bound on this path. A statement that names the company but was left out of sqls
  // would make For raise, so list each one the action runs.
  if (!named) return true;
  auto reply = std::make_unique<TServerResponse>();
  int32_t company = 0;
  // On failure the reply handed to RequestCompany becomes the action's answer.
  if (!RequestCompany(params, FDesc.CompanyMember, *reply, company)) {
    refusal = std::move(reply);
    return false;
  }
  b.Set(FDesc.CompanyParam, company);
  return true;
}

// SqlOwner must return the owning company as its first column, since the value is taken by
// position. It is not among the statements passed to BindCompany, so in a checked register it can
// name the company only if a listed statement does too.
bool TCommandRegister::OwnerReachable(const TRegisterBindings& b, TServerResponsePtr& refusal) {
  if (FDesc.SqlOwner.empty()) return true;
  const json::array rows = ExecuteQuery(FDesc.SqlOwner, b.For(FDesc.SqlOwner));
  // No owner row is not a refusal: the change or delete that follows decides the answer.
  if (rows.empty() || !rows.front().is_object() || rows.front().get_object().empty()) return true;
  const int32_t owner = TSqlValue::FromJson(rows.front().get_object().begin()->value()).AsInt();
  if (owner == CurrentCompanyID || CanEnterCompany(owner)) return true;
  refusal = CompanyAccessRefused();
  return false;
}

// Quiet silences Trace, Changed and the unknown-command warning. The debug line in Execute and the
// statement errors of the Safe actions are logged regardless.
void TCommandRegister::Trace(const std::string& line) const {
  if (!FDesc.Quiet) Logger().Debug(line);
}

void TCommandRegister::Changed(const std::string& line) const {
  if (!FDesc.Quiet) Logger().Info(line);
}

// A missing numeric key reads as 0, which KeyGiven rejects, so callers need no separate test for
// absence.
TSqlValue TCommandRegister::ReadKey(const json::object& params) const {
  if (FDesc.TextKey) return TSqlValue(ParamText(params, FDesc.KeyColumn));
  return TSqlValue(ReadInt(params, FDesc.KeyColumn, 0));
}

bool TCommandRegister::KeyGiven(const TSqlValue& key) const {
  // Numeric keys start at 1: zero and negative values count as not given.
  return FDesc.TextKey ? !key.AsString().empty() : key.AsInt() > 0;
}

// With RefusalsRaise the text travels as an exception, so the client sees it behind the action's
// failure prefix. Only refusals made through this method change; those that call Refusal directly
// keep the bare text.
TServerResponsePtr TCommandRegister::Refuse(const std::string& text) const {
  if (FDesc.RefusalsRaise) throw std::runtime_error(text);
  return Refusal(text);
}

std::string TCommandRegister::KeyText(const TSqlValue& key) const { return FDesc.KeyColumn + "=" + key.AsString(); }

// Fields are read in descriptor order, so the first one that fails decides the message.
void TCommandRegister::ReadFields(const json::object& params, TRegisterBindings& b) const {
  for (const TRegisterField& f : FDesc.Fields) {
    TSqlValue v;
    switch (f.Kind) {
      case TRegisterFieldKind::Text: {
        std::string s = f.AsSent ? JStr(params, f.Name, f.TextDefault) : ParamText(params, f.Name);
        // Normalizing comes before the required check, so input that normalizes to nothing is
        // reported as missing.
        if (f.Normalize) s = f.Normalize(s);
        if (!f.Label.empty()) ValidateRequired(s, f.Label);
        v = TSqlValue(std::move(s));
        break;
      }
      case TRegisterFieldKind::Int: v = TSqlValue(ReadInt(params, f.Name, f.IntDefault)); break;
      // Any non-zero integer is true: 2 binds true and 0 binds false, while an absent member
      // follows IntDefault.
      case TRegisterFieldKind::Flag: v = TSqlValue(ReadInt(params, f.Name, f.IntDefault) != 0); break;
      case TRegisterFieldKind::Number: v = TSqlValue(JFloat(params, f.Name, 0.0)); break;
      case TRegisterFieldKind::Bool: v = TSqlValue(JBool(params, f.Name, false)); break;
    }
    // Check sees the converted value before it is bound, so a check that raises ends the action
    // before its insert or update.
    if (f.Check) f.Check(v);
    // The value is stored under the bind name, which may differ from the request member. Later
    // lookups such as EchoField must use the bind name.
    b.Set(f.BindName(), std::move(v));
  }
}

// Values every statement of the register may name: the user, then the
// company (BindCompany) and the key; the statement takes the ones it mentions.
static TRegisterBindings BaseBindings(int32_t user) {
  TRegisterBindings b;
  b.Set("coduser", user);
  return b;
}

TServerResponsePtr TCommandRegister::DoListar(const json::object& params) {
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  const std::string* filterSql = FDesc.Filter ? &FDesc.Filter->SqlListar : nullptr;
  if (!BindCompany(params, {&FDesc.SqlContar, &FDesc.SqlListar, &FDesc.SqlListarTermo, filterSql}, b, refusal))
    return refusal;
  // The column is joined into the SQL text and cannot be a bound parameter, so a requested one
  // must pass ValidateOrderBy. With an empty OrderBy list, "ordem" is ignored and DefaultOrder
  // applies.
  const std::string column = FDesc.OrderBy.empty()
                                 ? FDesc.DefaultOrder
                                 : ValidateOrderBy(ParamText(params, "ordem", FDesc.DefaultOrder), FDesc.OrderBy);
  for (const auto& [member, def] : FDesc.ListInts) b.Set(member, ReadInt(params, member, def));

  std::string sqlContar = FDesc.SqlContar;
  // Each listing statement must end exactly where the order column goes; ListSuffix carries
  // whatever follows it.
  std::string sqlListar = FDesc.SqlListar + column + FDesc.ListSuffix;
  if (!FDesc.SqlListarTermo.empty()) {
    std::string termo = ParamText(params, FDesc.TermMember);
    if (FDesc.TermNormalize) termo = FDesc.TermNormalize(termo);
    if (!termo.empty()) {
      // The term goes in as typed: "%" and "_" in it act as wildcards.
      b.Set("termo", "%" + termo + "%");
      sqlListar = FDesc.SqlListarTermo + column + FDesc.ListSuffix;
    }
  }
  if (FDesc.Filter) {
    // The value is upper-cased, so "a" and "A" select the same rows and the filter SQL has to
    // compare with upper-case data.
    const std::string value = ToUpper(ParamText(params, FDesc.Filter->Member));
    if (!value.empty()) {
      b.Set(FDesc.Filter->Param, value);
      // The filter is applied after the term, so when both are sent the filter's statements are
      // the ones that run. Its listing takes the order column but no ListSuffix.
      sqlContar = FDesc.Filter->SqlContar;
      sqlListar = FDesc.Filter->SqlListar + column;
    }
  }

  int32_t pagina = 0, limite = 0;
  if (FDesc.Paging) {
    pagina = ReadInt(params, "pagina", 1);
    limite = ReadInt(params, "limite", FDesc.Paging->DefaultLimit);
    if (pagina < 1) pagina = 1;
    if (limite > FDesc.Paging->MaxLimit) limite = FDesc.Paging->MaxLimit;
    b.Set("limite", limite);
    // Page 3 with a limit of 50 gives offset 100; page 0 was raised to 1 and gives offset 0. The
    // multiplication is done in 64 bits because a very large page number times the limit would
    // overflow 32.
    b.Set("offset", static_cast<int64_t>(pagina - 1) * limite);
  }
  Trace(fmt::format("{} | ordem={}", Cmd("listar"), column));

  // The count and the rows in one round trip; the rows go to the reply as
  // the database sent them.
  TReadBatch reads(*this, TReadBatch::TMode::kTogether);
  // Both statements are added before either result is read. The 0 is only a placeholder index: the
  // same test on sqlContar guards its use below.
  const size_t contar = sqlContar.empty() ? 0 : reads.Add(sqlContar, b.For(sqlContar));
  const size_t listar = reads.Add(sqlListar, b.For(sqlListar));
  int64_t total = 0;
  if (!sqlContar.empty()) total = reads.Scalar(contar).AsInt64();
  TRowListPtr rows = reads.List(listar);
  // Counted now because the rows are moved into the reply further down. Without a count statement
  // this number also serves as the total.
  const int64_t count = static_cast<int64_t>(rows->Count());
  if (sqlContar.empty()) total = count;
  Trace(fmt::format("{} retornou {} registros", Cmd("listar"), count));

  auto reply = Reply(TRequestStatus::rsSuccess,
                     FDesc.Paging ? CountText(FDesc.Msg.Listed, count, total) : CountText(FDesc.Msg.Listed, count));
  reply->AddWireMember(FDesc.ListKey, std::move(rows));
  JAdd(reply->Data, "total", total);
  if (FDesc.Paging) {
    JAdd(reply->Data, "pagina", pagina);
    JAdd(reply->Data, "limite", limite);
  }
  return reply;
}

// The term is tested before the company, so an empty search is answered without resolving the
// company.
TServerResponsePtr TCommandRegister::DoBuscar(const json::object& params) {
  const std::string termo = ParamText(params, "termo");
  if (termo.empty()) return Refusal(kMsgTermoVazio);
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  const std::string* filterSql = FDesc.Filter ? &FDesc.Filter->SqlBuscar : nullptr;
  if (!BindCompany(params, {&FDesc.SqlBuscar, filterSql}, b, refusal)) return refusal;
  // The term goes in as typed: "%" and "_" in it act as wildcards.
  b.Set("termo", "%" + termo + "%");
  std::string sql = FDesc.SqlBuscar;
  if (FDesc.Filter) {
    const std::string value = ToUpper(ParamText(params, FDesc.Filter->Member));
    if (!value.empty()) {
      b.Set(FDesc.Filter->Param, value);
      sql = FDesc.Filter->SqlBuscar;
    }
  }
  Trace(fmt::format("{} | termo={}", Cmd("buscar"), termo));
  TRowListPtr rows = ExecuteRows(sql, b.For(sql));
  const int64_t count = RowCount(rows);
  Trace(fmt::format("{} retornou {} registros", Cmd("buscar"), count));
  return ListReply(CountText(FDesc.Msg.Found, count), std::move(rows));
}

// A missing key goes through Refuse and may raise, while a row that is not found is a plain
// refusal. Only the first row is answered, so SqlObter should select by a unique key.
TServerResponsePtr TCommandRegister::DoObter(const json::object& params) {
  const TSqlValue key = ReadKey(params);
  if (!KeyGiven(key)) return Refuse(FDesc.Msg.KeyMissing);
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  if (!BindCompany(params, {&FDesc.SqlObter}, b, refusal)) return refusal;
  b.Set(FDesc.KeyColumn, key);
  Trace(Cmd("obter") + " | " + KeyText(key));
  json::array rows = ExecuteQuery(FDesc.SqlObter, b.For(FDesc.SqlObter));
  if (rows.empty()) return Refusal(FDesc.Msg.NotFound);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Read);
  JAdd(reply->Data, FDesc.DataKey, std::move(rows.front()));
  return reply;
}

TServerResponsePtr TCommandRegister::DoNovo(const json::object& params) {
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  // All four statements a create may run are listed, so the company is resolved if any of them
  // names it.
  const std::string* guardSql = FDesc.CreateGuard ? &FDesc.CreateGuard->Sql : nullptr;
  const auto bindCompany = [&] {
    return BindCompany(params, {&FDesc.SqlNovo, &FDesc.SqlObter, &FDesc.SqlNextKey, guardSql}, b, refusal);
  };
  // FieldsBeforeCompany only decides which problem is reported first when both a field and the
  // company are wrong. Either way the company is bound before the first statement runs.
  if (!FDesc.FieldsBeforeCompany && !bindCompany()) return refusal;
  if (FDesc.ClientKey) {
    const TSqlValue key = ReadKey(params);
    if (!KeyGiven(key)) return Refusal(FDesc.Msg.KeyMissing);
    b.Set(FDesc.KeyColumn, key);
  }
  ReadFields(params, b);
  if (FDesc.FieldsBeforeCompany && !bindCompany()) return refusal;
  Trace(Cmd("novo"));
  // The guard works by presence: a single row returned refuses the create.
  if (FDesc.CreateGuard && !ExecuteQuery(FDesc.CreateGuard->Sql, b.For(FDesc.CreateGuard->Sql)).empty())
    return Refusal(FDesc.CreateGuard->Message);

  std::optional<TTransactionScope> scope;
  // The lock is taken inside the transaction and before SqlNextKey. Reading the next key and
  // inserting must both happen under it, or two simultaneous creates could compute the same key. A
  // return or exception before Commit leaves the scope uncommitted.
  if (!FDesc.CreateLockKey.empty()) {
    scope.emplace(*this);
    LockKey(FDesc.CreateLockKey);
  }

  // The 1 is the default given to AsInt, for a SqlNextKey result that holds no usable number, such
  // as on an empty table.
  if (!FDesc.SqlNextKey.empty())
    b.Set(FDesc.KeyColumn, ExecuteScalar(FDesc.SqlNextKey, b.For(FDesc.SqlNextKey)).AsInt(1));

  json::value newKey;
  // The key is already bound here, so the insert needs to return nothing and its affected-row
  // count is the proof. The key is answered as an integer.
  if (FDesc.ClientKey || !FDesc.SqlNextKey.empty()) {
    if (ExecuteCommand(FDesc.SqlNovo, b.For(FDesc.SqlNovo)) == 0) return Refusal(FDesc.Msg.CreateFailed);
    newKey = b.Find(FDesc.KeyColumn)->AsInt();
  } else if (FDesc.TextKey) {
    // The client gives the key: the row read back confirms the insert.
    ExecuteCommand(FDesc.SqlNovo, b.For(FDesc.SqlNovo));
    const json::array rows = ExecuteQuery(FDesc.SqlObter, b.For(FDesc.SqlObter));
    if (rows.empty()) return Refusal(FDesc.Msg.CreateFailed);
    const TSqlValue* key = b.Find(FDesc.KeyColumn);
    newKey = json::string(key ? key->AsString() : std::string());
  } else {
    // The database assigns the key: SqlNovo runs as a query and must return KeyColumn. No row, no
    // such column or a value below 1 counts as a failed create.
    const json::array rows = ExecuteQuery(FDesc.SqlNovo, b.For(FDesc.SqlNovo));
    const int32_t id = FirstRowInt(rows, FDesc.KeyColumn);
    if (id <= 0) return Refusal(FDesc.Msg.CreateFailed);
    newKey = id;
  }
  // Committed before the audit and the log line, so neither records a create that was refused.
  if (scope) scope->Commit();
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Created);
  JAdd(reply->Data, FDesc.KeyColumn, newKey);
  if (FDesc.Audited) LogAudit(Cmd("novo"), params);
  if (!FDesc.CreatedLine.empty()) {
    // CreatedLine is a printf format that receives the key as an integer and then the bound
    // "nome", in that order. A text key is passed as 0.
    const TSqlValue* nome = b.Find("nome");
    Changed(fmt::sprintf(FDesc.CreatedLine, newKey.is_int64() ? newKey.as_int64() : int64_t{0},
                         nome ? nome->AsString() : std::string()));
  } else {
    Changed(fmt::format("{} | {}={}", Cmd("novo"), FDesc.KeyColumn, JsonToCompact(newKey)));
  }
  return reply;
}

TServerResponsePtr TCommandRegister::DoAlterar(const json::object& params) {
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  if (!BindCompany(params, {&FDesc.SqlAlterar}, b, refusal)) return refusal;
  const TSqlValue key = ReadKey(params);
  // A text key is also a required field: its own check answers for it.
  if (!FDesc.TextKey && !KeyGiven(key)) return Refuse(FDesc.Msg.KeyMissing);
  // Bound before the fields are read: if a field binds the same name, its normalized value
  // replaces this one in the SQL, while the reply and the log keep the key as it was read.
  b.Set(FDesc.KeyColumn, key);
  ReadFields(params, b);
  Trace(Cmd("alterar") + " | " + KeyText(key));
  // Runs after the fields are bound, because SqlOwner takes its values from the same bindings.
  if (!OwnerReachable(b, refusal)) return refusal;

  const int32_t affected = ExecuteCommand(FDesc.SqlAlterar, b.For(FDesc.SqlAlterar));
  if (affected == 0) return Refusal(FDesc.Msg.NotChanged);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Changed);
  if (FDesc.ChangeAnswersKey) JAdd(reply->Data, FDesc.KeyColumn, ToJson(key));
  if (FDesc.AnswerAfetados) JAdd(reply->Data, "afetados", affected);
  if (FDesc.Audited) LogAudit(Cmd("alterar"), params);
  Changed(Cmd("alterar") + " | " + KeyText(key) + " alterado com sucesso");
  return reply;
}

TServerResponsePtr TCommandRegister::DoExcluir(const json::object& params) {
  TRegisterBindings b = BaseBindings(CurrentUserID);
  TServerResponsePtr refusal;
  const std::string* guardSql = FDesc.Guard ? &FDesc.Guard->Sql : nullptr;
  if (!BindCompany(params, {&FDesc.SqlExiste, &FDesc.SqlExcluir, guardSql}, b, refusal)) return refusal;
  const TSqlValue key = ReadKey(params);
  if (!KeyGiven(key)) return Refuse(FDesc.Msg.KeyMissing);
  b.Set(FDesc.KeyColumn, key);
  Trace(Cmd("excluir") + " | " + KeyText(key));

  // Returns the refusal text, or nothing when the delete may go on. With CountsRows the SQL yields
  // a number that goes into the message, so 3 users refuse with 3 in the text; otherwise any row
  // refuses with the fixed message.
  auto guardRefuses = [&]() -> std::optional<std::string> {
    if (!FDesc.Guard) return std::nullopt;
    const TRegisterGuard& g = *FDesc.Guard;
    if (g.CountsRows) {
      const int64_t users = ExecuteScalar(g.Sql, b.For(g.Sql)).AsInt64();
      if (users > 0) return CountText(g.Message, users);
    } else if (!ExecuteQuery(g.Sql, b.For(g.Sql)).empty()) {
      return g.Message;
    }
    return std::nullopt;
  };
  // GuardFirst decides which answer wins when several apply: the guard's message before "not
  // found" and the owner check, or after them. The inner refusal is the guard's text and hides the
  // reply pointer of the same name.
  if (FDesc.GuardFirst)
    if (auto refusal = guardRefuses()) return Refuse(*refusal);
  if (!FDesc.SqlExiste.empty() && ExecuteQuery(FDesc.SqlExiste, b.For(FDesc.SqlExiste)).empty())
    return Refusal(FDesc.Msg.NotFound);
  // Placed after the existence test so that a missing row is answered as not found rather than as
  // a company refusal.
  if (!OwnerReachable(b, refusal)) return refusal;
  if (!FDesc.GuardFirst)
    if (auto refusal = guardRefuses()) return Refuse(*refusal);
  const int32_t affected = ExecuteCommand(FDesc.SqlExcluir, b.For(FDesc.SqlExcluir));
  // With IdempotentDelete, deleting a row that is already gone succeeds, and it is still audited
  // and logged like a real delete.
  if (affected == 0 && !FDesc.IdempotentDelete) return Refusal(FDesc.Msg.NotDeleted);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Deleted);
  if (FDesc.DeleteAnswersKey) JAdd(reply->Data, FDesc.KeyColumn, ToJson(key));
  if (FDesc.Audited) LogAudit(Cmd("excluir"), params);
  Changed(Cmd("excluir") + " | " + KeyText(key) + " excluído com sucesso");
  return reply;
}

// ------------------------------------------------------------ non-raising mode
//
// These actions look at each statement's outcome themselves; what still
// raises (ORDER BY, the count, required fields) reaches Execute, which
// answers the bare message.

namespace {

// The database's own message goes to the log; the replies carry the result's ClientText instead.
void LogStatementFailure(const std::string& command, const std::string& code, const std::string& message) {
  Logger().Error(fmt::format("{} [{}]: {}", LogValue(command), code, message));
}

}  // namespace

// The non-raising registers bind the company unchecked.
TRegisterBindings TCommandRegister::SafeBindings(const json::object& params) const {
  TRegisterBindings b = BaseBindings(CurrentUserID);
  if (!FDesc.CompanyParam.empty()) b.Set(FDesc.CompanyParam, CompanyFor(params));
  return b;
}

// Null means success, with the rows left in r for the caller. Otherwise the returned reply is the
// action's answer and the failure has been logged.
TServerResponsePtr TCommandRegister::SafeRows(const std::string& sql, const TRegisterBindings& b, const char* action,
                                              const std::string& failPrefix, TSqlQueryResult& r) {
  r = SafeExecuteQuery(sql, b.For(sql));
  if (r.Success) return nullptr;
  LogStatementFailure(Cmd(action), r.ErrorCode, r.ErrorMessage);
  return Refusal(failPrefix + r.ClientText);
}

// Everything needed from r is taken before SqlQueryFree releases it. The text counts the rows
// returned, while total is whatever the caller passes.
TServerResponsePtr TCommandRegister::SafeItems(TSqlQueryResult& r, const std::string& countText, int64_t total) {
  auto reply = Reply(TRequestStatus::rsSuccess, CountText(countText, SqlQueryRows(r)));
  JAdd(reply->Data, "items", r.Data);
  JAdd(reply->Data, "total", total);
  SqlQueryFree(r);
  return reply;
}

// Only the user and the company are bound, so SqlContar and SqlListar may name nothing else. The
// descriptor's term, filter, extra integers and paging play no part in this mode, and "ordem" is
// validated even when OrderBy is empty.
TServerResponsePtr TCommandRegister::SafeListar(const json::object& params) {
  const std::string column = ValidateOrderBy(ParamText(params, "ordem", FDesc.DefaultOrder), FDesc.OrderBy);
  TRegisterBindings b = SafeBindings(params);
  const int64_t total = ExecuteScalar(FDesc.SqlContar, b.For(FDesc.SqlContar)).AsInt64();
  TSqlQueryResult r;
  if (auto refusal = SafeRows(FDesc.SqlListar + column + FDesc.ListSuffix, b, "listar", FDesc.Msg.ListFailed, r))
    return refusal;
  return SafeItems(r, FDesc.Msg.Listed, total);
}

TServerResponsePtr TCommandRegister::SafeBuscar(const json::object& params) {
  const std::string termo = ParamText(params, "termo");
  if (termo.empty()) return Refusal(kMsgTermoVazio);
  TRegisterBindings b = SafeBindings(params);
  b.Set("termo", "%" + termo + "%");
  TSqlQueryResult r;
  if (auto refusal = SafeRows(FDesc.SqlBuscar, b, "buscar", FDesc.Msg.SearchFailed, r)) return refusal;
  // There is no count statement for a search, so total equals the number of rows found.
  return SafeItems(r, FDesc.Msg.Found, SqlQueryRows(r));
}

TServerResponsePtr TCommandRegister::SafeObter(const json::object& params) {
  const TSqlValue key = ReadKey(params);
  if (!KeyGiven(key)) return Refusal(FDesc.Msg.KeyMissing);
  TRegisterBindings b = SafeBindings(params);
  b.Set(FDesc.KeyColumn, key);
  TSqlQueryResult r;
  if (auto refusal = SafeRows(FDesc.SqlObter, b, "obter", FDesc.Msg.ReadFailed, r)) return refusal;
  if (r.Data.empty()) return Refusal(FDesc.Msg.NotFound);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Read);
  JAdd(reply->Data, FDesc.DataKey, r.Data.front());
  SqlQueryFree(r);
  return reply;
}

// The insert is attempted directly and the database's constraints detect duplicates. CreateGuard,
// CreateLockKey and SqlNextKey are not used here, so SqlNovo must obtain the key itself and return
// it.
TServerResponsePtr TCommandRegister::SafeNovo(const json::object& params) {
  TRegisterBindings b = SafeBindings(params);
  ReadFields(params, b);
  TSqlQueryResult r = SafeExecuteQuery(FDesc.SqlNovo, b.For(FDesc.SqlNovo));
  if (!r.Success) {
    LogStatementFailure(Cmd("novo"), r.ErrorCode, r.ErrorMessage);
    if (IsSqlConstraintError(r.ErrorCode)) {
      // The echoed value comes from the bindings, so the client sees it as it was normalized for
      // the insert. If EchoField was not bound, the message ends without a value.
      const TSqlValue* echo = b.Find(FDesc.Constraint->EchoField);
      return Refusal(FDesc.Constraint->DuplicateOnCreate + (echo ? echo->AsString() : std::string()));
    }
    return Refusal(FDesc.Msg.CreateError + r.ClientText);
  }
  if (r.Data.empty() || !r.Data.front().is_object()) return Refusal(FDesc.Msg.CreateFailed);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Created);
  const json::object& row = r.Data.front().get_object();
  auto it = row.find(FDesc.KeyColumn);
  // The key is passed on as the database returned it, number or text; if SqlNovo does not return
  // the column, the client gets null.
  JAdd(reply->Data, FDesc.KeyColumn, it == row.end() ? json::value(nullptr) : it->value());
  SqlQueryFree(r);
  // The Safe create, change and delete are audited whatever the descriptor's Audited switch says.
  LogAudit(Cmd("novo"), params);
  return reply;
}

TServerResponsePtr TCommandRegister::SafeAlterar(const json::object& params) {
  const TSqlValue key = ReadKey(params);
  // Unlike DoAlterar, an empty text key is refused here as a missing key before the required-field
  // check can answer for it.
  if (!KeyGiven(key)) return Refusal(FDesc.Msg.KeyMissing);
  TRegisterBindings b = SafeBindings(params);
  b.Set(FDesc.KeyColumn, key);
  ReadFields(params, b);
  const TSqlCommandResult r = SafeExecuteCommand(FDesc.SqlAlterar, b.For(FDesc.SqlAlterar));
  if (!r.Success) {
    LogStatementFailure(Cmd("alterar"), r.ErrorCode, r.ErrorMessage);
    if (IsSqlConstraintError(r.ErrorCode)) {
      const TSqlValue* echo = b.Find(FDesc.Constraint->EchoField);
      return Refusal(FDesc.Constraint->DuplicateOnChange + (echo ? echo->AsString() : std::string()));
    }
    return Refusal(FDesc.Msg.ChangeError + r.ClientText);
  }
  if (r.RowsAffected == 0) return Refusal(FDesc.Msg.NotChanged);
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Changed);
  // The key and the affected count are part of each successful reply in this mode;
  // ChangeAnswersKey and AnswerAfetados are not consulted.
  JAdd(reply->Data, FDesc.KeyColumn, ToJson(key));
  JAdd(reply->Data, "afetados", r.RowsAffected);
  LogAudit(Cmd("alterar"), params);
  return reply;
}

// SqlExiste is required in this mode because it runs unconditionally. It lets a missing row be
// answered as not found before the delete is tried.
TServerResponsePtr TCommandRegister::SafeExcluir(const json::object& params) {
  const TSqlValue key = ReadKey(params);
  if (!KeyGiven(key)) return Refusal(FDesc.Msg.KeyMissing);
  TRegisterBindings b = SafeBindings(params);
  b.Set(FDesc.KeyColumn, key);
  TSqlQueryResult found = SafeExecuteQuery(FDesc.SqlExiste, b.For(FDesc.SqlExiste));
  if (!found.Success) return Refusal(FDesc.Constraint->VerifyFailed + found.ClientText);
  // The row count is read before the result is freed.
  const bool exists = SqlQueryRows(found) > 0;
  SqlQueryFree(found);
  if (!exists) return Refusal(FDesc.Msg.NotFound);

  const TSqlCommandResult r = SafeExecuteCommand(FDesc.SqlExcluir, b.For(FDesc.SqlExcluir));
  if (!r.Success) {
    LogStatementFailure(Cmd("excluir"), r.ErrorCode, r.ErrorMessage);
    // On a delete, a constraint error is taken to mean that other rows still refer to this one.
    // The database does the work of the descriptor's Guard, which is not run here.
    if (IsSqlConstraintError(r.ErrorCode)) return Refusal(FDesc.Constraint->InUse);
    return Refusal(FDesc.Msg.DeleteError + r.ClientText);
  }
  // The number of rows deleted is not looked at: the row existed a moment ago.
  auto reply = Reply(TRequestStatus::rsSuccess, FDesc.Msg.Deleted);
  JAdd(reply->Data, FDesc.KeyColumn, ToJson(key));
  LogAudit(Cmd("excluir"), params);
  return reply;
}

}  // namespace velmar
