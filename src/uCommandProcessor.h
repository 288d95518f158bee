#pragma once
// Turns one request line into one reply line: pings, the token rule, the
// pipeline and module router for structured commands, the legacy handlers
// for commands without a dot.

#include "uReplyBudget.h"
#include "uServerTypes.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TCatalogoBancos;

class TCommandProcessor {
 public:
  TCommandProcessor(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager);
  ~TCommandProcessor();
  TCommandProcessor(const TCommandProcessor&) = delete;
  TCommandProcessor& operator=(const TCommandProcessor&) = delete;

  static bool IsStructuredCommand(const std::string& command);
  // Whether the line's top-level "command" belongs to a module that calls
  // outside services (its line then runs on the outside-call pool): the
  // command is read in one pass and looked up; only a line whose command
  // member has escapes (or is given twice) is parsed.
  static bool CallsOutside(std::string_view line);
  // Whether the line signs in (the legacy "auth", "auth.login",
  // "auth.pdvlogin", the portal customer's): it runs on the sign-in lane,
  // whatever its connection has presented.
  static bool SignsIn(std::string_view line);
  // Never raises.
  std::string ProcessRequest(const std::string& line);
  // The reply line appended to `out` (the connection's output buffer);
  // never raises. Every reply is bounded by [Server] MaxReplyBytes while it
  // is written (a row list is measured before): one past it is answered
  // with the limit named instead, and its memory given back. A reply past
  // `room` (the room `budget` leaves it, when smaller) is not written:
  // false, `out` as it was. A line that wrote is never refused, whose
  // refusal would tell the client to try again: past either limit it is
  // answered that it ran and that its rows were not sent, the limit named
  // (TServerResponse::WithoutRows), and `wrote` (when given) tells the
  // caller that this outcome must go out.
  bool ProcessRequestInto(std::string_view line, std::string& out, const TReplyRoom& room = {SIZE_MAX, {}},
                          const TReplyBudget* budget = nullptr, bool* wrote = nullptr);
  TServerResponsePtr RouteCommand(const std::string& command, const std::string& token, const json::object& params);
  // The module router.
  TServerResponsePtr ExecuteCommandDirect(const std::string& command, const std::string& token,
                                          const json::object& params);

  // Legacy commands.
  TServerResponsePtr ProcessAuth(const TClientRequest& request);
  TServerResponsePtr ProcessQuery(const TClientRequest& request);
  TServerResponsePtr ProcessExecute(const TClientRequest& request);
  TServerResponsePtr ProcessTask(const TClientRequest& request);
  TServerResponsePtr ProcessStatus(const TClientRequest& request);
  TServerResponsePtr ProcessLogoff(const TClientRequest& request);

  TDateTime StartTime() const { return FStartTime; }

 private:
  TServerResponsePtr StatusReply();
  // Raises on a line that is no JSON or whose "data" is no object.
  TServerResponsePtr Answer(std::string_view line);
  TServerResponsePtr HandleLegacy(json::object& request);

  // What a legacy handler's fault answers after its prefix: the exception's
  // text, or for the client's own SQL a read's or a write's text that never
  // passes on the driver's words for a lost connection.
  enum class TFaultText { kText, kSqlRead, kSqlWrite };
  // The frame of every legacy handler: `body` runs, and a fault in it is
  // logged as "Erro em <handler>" and answered with status error,
  // `failPrefix` and its text (LegacyFailed, the one place that says so);
  // a read stopped at the reply limit is answered with the limit named.
  template <class Body>
  TServerResponsePtr RunLegacy(const char* handler, std::string_view failPrefix, TFaultText text, Body&& body);
  static TServerResponsePtr LegacyFailed(const char* handler, std::string_view failPrefix, TFaultText text,
                                         const std::exception& e);

  // What the legacy "auth" was asked, and how it ended before a session.
  struct TAuthPedido {
    std::string ClientId, Username, Password, Database, Endereco;
  };
  // kAdiado: it must wait first (its address's delay, the server's list of
  // databases: AtrasoDaLinha); nothing was checked.
  enum class TAuthPapel { kAceito, kRecusado, kBloqueado, kAdiado, kIndisponivel };
  // `motivo` gets the reason for the log, never for the reply.
  TAuthPapel ConferirPapel(const TAuthPedido& p, std::string& motivo);

  // fixed after construction
  TClientSessionManager* const FSessionManager;
  TDatabaseManager* const FDatabaseManager;
  const TDateTime FStartTime;
  std::unique_ptr<TCatalogoBancos> FCatalogo;  // the server's list of databases, read by its own thread
};

}  // namespace velmar
