// The base's action table and dispatch, and the shared request readers: no
// database (a command without a session, so no statement runs).

#include "Core/uJson.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uRequestReaders.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmar {
namespace {

using namespace velmar::test;

class TCommandProbe : public TCommandBase {
 public:
  TCommandProbe() : TCommandBase(nullptr, nullptr, "") {}

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override {
    // After the name, the handler and the reply prefix come two flags: the first marks a row for
    // administrators, the second, when false, keeps a failure out of the log.
    static constexpr TAction<TCommandProbe> kAcoes[] = {
        {"probe.ok", &TCommandProbe::ProcessOk},
        {"probe.falha", &TCommandProbe::ProcessFalha, "Erro ao testar: "},
        {"probe.calada", &TCommandProbe::ProcessFalha, "Erro: ", false, false},
        {"probe.admin", &TCommandProbe::ProcessOk, "", true},
    };
    // Dispatch returns null when no row has the name, which leaves the answer to the module. A
    // handler that throws still yields a reply, so a failure does not fall through to the
    // unknown-command answer.
    if (TServerResponsePtr r = Dispatch(command, params, kAcoes, LogAs)) return r;
    return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
  }

  TServerResponsePtr ProcessOk(const json::object& params) { return Ok("ok " + ParamText(params, "x")); }
  // The marker goes into the exception text, so each case can find its own failure in the reply
  // and in the log.
  TServerResponsePtr ProcessFalha(const json::object&) { throw std::runtime_error("quebrou-" + Marker); }

  // Null logs the row's name as the table spells it; otherwise this text is put before the name as
  // the caller wrote it.
  const char* LogAs = nullptr;
  std::string Marker = "m";
};

TEST(ActionTable, DispatchFindsTheRowAndRunsItInTheFrame) {
  TCommandProbe cmd;
  const json::object params = JsonParse(R"({"x": " y "})").as_object();

  // The name is matched whatever its letter case.
  for (const char* name : {"probe.ok", "PROBE.Ok"}) {
    TServerResponsePtr r = cmd.Execute(name, params);
    EXPECT_EQ(r->Status, TRequestStatus::rsSuccess) << name;
    EXPECT_EQ(r->Message, "ok y") << name;
  }
  // Unknown: the module answers it.
  TServerResponsePtr unknown = cmd.Execute("probe.nada", params);
  EXPECT_EQ(unknown->Status, TRequestStatus::rsInvalidCommand);
  EXPECT_EQ(unknown->Message, "Comando não reconhecido: probe.nada");
  // A session without a signed-in user may administer.
  EXPECT_EQ(cmd.Execute("probe.admin", params)->Status, TRequestStatus::rsSuccess);
}

// The same call "Probe.Falha" is logged as "probe.falha" without LogAs, and as "[Probe]
// Probe.Falha" with it. The reply carries the row's prefix in both cases, and also when nothing is
// logged.
TEST(ActionTable, FailuresAreAnsweredWithThePrefixAndLoggedUnderTheirName) {
  TCommandProbe cmd;
  const json::object params;
  struct Case {
    const char* command;
    const char* logAs;
    const char* marker;
    const char* reply;
    const char* logged;  // the action the log names, nullptr: no log line
  } cases[] = {
      {"Probe.Falha", nullptr, "a1", "Erro ao testar: quebrou-a1", "Action: probe.falha |"},
      {"Probe.Falha", "[Probe] ", "a2", "Erro ao testar: quebrou-a2", "Action: [Probe] Probe.Falha |"},
      {"probe.calada", nullptr, "a3", "Erro: quebrou-a3", nullptr},
  };
  for (const Case& c : cases) {
    cmd.LogAs = c.logAs;
    cmd.Marker = c.marker;
    // The mark is taken before the call, so that LogSince returns the lines this call writes.
    const size_t mark = LogMark();
    TServerResponsePtr r = cmd.Execute(c.command, params);
    EXPECT_EQ(r->Status, TRequestStatus::rsError) << c.marker;
    EXPECT_EQ(r->Message, c.reply) << c.marker;
    const std::string log = LogSince(mark);
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.marker << ": " << log;
    } else {
      // The search is for the thrown text rather than the action name, so a line in another format
      // would be caught too.
      EXPECT_EQ(log.find(std::string("quebrou-") + c.marker), std::string::npos) << c.marker << ": " << log;
    }
  }
}

// Text is trimmed and must be a number as a whole: " 12 " reads as 12, while "1x" gives 0, not 1.
// The two readers part on doubles: ParamId accepts 3.0 because it has no fraction, but ParamInt64
// answers 0. A boolean or null counts as 0 in both.
TEST(RequestReaders, IdsAndNumbers) {
  const json::object o = JsonParse(R"({"i": 7, "big": 5000000000, "txt": " 12 ", "bad": "1x", "whole": 3.0,
                                       "frac": 2.5, "neg": "-4", "b": true, "n": null, "num": "1.5"})")
                             .as_object();
  struct Case {
    const char* key;
    int64_t id;     // ParamId
    int64_t int64;  // ParamInt64: a double is 0
  } cases[] = {
      {"i", 7, 7},     {"big", 5000000000, 5000000000},
      {"txt", 12, 12}, {"bad", 0, 0},
      {"whole", 3, 0}, {"frac", 0, 0},
      {"neg", -4, -4}, {"b", 0, 0},
      {"n", 0, 0},     {"missing", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParamId(o, c.key), c.id) << c.key;
    EXPECT_EQ(ParamInt64(o, c.key), c.int64) << c.key;
  }
  EXPECT_EQ(RowInt32(o, "i"), 7);
  // A fraction is not truncated: 2.5 gives 0, not 2.
  EXPECT_EQ(RowInt32(o, "frac"), 0);
  EXPECT_DOUBLE_EQ(ParamNum(o, "frac"), 2.5);
  EXPECT_DOUBLE_EQ(ParamNum(o, "missing", 9), 9);
}

TEST(RequestReaders, TextOrDefault) {
  const json::object o = JsonParse(R"({"t": "  a  ", "blank": "   ", "num": 5})").as_object();
  EXPECT_EQ(ParamText(o, "t"), "a");
  EXPECT_EQ(ParamTextOr(o, "t", "d"), "a");
  EXPECT_EQ(ParamTextOr(o, "blank", "d"), "d");
  // A JSON number is not taken as text, so 5 gives the default instead of "5".
  EXPECT_EQ(ParamTextOr(o, "num", "d"), "d");
  EXPECT_EQ(ParamTextOr(o, "missing", "d"), "d");
  // Unlike ParamTextOr, ParamText keeps a present but blank value: it is trimmed to an empty
  // string, and the default is not used.
  EXPECT_EQ(ParamText(o, "blank", "d"), "");
}

}  // namespace
}  // namespace velmar
