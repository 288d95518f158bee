/*
 * Stores and lists the notices that client users report. Execute turns away a session without a
 * user or company, then dispatches by command name. Registering rebuilds the client's JSON text
 * through BuildPayload and writes the result in one upsert keyed by company, user and notice id;
 * listing hands back the stored payloads as rows. Refusals inside BuildPayload are thrown, and
 * nothing here catches them, so they leave Execute as exceptions before any SQL has run.
 */
#include "SQLDBComandos/Sistema/uCommandNotificacoes.h"

#include "Core/uPlatform.h"

#include <limits>
#include <stdexcept>

namespace velmar {

namespace {

// A user sees his own notices; a user with support access sees every notice
// of the company.
const char* const kSqlListarNotificacoes =
    "SELECT n.payload::text AS payload"
    " FROM suporte.notificacao n"
    " WHERE n.idemp=:emp"
    " AND (n.usuario=:usr"
    " OR EXISTS (SELECT 1 FROM suporte.notificacao_acesso a WHERE a.idemp=:emp AND a.usuario=:usr))"
    " ORDER BY n.atualizado_em DESC"
    " LIMIT 500";
// Only a strictly newer revision replaces the stored notice.
const char* const kSqlRegistrarNotificacao =
    "INSERT INTO suporte.notificacao (idemp,usuario,id,revisao,payload)"
    " VALUES (:emp,:usr,:id,:rev,CAST(:payload AS jsonb))"
    " ON CONFLICT (idemp,usuario,id)"
    " DO UPDATE"
    " SET revisao=EXCLUDED.revisao, payload=EXCLUDED.payload, atualizado_em=now()"
    " WHERE suporte.notificacao.revisao < EXCLUDED.revisao"
    " RETURNING id";

const char* const kMsgSessaoNecessaria = "Sessão de usuário e empresa necessária";
const char* const kMsgComandoDesconhecido = "Comando de notificações não reconhecido";
const char* const kMsgAusenteOuExtenso = "Diagnóstico ausente ou muito extenso";
const char* const kMsgInvalido = "Diagnóstico inválido";
const char* const kMsgIdInvalido = "Identificador inválido";
const char* const kMsgRevisaoInvalida = "Revisão inválida";
const char* const kMsgNivelInvalido = "Tipo de notificação inválido";

// The first limit is in bytes and refuses the whole text before it is parsed; the second is
// applied to each text member and only shortens it.
constexpr size_t kMaxNoticeBytes = 32000;
constexpr size_t kMaxTextChars = 4000;

// clang-format off
const char* const kTextMembers[] = {"key",     "title",   "description", "company", "userName", "environment",
                                    "version", "module",  "document",    "tabId",   "firstAt",  "lastAt"};
// clang-format on

bool IsNoticeId(const std::string& id) {
  // 36 is the length of a UUID written with its dashes; hex digits of either case pass.
  if (id.size() != 36) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Builds a new object instead of keeping the one sent, so a member not named here never reaches
// the table. The checks run before the first member is added, and each throws its own message.
json::object TCommandNotificacoes::BuildPayload(const std::string& noticeText, int32_t userId) {
  if (noticeText.empty() || noticeText.size() > kMaxNoticeBytes) throw std::runtime_error(kMsgAusenteOuExtenso);
  const json::value parsed = JsonParse(noticeText);
  const json::object* notice = parsed.if_object();
  if (!notice) throw std::runtime_error(kMsgInvalido);

  const std::string id = JStr(*notice, "id");
  if (!IsNoticeId(id)) throw std::runtime_error(kMsgIdInvalido);
  // A missing revision reads as 0 and is refused. The upper bound keeps the later cast to int32_t
  // exact: 2147483647 passes, 2147483648 does not.
  const int64_t revision = JInt(*notice, "revision", 0);
  if (revision < 1 || revision > std::numeric_limits<int32_t>::max()) throw std::runtime_error(kMsgRevisaoInvalida);
  const std::string level = JStr(*notice, "level");
  if (level != "error" && level != "warning" && level != "info") throw std::runtime_error(kMsgNivelInvalido);

  json::object payload;
  // A long text is cut, not refused: a description of 5000 characters keeps its first 4000.
  for (const char* member : kTextMembers)
    JAdd(payload, member, json::string(Utf8Prefix(JStr(*notice, member), kMaxTextChars)));
  JAdd(payload, "id", json::string(id));
  // The owner is the caller's user id; a "user" member in the sent text is ignored.
  JAdd(payload, "user", userId);
  JAdd(payload, "level", json::string(level));
  JAdd(payload, "revision", revision);
  // A notice sent without a count stands for one occurrence.
  JAdd(payload, "count", JInt(*notice, "count", 1));
  JAdd(payload, "read", JBool(*notice, "read", false));
  JAdd(payload, "resolved", JBool(*notice, "resolved", false));
  return payload;
}

TServerResponsePtr TCommandNotificacoes::Execute(const std::string& command, const json::object& params) {
  // Tested before the command lookup, so without a session even an unknown command gets the
  // session message.
  if (CurrentUserID < 1 || CurrentCompanyID < 1)
    return std::make_unique<TServerResponse>(TRequestStatus::rsError, kMsgSessaoNecessaria);
  static constexpr TAction<TCommandNotificacoes> kAcoes[] = {
      {"notificacoes.listar", &TCommandNotificacoes::ProcessListar},
      {"notificacoes.registrar", &TCommandNotificacoes::ProcessRegistrar},
  };
  // A failure reaches the command processor, which answers it.
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, kMsgComandoDesconhecido);
}

TServerResponsePtr TCommandNotificacoes::ProcessListar(const json::object&) {
  TRowListPtr rows = ExecuteRows(kSqlListarNotificacoes, {"emp", CurrentCompanyID, "usr", CurrentUserID});
  auto reply = std::make_unique<TServerResponse>();
  reply->AddWireMember("items", std::move(rows));
  return reply;
}

// The reply is the same whether or not a row was written, since the statement's result is not
// read. With revision 5 stored, sending 4 or 5 leaves the row as it is and 6 replaces it.
TServerResponsePtr TCommandNotificacoes::ProcessRegistrar(const json::object& params) {
  const json::object payload = BuildPayload(JStr(params, "notice"), CurrentUserID);
  // clang-format off
  ExecuteQuery(kSqlRegistrarNotificacao, {"emp", CurrentCompanyID, "usr", CurrentUserID, "id", JStr(payload, "id"),
                                          "rev", static_cast<int32_t>(JInt(payload, "revision")), "payload",
                                          JsonToCompact(payload)});
  // clang-format on
  return std::make_unique<TServerResponse>();
}

}  // namespace velmar
