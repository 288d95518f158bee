/*
 * Turns parsed requests into typed fields and replies into the single line sent back, and defines
 * the per-thread slots describing the line a worker runs. A reply may get row sources through
 * AddWireMember and is written by AppendJSONWithin, where ToJSON and AppendJSON also end. Each
 * source is held beside Data under the key of a null placeholder, and WireMember joins the two
 * when the reply is written, trimmed or read. Incoming text goes through FromJSON to FromObject,
 * which reports bad input by returning false.
 */
#include "uServerTypes.h"

#include "uLogger.h"

#include <chrono>
#include <cstdint>
#include <ctime>

namespace velmar {

thread_local std::string RequestPeerAddress;
thread_local const TLineSession* RequestSession = nullptr;
thread_local TAtrasoDaLinha AtrasoDaLinha;

namespace {

// A reply's "timestamp" is to the second: each worker formats it once a
// second, not once a reply.
const std::string& ReplyTimestamp() {
  // No current time gives -1, so a thread's first call formats the text. The returned reference is
  // to this thread's own copy, which a call in another second overwrites.
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const TDateTime now = Now();
  if (const std::time_t second = std::chrono::system_clock::to_time_t(now); second != shown) {
    text = FormatDateTime("yyyy-mm-dd hh:nn:ss", now);
    shown = second;
  }
  return text;
}

}  // namespace

std::string StatusToString(TRequestStatus s) {
  switch (s) {
    case TRequestStatus::rsSuccess: return "success";
    case TRequestStatus::rsError: return "error";
    case TRequestStatus::rsInvalidToken: return "invalid_token";
    case TRequestStatus::rsInvalidCommand: return "invalid_command";
    case TRequestStatus::rsUnauthorized: return "unauthorized";
  }
  return "unknown";
}

std::string TServerResponse::ToJSON() const {
  std::string out;
  out.reserve(256);
  AppendJSON(out);
  return out;
}

void TServerResponse::AppendJSON(std::string& out) const { AppendJSONWithin(out, SIZE_MAX); }

bool TServerResponse::AppendJSONWithin(std::string& out, size_t limit) const {
  // Written member by member in the wire form: the data (a list may hold
  // thousands of rows) is serialised where it is, never copied first, and
  // counted as it goes, so a reply past the limit stops at the member that
  // passes it.
  const size_t start = out.size();
  // Counts only what this call appended, so bytes already in the buffer neither use up the limit
  // nor get cut. With 1000 bytes there before and a limit of 300, a size of 1300 passes, while
  // 1301 is cut back to 1000 and fails.
  const auto within = [&] {
    if (out.size() - start <= limit) return true;
    out.resize(start);
    return false;
  };
  out += "{ \"status\" : ";
  AppendWireString(out, StatusToString(Status));
  out += ", \"message\" : ";
  AppendWireString(out, Message);
  out += ", \"request_id\" : ";
  AppendWireString(out, RequestID);
  out += ", \"timestamp\" : ";
  AppendWireString(out, ReplyTimestamp());
  if (!Code.empty()) {
    out += ", \"code\" : ";
    AppendWireString(out, Code);
  }
  out += ", \"data\" : ";
  if (Data.empty()) {
    out += "{}";
  } else {
    // The wire form of an object, member by member, with the wire members
    // written by their sources.
    out += "{ ";
    bool first = true;
    for (const auto& m : Data) {
      if (!first) out += ", ";
      first = false;
      AppendWireString(out, m.key());
      out += " : ";
      // The room left, computed below as the limit minus the bytes used, is unsigned and would
      // wrap to a huge number if the key had already passed the limit. With a limit of 300 and 290
      // used, the source gets 10.
      if (!within()) return false;
      if (const IWireValue* w = WireMember(m.key(), m.value())) {
        if (!w->AppendWireWithin(out, limit - (out.size() - start))) {
          out.resize(start);
          return false;
        }
      } else {
        // A plain value is written whole and measured afterwards, by the next member's check or
        // the final one, so the buffer may briefly exceed the limit.
        AppendWire(out, m.value());
      }
    }
    out += " }";
  }
  out += " }";
  return within();
}

void TServerResponse::AddWireMember(std::string_view key, std::shared_ptr<const IWireValue> value) {
  // Goes first because it raises on a taken name: no source is then registered without its
  // placeholder.
  JAdd(Data, key, nullptr);
  FWireMembers.emplace_back(std::string(key), std::move(value));
}

const IWireValue* TServerResponse::WireMember(std::string_view key, const json::value& placeholder) const {
  if (!placeholder.is_null()) return nullptr;
  for (const auto& [name, value] : FWireMembers)
    if (name == key) return value.get();
  return nullptr;
}

TServerResponse TServerResponse::WithoutRows(std::string message) const {
  // Longer texts may be what made the reply large (a document, an image).
  constexpr size_t kShortText = 256;
  // The row sources are not carried over, so their placeholders must go too, or they would be sent
  // as plain nulls.
  TServerResponse out(Status, std::move(message));
  out.RequestID = RequestID;
  out.Code = Code;
  for (const auto& m : Data) {
    const json::value& v = m.value();
    if (WireMember(m.key(), v) || v.is_array() || v.is_object() || v.is_null()) continue;
    // A text of 256 bytes stays, one of 257 is dropped.
    if (v.is_string() && v.get_string().size() > kShortText) continue;
    out.Data.emplace(m.key(), v);
  }
  return out;
}

json::object TServerResponse::ReadableData() const {
  json::object out = Data;
  // Only the copy changes: Data keeps its nulls, so the reply can still be written from its
  // sources.
  for (auto& m : out)
    if (const IWireValue* w = WireMember(m.key(), m.value())) m.value() = w->ToJson();
  return out;
}

TServerResponsePtr Reply(TRequestStatus status, std::string message, json::object data) {
  auto r = std::make_unique<TServerResponse>(status, std::move(message));
  r->Data = std::move(data);
  return r;
}

TServerResponsePtr Ok(std::string message, json::object data) {
  return Reply(TRequestStatus::rsSuccess, std::move(message), std::move(data));
}

TServerResponsePtr Refusal(std::string message, TRequestStatus status) { return Reply(status, std::move(message)); }

TCommandType StringToCommandType(std::string_view s) {
  if (SameTextAs(s, "auth")) return TCommandType::ctAuth;
  if (SameTextAs(s, "query")) return TCommandType::ctQuery;
  if (SameTextAs(s, "execute")) return TCommandType::ctExecute;
  if (SameTextAs(s, "task")) return TCommandType::ctTask;
  if (SameTextAs(s, "report")) return TCommandType::ctReport;
  if (SameTextAs(s, "status")) return TCommandType::ctStatus;
  if (SameTextAs(s, "logoff")) return TCommandType::ctLogoff;
  // Text matching no name, the empty string included, gives the value a TClientRequest starts
  // with.
  return TCommandType::ctAuth;
}

namespace {

// A member read as text: strings as they are, other scalars in their JSON
// text form; objects and arrays have no string form.
std::string MemberText(const json::value& v, const char* name) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_object() || v.is_array()) throw EJSONError(std::string("Cannot convert member \"") + name + "\" to string");
  if (v.is_null()) return "";
  return JsonToCompact(v);
}

}  // namespace

bool TClientRequest::FromJSON(const std::string& text) {
  json::value v;
  try {
    v = JsonParse(text);
  } catch (const std::exception& e) {
    Logger().Error("Erro ao parsear JSON em TClientRequest", e);
    return false;
  }
  if (!v.is_object()) return false;
  return FromObject(v.get_object());
}

// Absent members keep their earlier values. Members are stored one at a time, so false may leave
// the object half filled: with an array as "client_id", Command and Token are already set. Since
// "data" is taken last, a bad text member leaves it in the request.
bool TClientRequest::FromObject(json::object& o) {
  try {
    if (auto it = o.find("command"); it != o.end()) Command = StringToCommandType(MemberText(it->value(), "command"));
    if (auto it = o.find("token"); it != o.end()) Token = MemberText(it->value(), "token");
    if (auto it = o.find("client_id"); it != o.end()) ClientID = MemberText(it->value(), "client_id");
    if (auto it = o.find("request_id"); it != o.end()) RequestID = MemberText(it->value(), "request_id");
    if (auto it = o.find("data"); it != o.end()) {
      if (!it->value().is_object()) throw EJSONError("Invalid type cast: \"data\" is not an object");
      Data = std::move(it->value().get_object());
    }
    return true;
  } catch (const std::exception& e) {
    Logger().Error("Erro ao parsear JSON em TClientRequest", e);
    return false;
  }
}

}  // namespace velmar
