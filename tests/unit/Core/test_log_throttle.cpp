// Repeated log lines: one per period, and a count of those left out.

#include "Core/uLogThrottle.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmar;

// Every case replays its steps on one throttle and compares what each call returns with the line
// to write. The period is 10,000 ms counted from the last line written: after "a" at 1000, a Flush
// at 10999 still returns nothing, while at 11000 it returns "c", the newest of the two lines held
// back, with the count 2.
TEST(LogThrottle, OneLinePerPeriodWithTheCountOfThoseLeftOut) {
  enum class Op { Note, Flush };
  struct Step {
    Op op;
    uint64_t now;
    // Read by Note steps only; Flush takes just the time.
    const char* line;
    const char* expected;  // the line to write; "" none
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first passes, the rest of its period is counted and told once it is over",
       {{Op::Note, 1000, "a", "a"},
        {Op::Note, 2000, "b", ""},
        {Op::Note, 10999, "c", ""},
        {Op::Flush, 10999, "", ""},
        {Op::Flush, 11000, "", "c (2 semelhantes omitidas em 10 s)"},
        {Op::Flush, 30000, "", ""},
        {Op::Note, 30000, "d", "d"}}},
      {"a count line opens a period of its own",
       {{Op::Note, 0, "a", "a"},
        {Op::Note, 1, "b", ""},
        {Op::Flush, 10000, "", "b (1 semelhantes omitidas em 10 s)"},
        {Op::Note, 15000, "c", ""},
        {Op::Flush, 20000, "", "c (1 semelhantes omitidas em 10 s)"}}},
      {"without a flush, the next line of a new period carries the count",
       {{Op::Note, 0, "a", "a"}, {Op::Note, 5, "b", ""}, {Op::Note, 10000, "c", "c (1 semelhantes omitidas em 10 s)"}}},
      {"nothing left out: the flush writes nothing",
       {{Op::Note, 0, "a", "a"}, {Op::Flush, 20000, "", ""}, {Op::Note, 20001, "b", "b"}}},
  };
  for (const Case& c : cases) {
    // A fresh throttle per case, so no open period or pending count carries over from the case
    // before.
    TLogThrottle t;
    int n = 0;
    for (const Step& s : c.steps) {
      ++n;
      const std::string got = s.op == Op::Note ? t.Note(s.now, s.line) : t.Flush(s.now);
      EXPECT_EQ(got, s.expected) << c.name << ", step " << n;
    }
  }
}

// The count is written when its period is over, so whoever writes it looks
// then, and not at all while nothing was left out.
TEST(LogThrottle, FlushIsDueOnlyWhenALineWasLeftOut) {
  TLogThrottle t;
  // UINT64_MAX stands for no flush due, a time that no clock reading reaches.
  EXPECT_EQ(t.FlushDue(), UINT64_MAX) << "nothing noted";
  t.Note(1000, "a");
  EXPECT_EQ(t.FlushDue(), UINT64_MAX) << "the first line was written";
  t.Note(2000, "b");
  t.Note(3000, "c");
  // Counted from the written line, 1000 + 10000; the lines held back at 2000 and 3000 do not push
  // it later.
  EXPECT_EQ(t.FlushDue(), 11000u) << "lines left out";
  EXPECT_TRUE(t.Flush(10999).empty());
  // A Flush that comes too early keeps the pending count and its due time.
  EXPECT_EQ(t.FlushDue(), 11000u) << "not yet over";
  EXPECT_FALSE(t.Flush(11000).empty());
  EXPECT_EQ(t.FlushDue(), UINT64_MAX) << "the count written";
}
