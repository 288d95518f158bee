#pragma once
// The code registers (CFOP, CST tables, units, places, ...) all answer the
// same six actions the same way; they differ only in table, columns, texts
// and a handful of special rules. Each register is therefore a descriptor,
// and `TCommandRegister` is the one engine that serves any of them. A
// register class (`TCommandUnd`, ...) only hands its descriptor over.
// Registers of a company's own records (customer groups, price tables,
// payment terms) add a checked company, an owner check, lists of a record's
// children and their own answer shapes.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmar {

// Flag: an integer member stored as a boolean (any non-zero number is true).
enum class TRegisterFieldKind { Text, Int, Number, Bool, Flag };

// One member of "novo"/"alterar". Fields are listed in the order their
// checks run: the first failing check decides the answer.
struct TRegisterField {
  std::string Name;  // request member; also the statement parameter unless Param is set
  TRegisterFieldKind Kind = TRegisterFieldKind::Text;
  std::string Label;  // not empty: a required text, refused with this label
  std::string Param;  // statement parameter when it differs from the member
  // Texts only: stored as sent (untrimmed), `TextDefault` when missing or
  // of another JSON type.
  bool AsSent = false;
  std::string TextDefault;
  int32_t IntDefault = 0;  // Int and Flag members: the value of a missing member
  // Texts only, after trimming (upper-casing, allowed values).
  std::function<std::string(const std::string&)> Normalize;
  // Raises to refuse the value; runs in field order, before the next field.
  std::function<void(const TSqlValue&)> Check;

  const std::string& BindName() const { return Param.empty() ? Name : Param; }

  TRegisterField BoundAs(std::string param) const {
    TRegisterField f = *this;
    f.Param = std::move(param);
    return f;
  }
  TRegisterField Normalized(std::function<std::string(const std::string&)> fn) const {
    TRegisterField f = *this;
    f.Normalize = std::move(fn);
    return f;
  }
  TRegisterField Checked(std::function<void(const TSqlValue&)> fn) const {
    TRegisterField f = *this;
    f.Check = std::move(fn);
    return f;
  }
};

// A text member stored as sent, with its default.
inline TRegisterField RegisterTextAsSent(std::string name, std::string def) {
  TRegisterField f;
  f.Name = std::move(name);
  f.AsSent = true;
  f.TextDefault = std::move(def);
  return f;
}

// A text member; a label makes it required.
inline TRegisterField RegisterText(std::string name, std::string label = "") {
  TRegisterField f;
  f.Name = std::move(name);
  f.Label = std::move(label);
  return f;
}

inline TRegisterField RegisterValue(std::string name, TRegisterFieldKind kind) {
  TRegisterField f;
  f.Name = std::move(name);
  f.Kind = kind;
  return f;
}

// An integer member with its default (a member of another JSON type reads
// as the default too).
inline TRegisterField RegisterInt(std::string name, int32_t def = 0) {
  TRegisterField f = RegisterValue(std::move(name), TRegisterFieldKind::Int);
  f.IntDefault = def;
  return f;
}

// The register's own answers. Count texts hold "%d" (two in a paged list:
// page rows, then total).
struct TRegisterMessages {
  std::string Listed, Found, KeyMissing, NotFound, Read, Created, CreateFailed, Changed, NotChanged, Deleted,
      NotDeleted;
  // Failure prefixes, followed by the exception's message.
  std::string ListFailed, SearchFailed, ReadFailed, CreateError, ChangeError, DeleteError;
};

// "pagina"/"limite" of a paged list; bound as :limite and :offset.
struct TRegisterPaging {
  int32_t DefaultLimit = 500;
  int32_t MaxLimit = 1000;
};

// An optional request member that switches list and search to other
// statements (bound upper-cased and trimmed as Param).
struct TRegisterFilter {
  std::string Member;
  std::string Param;
  std::string SqlContar, SqlListar, SqlBuscar;
};

// Refuses a delete while other rows still need the record.
struct TRegisterGuard {
  std::string Sql;
  bool CountsRows = false;  // true: a scalar count (message takes it); false: any row refuses
  std::string Message;
};

// Registers that run through the non-raising helpers and answer integrity
// violations (SQLSTATE class 23) in their own words. Every action text comes
// from Msg; these are the extra ones.
struct TRegisterConstraintTexts {
  std::string EchoField;  // value appended to the duplicate texts
  std::string DuplicateOnCreate;
  std::string DuplicateOnChange;
  std::string InUse;
  std::string VerifyFailed;  // existence check before delete failed
};

struct TRegisterDescriptor {
  std::string ClassName;  // for the trace line of Execute
  std::string Module;     // lower-case module name
  std::string KeyColumn;  // request member, parameter and answer name of the key
  bool TextKey = false;   // the key is a text the client gives (read back after create)
  std::string DataKey;    // member of the "obter" answer

  // Statement parameter bound to the company, empty when not bound. The
  // session's company, unless CompanyMember names a request member that
  // overrides it (a missing member keeps the session's).
  std::string CompanyParam;
  std::string CompanyMember;
  // The company member is read as RequestCompany reads it, by the actions
  // whose statements name CompanyParam, and a company the user may not
  // enter is refused (CompanyAccessRefused). A missing member keeps the
  // session's company.
  bool CompanyChecked = false;
  // "novo" reads its fields before the checked company (else after it).
  bool FieldsBeforeCompany = false;
  // Not empty: the company (first column) of the row :<key>. "alterar" and
  // "excluir" refuse a row of a company the user may not enter; a missing
  // row goes on (and is then not found).
  std::string SqlOwner;
  // Integer members (key, paging, Int fields) read as ParamInt reads them:
  // a fraction reads as the default instead of being rounded.
  bool WholeInts = false;

  std::string DefaultOrder;
  std::vector<std::string> OrderBy;  // empty: "ordem" is not read, the list is always in DefaultOrder
  std::optional<TRegisterPaging> Paging;
  std::optional<TRegisterFilter> Filter;
  std::string ListSuffix;  // written after the ORDER BY column (unfiltered list)

  std::string SqlContar;  // empty: "total" is the number of rows
  std::string SqlListar;  // ends where the ORDER BY column goes
  // Listing with a term (bound as :termo, "%" + term + "%"); empty: the
  // listing ignores the term member.
  std::string SqlListarTermo;
  std::string TermMember = "termo";  // request member of that term
  // Applied to that term before it is bound (lower-casing for a
  // LOWER(column) LIKE :termo).
  std::function<std::string(const std::string&)> TermNormalize;
  std::string ListKey = "items";  // member of the listed rows
  // Integer request members every listing binds under their own name, with
  // their defaults.
  std::vector<std::pair<std::string, int32_t>> ListInts;
  std::string SqlBuscar;              // empty: the register has no "buscar"
  std::string SqlObter;               // empty: the register has no "obter"
  std::string ObterAction = "obter";  // the action that answers SqlObter
  std::string SqlNovo, SqlAlterar;
  std::string SqlExiste;  // empty: no existence check before delete
  std::string SqlExcluir;
  std::optional<TRegisterGuard> Guard;
  bool GuardFirst = false;  // the guard runs before the existence check

  // An integer key the client chooses: "novo" refuses a missing one first,
  // runs CreateGuard, inserts without RETURNING and answers the key given.
  bool ClientKey = false;
  std::optional<TRegisterGuard> CreateGuard;
  // Not empty: "novo" takes the key from this scalar (MAX + 1) and inserts
  // as with a client key; with CreateLockKey both run under the lock.
  std::string SqlNextKey;
  // Not empty: "novo" runs in a transaction scope holding this advisory lock
  // (taken in its own statement, so the insert sees every row committed
  // before the lock was granted).
  std::string CreateLockKey;
  // Info line of "novo": "%d" the new key, "%s" the name. Empty: the
  // engine's own line.
  std::string CreatedLine;

  bool ChangeAnswersKey = true;  // "alterar" answers the key
  bool AnswerAfetados = true;    // "alterar" answers "afetados" next to the key
  bool DeleteAnswersKey = true;  // "excluir" answers the key
  // "excluir" of a row that is not there succeeds too.
  bool IdempotentDelete = false;
  // The missing-key and guard refusals raise: the frame logs them and
  // answers them under the action's failure prefix.
  bool RefusalsRaise = false;
  bool Audited = true;  // changes leave an audit line
  // Answer of an unknown action, followed by the command.
  std::string UnknownMessage = "Comando não reconhecido: ";
  // Lists of a record's children, each an action of its own ("tbprc.formulas").
  std::vector<TCommandBase::TCodeList> ChildLists;
  bool Quiet = false;  // no trace lines in the actions, no warning for unknown actions

  std::vector<TRegisterField> Fields;
  TRegisterMessages Msg;
  std::optional<TRegisterConstraintTexts> Constraint;  // non-raising mode
};

// Named values a statement may take; each statement binds exactly the names
// it mentions.
class TRegisterBindings {
 public:
  void Set(const std::string& name, TSqlValue value);
  const TSqlValue* Find(const std::string& name) const;
  // The flat list for `sql`; raises when the statement names a parameter
  // that was never set.
  TSqlParams For(const std::string& sql) const;

 private:
  std::vector<std::pair<std::string, TSqlValue>> FValues;
};

// Request readers with the register rules: a missing member or one of
// another JSON type reads as the default; texts are trimmed.
int32_t RegisterReadInt(const json::object& params, const std::string& name, int32_t def);

class TCommandRegister : public TCommandBase {
 public:
  TCommandRegister(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token,
                   const TRegisterDescriptor& descriptor);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

  const TRegisterDescriptor& Descriptor() const { return FDesc; }

 private:
  std::string Cmd(const char* action) const { return FDesc.Module + "." + action; }
  int32_t CompanyFor(const json::object& params) const;
  int32_t ReadInt(const json::object& params, const std::string& name, int32_t def) const;
  // Binds the company when one of `sqls` names it; false, with the refusal
  // in `refusal`, for a checked company the user may not enter.
  bool BindCompany(const json::object& params, std::initializer_list<const std::string*> sqls, TRegisterBindings& b,
                   TServerResponsePtr& refusal);
  // False, with the refusal in `refusal`, for a row of SqlOwner the user may not reach.
  bool OwnerReachable(const TRegisterBindings& b, TServerResponsePtr& refusal);
  // Reads and checks the fields in order; raises on the first refusal.
  void ReadFields(const json::object& params, TRegisterBindings& b) const;
  TSqlValue ReadKey(const json::object& params) const;
  bool KeyGiven(const TSqlValue& key) const;
  // Refusal(text), raised instead under RefusalsRaise.
  TServerResponsePtr Refuse(const std::string& text) const;
  std::string KeyText(const TSqlValue& key) const;
  // Debug line on the way in, info line after a change; none when Quiet.
  void Trace(const std::string& line) const;
  void Changed(const std::string& line) const;

  // Shared steps of the action frame.
  TServerResponsePtr Run(const char* action, const std::string& failPrefix, const json::object& params,
                         TServerResponsePtr (TCommandRegister::*body)(const json::object&));
  TServerResponsePtr DoListar(const json::object& params);
  TServerResponsePtr DoBuscar(const json::object& params);
  TServerResponsePtr DoObter(const json::object& params);
  TServerResponsePtr DoNovo(const json::object& params);
  TServerResponsePtr DoAlterar(const json::object& params);
  TServerResponsePtr DoExcluir(const json::object& params);

  // The non-raising forms (registers with Constraint set).
  TRegisterBindings SafeBindings(const json::object& params) const;
  // The rows of `sql` bound from `b` into `r`; when the statement fails, the
  // failure logged under `action` and the refusal `failPrefix` + its message.
  TServerResponsePtr SafeRows(const std::string& sql, const TRegisterBindings& b, const char* action,
                              const std::string& failPrefix, TSqlQueryResult& r);
  // {"items": rows, "total": total} with the count text of the rows; frees `r`.
  TServerResponsePtr SafeItems(TSqlQueryResult& r, const std::string& countText, int64_t total);
  TServerResponsePtr SafeListar(const json::object& params);
  TServerResponsePtr SafeBuscar(const json::object& params);
  TServerResponsePtr SafeObter(const json::object& params);
  TServerResponsePtr SafeNovo(const json::object& params);
  TServerResponsePtr SafeAlterar(const json::object& params);
  TServerResponsePtr SafeExcluir(const json::object& params);

  const TRegisterDescriptor& FDesc;
};

}  // namespace velmar
