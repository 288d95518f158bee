#pragma once
// The envelope every request and reply passes through, and the session record.

#include "Core/uJson.h"
#include "Core/uPlatform.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar {

enum class TRequestStatus { rsSuccess, rsError, rsInvalidToken, rsInvalidCommand, rsUnauthorized };

std::string StatusToString(TRequestStatus s);

class TServerResponse {
 public:
  TRequestStatus Status = TRequestStatus::rsSuccess;
  std::string Message;
  json::object Data;
  std::string RequestID;
  std::string Code;

  TServerResponse() = default;
  TServerResponse(TRequestStatus status, std::string message) : Status(status), Message(std::move(message)) {}
  // The one reply line (without its LF).
  std::string ToJSON() const;
  // The same line appended to `out` (a connection's output buffer): a large
  // list is written once, where it goes.
  void AppendJSON(std::string& out) const;
  // The same while the line takes at most `limit` bytes; past it, false
  // and `out` as it was. A row list is measured before it is written.
  bool AppendJSONWithin(std::string& out, size_t limit) const;

  // A member of Data written straight from its source (a row list as the
  // database sent it): Data gets the member, null, in its place, and the
  // reply line carries the source's wire form there as long as that member
  // stays null. Raises like JAdd when the name is taken.
  void AddWireMember(std::string_view key, std::shared_ptr<const IWireValue> value);
  // Data as a reader sees it: the wire members as JSON values.
  json::object ReadableData() const;
  // The same reply under `message` without what makes it large: its status,
  // ids and the members of Data that are numbers, booleans or short texts.
  // What a line that wrote answers when its rows cannot be sent.
  TServerResponse WithoutRows(std::string message) const;

 private:
  const IWireValue* WireMember(std::string_view key, const json::value& placeholder) const;
  std::vector<std::pair<std::string, std::shared_ptr<const IWireValue>>> FWireMembers;
};

using TServerResponsePtr = std::unique_ptr<TServerResponse>;

// Builders for the usual reply shapes.
TServerResponsePtr Reply(TRequestStatus status, std::string message, json::object data = {});
TServerResponsePtr Ok(std::string message, json::object data = {});
// An expected refusal, returned where it is decided: error unless said.
TServerResponsePtr Refusal(std::string message, TRequestStatus status = TRequestStatus::rsError);

enum class TCommandType { ctAuth, ctQuery, ctExecute, ctTask, ctReport, ctStatus, ctLogoff };

TCommandType StringToCommandType(std::string_view s);

// Parsed form of a legacy request (a command without a dot).
class TClientRequest {
 public:
  // `sp`: the storage of the request it is read from, so that its "data" is
  // taken over whole instead of copied (FromObject).
  explicit TClientRequest(json::storage_ptr sp = {}) : Data(std::move(sp)) {}

  TCommandType Command = TCommandType::ctAuth;
  std::string Token;
  std::string ClientID;
  json::object Data;
  std::string RequestID;

  bool FromJSON(const std::string& text);
  // The same from a request parsed already; its "data" moves here (a copy
  // when its storage is not Data's), the rest of it is left as it was.
  bool FromObject(json::object& o);
};

// How a session was opened. Only a session opened by the legacy "auth",
// which logged in to the tenant database with the role's own password, may
// run client SQL ("query", "execute").
enum class TSessionOrigin {
  soDatabaseLogin,   // legacy "auth"
  soUserSignIn,      // "auth.login" without a token, and other user sign-ins
  soPdvSignIn,       // "auth.pdvlogin"
  soPortalCustomer,  // "portal.autenticar": one customer of one company, portal commands only
};

// One session. Records are shared: a request keeps the snapshot it was
// given even when another thread removes the session; fields change only
// through the session manager.
struct TClientInfo {
  std::string ClientID;
  std::string Token;
  std::string CompanyName;
  std::string DatabaseName;
  TDateTime ConnectedAt{};
  TDateTime LastActivity{};
  std::string UserName;
  int32_t UserID = 0;
  int32_t CompanyID = 0;
  std::string TordixURL;
  int32_t AmbienteNfe = 0;
  TSessionOrigin Origin = TSessionOrigin::soUserSignIn;
  // The signed-in user's name (its login when the name is empty); the
  // audit trail takes the user's identity from here, never from the request.
  std::string SignedInName;
  // The customer a portal session was opened for ("portal.autenticar"),
  // with CompanyID the portal's company; 0 on every other session.
  int32_t PortalCustomerID = 0;
  // The peer address of the sign-in the session was issued to: its token
  // presented from there makes that address a known peer (Core/uKnownPeers).
  std::string IssuedTo;
};

using TClientInfoPtr = std::shared_ptr<const TClientInfo>;

// The peer address of the request the current worker thread runs, set by
// the connection handler before each line (empty outside a request).
extern thread_local std::string RequestPeerAddress;

// What a line holds of the session it presented, without the session
// manager's lock: whether the session has ended since, and how many times
// its record was replaced (a company or user switched, its fiscal service
// set). Shared by the session and the lines that presented it.
struct TSessionMark {
  std::atomic<bool> Ended{false};
  std::atomic<uint32_t> Changes{0};
};

// The session the line the current worker thread runs presented: its token,
// its record as presented and the Changes then. Set by the connection handler
// around the line (null outside one, and on the outside-call pool), so that
// the processor reads the session once a line rather than at every step.
struct TLineSession {
  std::string Token;
  TClientInfoPtr Info;
  std::shared_ptr<const TSessionMark> Mark;
  uint32_t Changes = 0;
  // The record as presented, while the session lives and is unchanged.
  TClientInfoPtr Current(const std::string& token) const {
    if (!Info || !Mark || token != Token || Mark->Ended.load(std::memory_order_acquire) ||
        Mark->Changes.load(std::memory_order_acquire) != Changes)
      return nullptr;
    return Info;
  }
};
extern thread_local const TLineSession* RequestSession;

// The sign-in line the current thread runs. Its connection sets Esperou once
// the line has waited the delay it was given; a sign-in that must wait first
// (the policy, uLimiteLogin) sets Pedido, and the connection, instead of
// answering, waits that long on its own timer and runs the line again. A
// wait that is the server's (for its list of databases, for a place of the
// sign-in lane) sets DoServidor too: the line's Esperou stays as it was, so
// it never stands for the address's own delay, and Voltas counts such waits
// in a row, so a line kept waiting asks less and less often.
struct TAtrasoDaLinha {
  bool Esperou = false;
  std::chrono::milliseconds Pedido{0};
  bool DoServidor = false;
  int Voltas = 0;
};
extern thread_local TAtrasoDaLinha AtrasoDaLinha;

}  // namespace velmar
