// The action frame of the modules that write their own failure line: the
// module's line once, the frame's answer, and no line of the frame's own.
// No database (a command without a session, so no statement runs).

#include "SQLDBComandos/uActionOwnLog.h"
#include "test_support.h"
#include "uLogger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmar {
namespace {

using namespace velmar::test;

class TCommandProbe : public TCommandBase {
 public:
  TCommandProbe() : TCommandBase(nullptr, nullptr, "") {}
  TServerResponsePtr Execute(const std::string&, const json::object&) override { return nullptr; }
};

TEST(ActionOwnLog, TheModuleLineOnceAndTheFramesAnswer) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* thrown;  // nullptr: the body answers
    TRequestStatus status;
    const char* reply;
  } cases[] = {
      {"success", "Erro: ", nullptr, TRequestStatus::rsSuccess, "feito"},
      {"prefix", "Erro ao salvar: ", "quebrou-b1", TRequestStatus::rsError, "Erro ao salvar: quebrou-b1"},
      {"no prefix", "", "quebrou-b2", TRequestStatus::rsError, "quebrou-b2"},
  };
  for (const Case& c : cases) {
    TCommandProbe cmd;
    int notes = 0;
    std::string noted;
    const size_t mark = LogMark();
    TServerResponsePtr r = RunActionOwnLog(
        cmd, c.prefix,
        [&](const std::exception& e) {
          ++notes;
          noted = e.what();
          Logger().Error(std::string("[Probe] falhou: ") + e.what());
        },
        [&]() -> TServerResponsePtr {
          if (c.thrown) throw std::runtime_error(c.thrown);
          return Ok("feito");
        });
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Message, c.reply) << c.name;
    EXPECT_EQ(notes, c.thrown ? 1 : 0) << c.name;
    if (!c.thrown) continue;
    EXPECT_EQ(noted, c.thrown) << c.name;
    // The module's line is the only line naming the failure: the base
    // frame's "[ERROR] ... | Action: ..." line would change what the log has
    // always read.
    const std::string log = LogSince(mark);
    const size_t at = log.find(std::string("[Probe] falhou: ") + c.thrown);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find(c.thrown, log.find(c.thrown) + 1), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace velmar
