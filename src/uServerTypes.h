#pragma once
// The envelope every request and reply passes through, and the session record.

#include "Core/uJson.h"
#include "Core/uPlatform.h"

#include <cstdint>
#include <memory>
#include <string>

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
};

using TServerResponsePtr = std::unique_ptr<TServerResponse>;

// Builders for the usual reply shapes.
TServerResponsePtr Reply(TRequestStatus status, std::string message, json::object data = {});
TServerResponsePtr Ok(std::string message, json::object data = {});
// An expected refusal, returned where it is decided: error unless said.
TServerResponsePtr Refusal(std::string message, TRequestStatus status = TRequestStatus::rsError);

enum class TCommandType { ctAuth, ctQuery, ctExecute, ctTask, ctReport, ctStatus, ctLogoff };

TCommandType StringToCommandType(const std::string& s);

// Parsed form of a legacy request (a command without a dot).
class TClientRequest {
 public:
  TCommandType Command = TCommandType::ctAuth;
  std::string Token;
  std::string ClientID;
  json::object Data;
  std::string RequestID;

  bool FromJSON(const std::string& text);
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
};

using TClientInfoPtr = std::shared_ptr<const TClientInfo>;

}  // namespace velmar
