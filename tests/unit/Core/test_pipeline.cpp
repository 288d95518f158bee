/*
 * Checks that registered steps are sorted, loaded and run as a pipeline, and that the execution
 * report, the request ids, the command step and the metrics warnings come out as expected. Most
 * pipeline tests register factories in a local registry, load them into a local pipeline, run it
 * on a context and then read the outcome from the context and its report. Steps that record their
 * hooks write to a shared list through a global pointer, which the fixture sets before each of its
 * tests and clears afterwards. The report tests fill a report by hand and compare its text line by
 * line. Only the last test uses the process-wide registry and pipeline.
 */
#include "Core/Pipeline/uPipeline.h"
#include "Core/Pipeline/uPipelineContext.h"
#include "Core/Pipeline/uPipelineRegistry.h"
#include "Core/Steps/uExecuteCommandStep.h"
#include "Core/Steps/uMetricsStep.h"
#include "Core/Steps/uRequestIdStep.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmar {
namespace {

// Every hook call of the test steps lands here, as "name.Hook".
std::vector<std::string>* gCalls = nullptr;

// Filled by position in the tests, so the order of the fields matters: {"Boom", "c", false, true}
// is a step that does not run after an abort and throws in Execute.
struct TTestStepDef {
  std::string Name;
  std::string Capability;
  bool RunWhenAborted = false;
  bool ThrowsInExecute = false;
};

// Each hook notes itself before it does anything else, so a step that throws still leaves its
// "Execute" entry in the list.
class TTestStep : public TPipelineStepBase {
 public:
  explicit TTestStep(TTestStepDef def) : FDef(std::move(def)) {}
  void BeforeExecute(TPipelineContext&) override { note("Before"); }
  void Execute(TPipelineContext&) override {
    note("Execute");
    // Derives from std::exception, so the pipeline can catch it and read its text; the tests
    // expect that text after the step's name in brackets.
    if (FDef.ThrowsInExecute) throw std::runtime_error("disco cheio");
  }
  void AfterExecute(TPipelineContext&) override { note("After"); }
  std::string StepName() const override { return FDef.Name; }
  std::string Capability() const override { return FDef.Capability; }
  bool RunWhenAborted() const override { return FDef.RunWhenAborted; }

 private:
  void note(const char* hook) {
    // The pointer is null in tests that don't use the fixture, such as the registry ones that run
    // a pipeline of these steps; there the hooks record nothing.
    if (gCalls) gCalls->push_back(FDef.Name + "." + hook);
  }
  TTestStepDef FDef;
};

// The lambda keeps its own copy of the definition and builds a new step from it on every call, so
// one registration can be loaded more than once.
TPipelineStepClass StepClass(TTestStepDef def) {
  return [def] { return std::unique_ptr<TPipelineStepBase>(std::make_unique<TTestStep>(def)); };
}

// Takes the names in the order the report holds them, so a comparison checks both which steps were
// timed and in what sequence.
std::vector<std::string> StepNames(const TExecutionReport& report) {
  std::vector<std::string> names;
  for (const TStepTiming& s : report.Steps()) names.push_back(s.Name);
  return names;
}

// Gives each test its own registry, pipeline, context and call list, so nothing carries over from
// one run to the next.
class PipelineRun : public ::testing::Test {
 protected:
  void SetUp() override { gCalls = &calls; }
  // The list is a member and dies with the fixture; a pointer left set would dangle for a later
  // test whose steps still record.
  void TearDown() override { gCalls = nullptr; }

  void Add(TTestStepDef def, int32_t order) { registry.Register(StepClass(std::move(def)), order); }

  TPipelineRegistry registry;
  TPipeline pipeline;
  TPipelineContext ctx;
  std::vector<std::string> calls;
};

// The capability letters stand for the steps, so the joined list shows the run order. With a, b
// and d at 50, c at 10 and e at 30, the two lower orders go first and the three equal ones keep
// their sequence: c,e,a,b,d.
TEST(PipelineRegistry, EqualOrdersKeepRegistrationOrderAndLowerOrderGoesFirst) {
  struct Case {
    std::vector<std::pair<std::string, int32_t>> registrations;  // capability, order
    std::string expectedRunOrder;
  };
  const Case cases[] = {
      {{{"a", 50}, {"b", 50}, {"c", 50}}, "a,b,c"},
      {{{"a", 50}, {"b", 50}, {"c", 10}}, "c,a,b"},
      {{{"a", 50}, {"b", 50}, {"c", 10}, {"d", 50}, {"e", 30}}, "c,e,a,b,d"},
      {{{"a", 7}, {"b", 7}, {"c", 7}, {"d", 7}, {"e", 7}, {"f", 7}}, "a,b,c,d,e,f"},
      {{{"a", 3}, {"b", 2}, {"c", 1}}, "c,b,a"},
  };
  for (const Case& c : cases) {
    TPipelineRegistry registry;
    for (const auto& [capability, order] : c.registrations) registry.Register(StepClass({"S", capability}), order);
    TPipeline pipeline;
    pipeline.LoadRegisteredSteps(registry);
    // Stops this test before the order is compared if a step was lost or doubled; no two
    // capabilities in a row are equal, so the list below names every step.
    ASSERT_EQ(pipeline.Count(), static_cast<int32_t>(c.registrations.size()));
    EXPECT_EQ(pipeline.ListCapabilities(), c.expectedRunOrder);
    for (int32_t i = 1; i < registry.Count(); ++i) EXPECT_LE(registry.EntryAt(i - 1).Order, registry.EntryAt(i).Order);
  }
}

// Forty entries with orders from 100 down to 61, registered highest first, must end up in
// ascending order.
TEST(PipelineRegistry, KeepsMoreThanSixteenEntriesSorted) {
  TPipelineRegistry registry;
  // Descending orders make every registration move through the whole array.
  for (int i = 0; i < 40; ++i) registry.Register(StepClass({"S" + std::to_string(i), "c"}), 100 - i);
  ASSERT_EQ(registry.Count(), 40);
  // The lowest order is 100 - 39 = 61, so entry 0 holds 61 and entry 39 holds 100.
  for (int32_t i = 0; i < registry.Count(); ++i) EXPECT_EQ(registry.EntryAt(i).Order, 61 + i);

  TPipeline pipeline;
  pipeline.LoadRegisteredSteps(registry);
  EXPECT_EQ(pipeline.Count(), 40);
  TPipelineContext ctx;
  pipeline.Run(ctx);
  ASSERT_EQ(ctx.Report.StepCount(), 40);
  // S39 was registered last but has the lowest order, 61, so it runs first; S0 has order 100 and
  // runs last.
  EXPECT_EQ(ctx.Report.Steps().front().Name, "S39");
  EXPECT_EQ(ctx.Report.Steps().back().Name, "S0");
}

// The second load must start from an empty list: if it appended, A would be there twice and the
// count would be 3.
TEST(PipelineRegistry, ReloadReplacesTheStepList) {
  TPipelineRegistry registry;
  registry.Register(StepClass({"A", "a"}), 1);
  TPipeline pipeline;
  pipeline.LoadRegisteredSteps(registry);
  registry.Register(StepClass({"B", "b"}), 2);
  pipeline.LoadRegisteredSteps(registry);
  EXPECT_EQ(pipeline.Count(), 2);
  EXPECT_EQ(pipeline.ListCapabilities(), "a,b");
}

TEST(PipelineCapabilities, SharedCapabilityListedOnceAtFirstPlaceIgnoringCase) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string expected;
  };
  // The last row covers quoting: an entry with a blank, a comma or a quote is put in double quotes
  // and its inner quotes are doubled, while a plain one stays bare. In the repeated rows the
  // spelling met first is the one kept.
  const Case cases[] = {
      {{}, ""},
      {{"Logging", "Metrics", "logging", "LOGGING", "Execute"}, "Logging,Metrics,Execute"},
      {{"Tx", "Audit", "tX"}, "Tx,Audit"},
      {{"Has blank", "a,b", "say \"hi\"", "plain"}, "\"Has blank\",\"a,b\",\"say \"\"hi\"\"\",plain"},
  };
  for (const Case& c : cases) {
    TPipelineRegistry registry;
    int order = 0;
    // Rising orders from 1 make the run order the same as the order in the row, so "first place"
    // can be read straight from the case.
    for (const std::string& cap : c.capabilities) registry.Register(StepClass({"S", cap}), ++order);
    TPipeline pipeline;
    pipeline.LoadRegisteredSteps(registry);
    EXPECT_EQ(pipeline.ListCapabilities(), c.expected);
  }
}

// The calls show that one step finishes all three hooks before the next one begins, not that all
// Before hooks run first.
TEST_F(PipelineRun, AllHooksRunInOrderAndEachStepIsTimed) {
  Add({"One", "c1"}, 1);
  Add({"Two", "c2"}, 2);
  pipeline.LoadRegisteredSteps(registry);
  ctx.CommandName = "Cadastro.Listar";
  ctx.EmpresaID = 3;

  pipeline.Run(ctx);

  EXPECT_EQ(calls, (std::vector<std::string>{"One.Before", "One.Execute", "One.After", "Two.Before", "Two.Execute",
                                             "Two.After"}));
  EXPECT_EQ(StepNames(ctx.Report), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(ctx.Report.Steps()[1].Capability, "c2");
  EXPECT_FALSE(ctx.Aborted);
  // The test sets the command name and company on the context only; finding them in the report
  // shows that the run copies them over.
  EXPECT_EQ(ctx.Report.CommandName, "Cadastro.Listar");
  EXPECT_EQ(ctx.Report.EmpresaID, 3);
}

// Boom has no After entry, since its exception ends its own hooks. Closer runs because it asks to
// run when aborted, and AlsoSkipped shows that running Closer does not lift the abort for the
// steps behind it.
TEST_F(PipelineRun, AfterARaisingStepOnlyRunWhenAbortedStepsRun) {
  Add({"First", "c"}, 1);
  Add({"Boom", "c", false, true}, 2);
  Add({"Skipped", "c"}, 3);
  Add({"Closer", "c", true}, 4);
  Add({"AlsoSkipped", "c"}, 5);
  pipeline.LoadRegisteredSteps(registry);

  pipeline.Run(ctx);

  EXPECT_EQ(calls, (std::vector<std::string>{"First.Before", "First.Execute", "First.After", "Boom.Before",
                                             "Boom.Execute", "Closer.Before", "Closer.Execute", "Closer.After"}));
  // The raising step is still timed; skipped steps leave no entry.
  EXPECT_EQ(StepNames(ctx.Report), (std::vector<std::string>{"First", "Boom", "Closer"}));
  EXPECT_TRUE(ctx.Aborted);
  // An abort caused by an exception carries no code of its own, unlike one made through Abort with
  // a code.
  EXPECT_EQ(ctx.ErrorCode, 0);
  EXPECT_EQ(ctx.ErrorMessage, "[Boom] disco cheio");
  EXPECT_TRUE(ctx.Report.Aborted);
  EXPECT_EQ(ctx.Report.ErrorMessage, "[Boom] disco cheio");
}

// A step that aborts in BeforeExecute does not get its Execute, but still
// finishes with AfterExecute and is timed.
class TAbortingBeforeStep : public TPipelineStepBase {
 public:
  // Aborts by a plain call, not an exception, so the message has no step name in front of it.
  void BeforeExecute(TPipelineContext& ctx) override { ctx.Abort("parado", 7); }
  void Execute(TPipelineContext&) override { ADD_FAILURE() << "Execute after abort"; }
  void AfterExecute(TPipelineContext&) override {
    if (gCalls) gCalls->push_back("Abort.After");
  }
  std::string StepName() const override { return "Abort"; }
  std::string Capability() const override { return "x"; }
};

// Differs from an exception in Execute, where AfterExecute is left out: here the step still gets
// its closing hook. Later, which does not run when aborted, leaves neither a call nor a timing.
TEST_F(PipelineRun, AbortInBeforeExecuteSkipsExecuteButNotAfterExecute) {
  registry.Register([] { return std::unique_ptr<TPipelineStepBase>(std::make_unique<TAbortingBeforeStep>()); }, 1);
  Add({"Later", "c"}, 2);
  pipeline.LoadRegisteredSteps(registry);

  pipeline.Run(ctx);

  EXPECT_EQ(calls, std::vector<std::string>{"Abort.After"});
  EXPECT_EQ(StepNames(ctx.Report), std::vector<std::string>{"Abort"});
  EXPECT_EQ(ctx.ErrorMessage, "parado");
  EXPECT_EQ(ctx.ErrorCode, 7);
}

// Throws an int, which a handler for std::exception does not catch.
class TNonStdThrowStep : public TPipelineStepBase {
 public:
  void Execute(TPipelineContext&) override { throw 42; }
  std::string StepName() const override { return "Odd"; }
  std::string Capability() const override { return "x"; }
};

// Even a step marked to run when aborted is not reached, because the exception leaves Run itself;
// the context is not marked as aborted either.
TEST_F(PipelineRun, NonStdExceptionPassesOutOfRun) {
  registry.Register([] { return std::unique_ptr<TPipelineStepBase>(std::make_unique<TNonStdThrowStep>()); }, 1);
  Add({"Later", "c", true}, 2);
  pipeline.LoadRegisteredSteps(registry);

  EXPECT_THROW(pipeline.Run(ctx), int);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(ctx.Aborted);
}

// A second abort overwrites both message and code, so the context ends with "segundo" and 500 and
// not with the first cause.
TEST(PipelineContext, AbortKeepsTheLastReasonAndCode) {
  TPipelineContext ctx;
  EXPECT_FALSE(ctx.Aborted);
  EXPECT_EQ(ctx.Params, nullptr);
  EXPECT_EQ(ctx.Response, nullptr);
  ctx.Abort("primeiro", 401);
  ctx.Abort("segundo", 500);
  EXPECT_TRUE(ctx.Aborted);
  EXPECT_EQ(ctx.ErrorMessage, "segundo");
  EXPECT_EQ(ctx.ErrorCode, 500);
}

// Splits a summary into its lines, checking every line ends in CR LF.
std::vector<std::string> SummaryLines(const std::string& summary) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < summary.size()) {
    const size_t eol = summary.find("\r\n", pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "line without CR LF: " << summary.substr(pos);
      break;
    }
    // Finds a bare LF inside a line, which the search for CR LF alone would let through.
    EXPECT_EQ(summary.substr(pos, eol - pos).find('\n'), std::string::npos);
    lines.push_back(summary.substr(pos, eol - pos));
    // Skips the two characters of CR LF; when the summary ends there, the loop ends without adding
    // an empty last line.
    pos = eol + 2;
  }
  return lines;
}

// The Total line depends on the clock; it is checked by pattern and
// replaced by a fixed text before the exact comparison.
std::vector<std::string> SummaryWithoutClock(const TExecutionReport& report) {
  std::vector<std::string> lines = SummaryLines(report.Summary());
  static const std::regex totalLine(R"( Total    : \d+ ms)");
  for (std::string& l : lines) {
    // rfind with position 0 can match only at the start, so this is a prefix test and a step whose
    // name contains "Total" is left alone.
    if (l.rfind(" Total", 0) == 0) {
      EXPECT_TRUE(std::regex_match(l, totalLine)) << l;
      l = " Total    : T ms";
    }
  }
  return lines;
}

// The rules of the summary are 52 characters wide; a change of that width in the report has to be
// made here too.
const std::string kEq(52, '=');
const std::string kDash(52, '-');

// The time is right-aligned to three places and grows when it needs more: 0 becomes "  0", while
// 1234 takes four and pushes the rest of the line to the right.
TEST(ExecutionReport, MinimalSummaryHasNoCompanySqlOrAbortLines) {
  TExecutionReport report;
  report.RequestId = "0A1B2C3D4E5F6071";
  report.CommandName = "Produto.Listar";
  report.AddStep("RequestId", "RequestId", 0);
  report.AddStep("Execute", "Execute", 1234);

  EXPECT_EQ(SummaryWithoutClock(report), (std::vector<std::string>{
                                             kEq,
                                             " Request  : 0A1B2C3D4E5F6071",
                                             " Command  : Produto.Listar",
                                             " Total    : T ms",
                                             kDash,
                                             " Steps",
                                             "   RequestId ............. "
                                             "  0 ms  [RequestId]",
                                             "   Execute ............... "
                                             "1234 ms  [Execute]",
                                             kDash,
                                             kEq,
                                         }));
}

// Sets every optional part at once to fix their order: company before the total, then steps, SQL
// counts and rows, and the abort reason last before the closing rule.
TEST(ExecutionReport, FullSummaryWithCompanySqlAndAbort) {
  TExecutionReport report;
  report.RequestId = "R";
  report.CommandName = "Venda.Gravar";
  report.EmpresaID = 12;
  report.SqlCount = 5;
  report.InsertCount = 1;
  report.UpdateCount = 2;
  report.SelectCount = 2;
  report.RowsAffected = 3;
  report.Aborted = true;
  report.ErrorMessage = "[Logger] sem acesso";
  report.AddStep("Metadata", "Metadata", 45);

  EXPECT_EQ(SummaryWithoutClock(report), (std::vector<std::string>{
                                             kEq,
                                             " Request  : R",
                                             " Command  : Venda.Gravar",
                                             " Empresa  : 12",
                                             " Total    : T ms",
                                             kDash,
                                             " Steps",
                                             "   Metadata .............. "
                                             " 45 ms  [Metadata]",
                                             kDash,
                                             " SQL      : 5 queries",
                                             "   INSERT : 1",
                                             "   UPDATE : 2",
                                             "   SELECT : 2",
                                             " Rows     : 3",
                                             kDash,
                                             " ABORTADO : [Logger] sem acesso",
                                             kEq,
                                         }));
}

// "meta_status" has 11 characters and gets 22 - 11 = 11 dots. From 21 characters on there is one
// dot, so longer names shift the time column instead of losing the separator.
TEST(ExecutionReport, DotRunIsTwentyTwoMinusNameLengthButAtLeastOne) {
  struct Case {
    std::string name;
    size_t dots;
  };
  const Case cases[] = {
      {"", 22},
      {"A", 21},
      {"meta_status", 11},
      {std::string(21, 'n'), 1},
      {std::string(22, 'n'), 1},
      {std::string(30, 'n'), 1},
  };
  for (const Case& c : cases) {
    TExecutionReport report;
    report.AddStep(c.name, "cap", 0);
    const std::vector<std::string> lines = SummaryLines(report.Summary());
    ASSERT_GE(lines.size(), 7u);
    // Index 6 is the first step line: rule, request, command, total, dashes and the "Steps"
    // heading come before it, and without a company no line is added. The ASSERT above keeps this
    // index within the list.
    EXPECT_EQ(lines[6], "   " + c.name + " " + std::string(c.dots, '.') + "   0 ms  [cap]") << c.name;
  }
}

// The elapsed time equals the index, so a name paired with another step's time would show up as
// well as a wrong order.
TEST(ExecutionReport, KeepsMoreThanSixteenStepsInOrder) {
  TExecutionReport report;
  for (int i = 0; i < 35; ++i) report.AddStep("s" + std::to_string(i), "c", i);
  ASSERT_EQ(report.StepCount(), 35);
  for (int i = 0; i < 35; ++i) {
    EXPECT_EQ(report.Steps()[i].Name, "s" + std::to_string(i));
    EXPECT_EQ(report.Steps()[i].ElapsedMs, i);
  }
}

// The pattern allows only 0 to 7 as the first digit of each group of eight, which keeps both
// halves below hex 80000000.
TEST(RequestIdStep, IdentifiersAreSixteenUpperHexWithHalvesBelow80000000) {
  static const std::regex shape("[0-7][0-9A-F]{7}[0-7][0-9A-F]{7}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = TRequestIdStep::NewRequestId();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // Allows up to nine repeats among the 2000 ids, so a rare chance repeat does not fail the test.
  EXPECT_GT(seen.size(), 1990u);
}

TEST(RequestIdStep, ExecuteSetsContextAndReport) {
  TRequestIdStep step;
  TPipelineContext ctx;
  step.Execute(ctx);
  EXPECT_EQ(ctx.RequestId.size(), 16u);
  EXPECT_EQ(ctx.Report.RequestId, ctx.RequestId);
}

// Keeps the command name it saw in the context, so a test can tell that the step passed its own
// context on to the command.
class TFixedReplyCommand : public ICommand {
 public:
  TServerResponsePtr Execute(TPipelineContext& ctx) override {
    seenCommand = ctx.CommandName;
    return std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "ok");
  }
  std::string seenCommand;
};

TEST(ExecuteCommandStep, RunsTheCommandAndLeavesItsReply) {
  // The test keeps its own shared pointer of the concrete type, because seenCommand cannot be
  // reached through the ICommand held by the context.
  auto command = std::make_shared<TFixedReplyCommand>();
  TPipelineContext ctx;
  ctx.CommandName = "Cliente.Buscar";
  ctx.Command = command;

  TExecuteCommandStep().Execute(ctx);

  ASSERT_NE(ctx.Response, nullptr);
  EXPECT_EQ(ctx.Response->Message, "ok");
  EXPECT_EQ(command->seenCommand, "Cliente.Buscar");
  EXPECT_FALSE(ctx.Aborted);
}

// A missing command is reported through the context and not thrown, so the call returns normally
// and leaves no response.
TEST(ExecuteCommandStep, WithoutCommandAbortsWith500) {
  TPipelineContext ctx;
  TExecuteCommandStep().Execute(ctx);
  EXPECT_EQ(ctx.Response, nullptr);
  EXPECT_TRUE(ctx.Aborted);
  EXPECT_EQ(ctx.ErrorCode, 500);
  EXPECT_EQ(ctx.ErrorMessage, "ICommand não configurado no TPipelineContext");
}

// The limit is inclusive: 2999 ms gives no warning, 3000 ms does. LENTO is padded to the width of
// ABORTADO so that the command names line up.
TEST(MetricsStep, WarningDependsOnAbortAndTheSlowThreshold) {
  struct Case {
    bool aborted;
    int64_t totalMs;
    std::string expected;
  };
  const Case cases[] = {
      {false, 0, ""},
      {false, 2999, ""},
      {false, 3000, "[Pipeline] LENTO     Nota.Emitir | 3000 ms"},
      {false, 125000, "[Pipeline] LENTO     Nota.Emitir | 125000 ms"},
      {true, 12, "[Pipeline] ABORTADO  Nota.Emitir | 12 ms | sem sessão"},
      // Aborted wins over slow: no LENTO warning however long it took.
      {true, 9000, "[Pipeline] ABORTADO  Nota.Emitir | 9000 ms | sem sessão"},
  };
  for (const Case& c : cases) {
    TPipelineContext ctx;
    ctx.CommandName = "Nota.Emitir";
    if (c.aborted) ctx.Abort("sem sessão", 401);
    EXPECT_EQ(TMetricsStep::WarningFor(ctx, c.totalMs), c.expected) << c.totalMs;
  }
  EXPECT_FALSE(TMetricsStep::IsSlow(2999));
  EXPECT_TRUE(TMetricsStep::IsSlow(3000));
}

// The server's own chain, loaded from the process-wide registry.
TEST(BuiltinSteps, RegisterOnceAndRunInTheirOrder) {
  RegisterBuiltinPipelineSteps();
  // The second call must add nothing: the count below stays at 8, where a repeated registration
  // would give 16.
  RegisterBuiltinPipelineSteps();
  ASSERT_EQ(GPipelineRegistry->Count(), 8);
  ASSERT_NE(GPipeline, nullptr);
  GPipeline->LoadRegisteredSteps();
  ASSERT_EQ(GPipeline->Count(), 8);
  // Capabilities and step names are separate texts: the step named Logger lists as Logging and
  // RepoValidator as RepositoryValidator, hence the two lists in this test.
  EXPECT_EQ(GPipeline->ListCapabilities(),
            "RequestId,Logging,Metadata,RepositoryValidator,TypeGuard,Transaction,Execute,Metrics");

  // clang-format off
  const std::vector<std::string> allSteps{"RequestId", "Logger",      "Metadata", "RepoValidator",
                                          "TypeGuard", "Transaction", "Execute",  "Metrics"};
  // clang-format on

  TPipelineContext ok;
  ok.CommandName = "Cliente.Buscar";
  ok.Command = std::make_shared<TFixedReplyCommand>();
  GPipeline->Run(ok);
  ASSERT_NE(ok.Response, nullptr);
  EXPECT_FALSE(ok.Aborted);
  EXPECT_EQ(ok.RequestId.size(), 16u);
  EXPECT_EQ(ok.Report.RequestId, ok.RequestId);
  EXPECT_EQ(StepNames(ok.Report), allSteps);

  // No command: Execute aborts, Metrics still runs and closes the request.
  TPipelineContext missing;
  missing.CommandName = "Cliente.Buscar";
  GPipeline->Run(missing);
  EXPECT_EQ(missing.Response, nullptr);
  EXPECT_EQ(missing.ErrorCode, 500);
  EXPECT_EQ(missing.Report.ErrorMessage, "ICommand não configurado no TPipelineContext");
  // All eight names appear although the run was aborted, since Execute is the seventh step and
  // only Metrics comes after it.
  EXPECT_EQ(StepNames(missing.Report), allSteps);
}

}  // namespace
}  // namespace velmar
