#include "utils/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/clock.hpp"
#include "support/files.hpp"
#include "support/recording_logger.hpp"

namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;
using utils::Level;

// 2026-03-10 13:05:09.250 UTC
const system_clock::time_point kTime =
    sys_days{year{2026} / 3 / 10} + hours(13) + minutes(5) + seconds(9) + milliseconds(250);

// Expected times are local: with the fixed zone, 13:05:09 UTC is printed as 14:05:09 with offset
// +0100, whatever zone the machine uses.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { testsupport::UseFixedZone(); }
};

TEST_F(LoggerTest, RecordFormat) {
  struct Case {
    std::string message;
    utils::Fields fields;
    std::string want;  // the record after the time stamp
  };
  // An empty message drops the msg key altogether, while an empty field value keeps its key, as in
  // "b=". Fields come out in byte order of their names, so B precedes a and b although it was
  // given last. Two literals are split before "end" because the letter e would otherwise be read
  // as another digit of the hex escape.
  const std::vector<Case> cases = {
      {"connected", {}, " level=info msg=connected"},
      {"", {{"node", "7"}}, " level=info node=7"},
      {"a-b.c_d/e@f^g+h", {}, " level=info msg=a-b.c_d/e@f^g+h"},
      {"CaptureProcess request received. ServiceId: substrate-delivery",
       {{"message", "CaptureProcess"}},
       " level=info msg=\"CaptureProcess request received. ServiceId: substrate-delivery\" "
       "message=CaptureProcess"},
      {"x",
       {{"b", ""}, {"a", "two words"}, {"B", "q\"uo\\te"}},
       " level=info msg=x B=\"q\\\"uo\\\\te\" a=\"two words\" b="},
      {"tab\there\nnl\x01\x7f", {}, " level=info msg=\"tab\\there\\nnl\\x01\\x7f\""},
      {"Grüße", {{"bad", std::string("\xff")}}, " level=info msg=\"Grüße\" bad=\"\\xff\""},
      // C1 controls and the Unicode line and paragraph separators would end the line for some
      // readers; letters beside them stay as they are.
      {"nel\xC2\x85"
       "end",
       {{"c1", "\xC2\x80\xC2\x9F\xC3\xA4"}},
       " level=info msg=\"nel\\u0085end\" c1=\"\\u0080\\u009f\xC3\xA4\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9"
       "end",
       {},
       " level=info msg=\"line\\u2028para\\u2029end\""},
  };
  for (const auto& c : cases) {
    std::string out;
    utils::FormatRecord({kTime, Level::Info, c.message, c.fields}, utils::TimeLayout::Rfc1123Z,
                        out);
    // The message is printed on failure because the cases have no names.
    EXPECT_EQ(out, "time=\"Tue, 10 Mar 2026 14:05:09 +0100\"" + c.want + "\n") << c.message;
  }
}

// The constant carries 250 milliseconds, and all three forms drop them. PlainLine also ends its
// text with a newline, which AppendTime does not.
TEST_F(LoggerTest, TimeLayouts) {
  std::string a, b;
  utils::AppendTime(a, kTime, utils::TimeLayout::Rfc3339);
  utils::AppendTime(b, kTime, utils::TimeLayout::Rfc1123Z);
  EXPECT_EQ(a, "2026-03-10T14:05:09+01:00");
  EXPECT_EQ(b, "Tue, 10 Mar 2026 14:05:09 +0100");
  EXPECT_EQ(utils::PlainLine("Path doesn't exist", kTime),
            "2026/03/10 14:05:09 Path doesn't exist\n");
}

// Both an empty optional and a null pointer become <nil>, which is quoted in the output, while a
// filled optional prints its content. WithError stores its text under the key error, and that key
// is sorted among the others.
TEST_F(LoggerTest, FieldValuesTakeTheirDefaultTextForm) {
  testsupport::RecordingLogger t;
  std::optional<int> none;
  t.log.WithField("int", -42)
      .WithField("float", 1.5)
      .WithField("flag", true)
      .WithField("none", none)
      .WithField("some", std::optional<std::string>("x"))
      .WithField("null", nullptr)
      .WithError(common::Error("boom: broken"))
      .WithField("int", 7)  // replaces the earlier value
      .Info("");
  ASSERT_EQ(t.Lines().size(), 1u);
  // Matching the end leaves out the time stamp, and "level=info" directly followed by "error="
  // shows that the empty message left no msg key.
  EXPECT_THAT(t.Lines()[0],
              testing::EndsWith(
                  " level=info error=\"boom: broken\" flag=true float=1.5 int=7 none=\"<nil>\" "
                  "null=\"<nil>\" some=x"));
}

// Before SetLevel, a warning passes and debug does not. After it, debug passes and trace is still
// dropped, so a level admits itself and what is more severe. A change applies to later records and
// does not bring back the hidden ones.
TEST_F(LoggerTest, LevelsFilterRecords) {
  testsupport::RecordingLogger t;
  t.log.Debug("hidden");
  t.log.Trace("hidden");
  t.log.Warnf("shown {}", 1);
  t.log.SetLevel(Level::Debug);
  t.log.Debugf("debug {}", "now");
  t.log.Trace("hidden");
  auto lines = t.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=warning msg=\"shown 1\""));
  EXPECT_THAT(lines[1], HasSubstr("level=debug msg=\"debug now\""));
}

// Keeps a copy of each record it is given and marks its turn in a sink. Passing the logger's own
// output as that sink puts the mark among the log lines, where its position shows when the hook
// ran.
class RecordingHook : public utils::Hook {
 public:
  explicit RecordingHook(testsupport::Sink& order, bool fail = false)
      : order_(order), fail_(fail) {}
  // Levels compare with the more severe ones lower, so this admits Fatal and Warning but not Info.
  bool Fires(Level l) const override { return l <= Level::Warning; }
  common::Result<void> Fire(const utils::Record& r) override {
    // The record is stored and the mark written before the failure is returned, so a failing hook
    // still leaves both behind.
    records.push_back(r);
    order_.Writer()("hook\n").value();
    if (fail_) return common::Error("hook broke");
    return common::Ok();
  }
  std::vector<utils::Record> records;

 private:
  // Held by reference, so the sink must outlive every logger that can still fire this hook.
  testsupport::Sink& order_;
  bool fail_;
};

// The hook and the logger share one output, which gives three lines: the info record, the hook's
// mark, then the fatal record. The info record leaves no mark because the hook declines its level.
// The exit is recorded with status 1 instead of being carried out, which is why the checks after
// Fatalf can run.
TEST_F(LoggerTest, FatalFiresHookThenWritesThenExits) {
  testsupport::RecordingLogger t;
  auto hook = std::make_shared<RecordingHook>(t.out);
  t.log.AddHook(hook);
  t.log.Info("no report");
  t.log.WithField("node", "n1").Fatalf("Unable to decode into struct, {}", "bad flag");
  ASSERT_EQ(hook->records.size(), 1u);
  EXPECT_EQ(hook->records[0].level, Level::Fatal);
  EXPECT_EQ(hook->records[0].message, "Unable to decode into struct, bad flag");
  EXPECT_THAT(hook->records[0].fields, ElementsAre(utils::Field{"node", "n1"}));
  auto lines = t.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "hook");
  EXPECT_THAT(lines[2],
              HasSubstr("level=fatal msg=\"Unable to decode into struct, bad flag\" node=n1"));
  EXPECT_THAT(t.Exits(), ElementsAre(1));
}

// Unlike a fatal record, a panic leaves by exception and requests no exit, so a caller can still
// catch it after the record is written.
TEST_F(LoggerTest, PanicWritesThenThrows) {
  testsupport::RecordingLogger t;
  EXPECT_THROW(t.log.Panic("broken invariant"), utils::PanicError);
  EXPECT_THAT(t.out.Text(), HasSubstr("level=panic msg=\"broken invariant\""));
  EXPECT_TRUE(t.Exits().empty());
}

// Outside text of any length: the message and every field value are cut after 8 KiB, with the
// whole length after the cut, never inside a UTF-8 character; shorter ones stay as they are.
TEST_F(LoggerTest, LongValuesAreCutAfterTheCapWithTheirWholeLength) {
  // The cases below spell out their lengths, so a changed cap stops the test here instead of
  // failing each case in turn.
  ASSERT_EQ(utils::kValueCap, 8192u);
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // as the record carries it
  };
  // In "two-byte letter across the cap" the value has 8191 + 2 + 1 = 8194 bytes. The letter would
  // occupy bytes 8192 and 8193, so the cut moves back to 8191 and the note still gives 8194. A
  // character that ends exactly at 8192 is kept.
  const std::vector<Case> cases = {
      {"below the cap", a(8191), a(8191)},
      {"at the cap", a(8192), a(8192)},
      {"one byte above", a(8193), a(8192) + "...[cut, 8193 bytes]"},
      {"a megabyte", a(1 << 20), a(8192) + "...[cut, 1048576 bytes]"},
      {"two-byte letter ending at the cap", a(8190) + "ä", a(8190) + "ä"},
      {"two-byte letter across the cap", a(8191) + "äb", a(8191) + "...[cut, 8194 bytes]"},
      {"three-byte sign across the cap", a(8190) + "€", a(8190) + "...[cut, 8193 bytes]"},
      {"four-byte sign across the cap", a(8189) + "😀", a(8189) + "...[cut, 8193 bytes]"},
      {"four-byte sign ending at the cap", a(8188) + "😀b", a(8188) + "😀...[cut, 8193 bytes]"},
      // Bytes that form no character are escaped one by one: cut anywhere.
      {"invalid bytes across the cap", a(8191) + "\xff\xff", a(8191) + "\xff...[cut, 8193 bytes]"},
      {"escaped control across the cap", a(8191) + "\xC2\x85", a(8191) + "...[cut, 8193 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::CapValue(c.value), c.want);
    // The output and the hooks (error reports) get the same cut record: message and fields.
    testsupport::Sink out;
    // The clock is fixed to the time used for the expected line below, so the whole output can be
    // compared, time stamp included.
    utils::Logger log(utils::LoggerOptions{Level::Info, utils::TimeLayout::Rfc1123Z, out.Writer(),
                                           out.Diagnostics(), [](int) {},
                                           common::WallClock::Fixed(kTime)});
    auto hook = std::make_shared<RecordingHook>(out);
    log.AddHook(hook);
    // The same long value serves as message and as field, while the short id shows that cutting
    // one value leaves its neighbour alone.
    log.WithField("data", c.value).WithField("id", "7").Warn(c.value);
    ASSERT_EQ(hook->records.size(), 1u);
    EXPECT_EQ(hook->records[0].message, c.want);
    EXPECT_THAT(hook->records[0].fields,
                ElementsAre(utils::Field{"data", c.want}, utils::Field{"id", "7"}));
    std::string line;
    // The expected line is formatted from values that are already cut, which spares this test from
    // spelling out the escapes for invalid bytes and controls.
    utils::FormatRecord({kTime, Level::Warning, c.want, {{"data", c.want}, {"id", "7"}}},
                        utils::TimeLayout::Rfc1123Z, line);
    EXPECT_EQ(out.Text(), "hook\n" + line);
  }
}

// The cut comes before the escaping, which never splits what it writes for one character.
TEST_F(LoggerTest, CutValuesAreEscapedWhole) {
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  std::string nl;
  // Each newline is one byte of input but two characters of output. The cap counts input, so 8192
  // newlines remain and take 16384 characters once escaped.
  for (int i = 0; i < 8192; ++i) nl += "\\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(9000, '\n'), "\"" + nl + "...[cut, 9000 bytes]\""},
      {a(8191) + "\"x", "\"" + a(8191) + "\\\"...[cut, 8193 bytes]\""},
      {a(8191) + "\\x", "\"" + a(8191) + "\\\\...[cut, 8193 bytes]\""},
      {a(8190) + "\xC2\x85x", "\"" + a(8190) + "\\u0085...[cut, 8193 bytes]\""},
      {a(8191) + "\x1b[2J", "\"" + a(8191) + "\\x1b...[cut, 8195 bytes]\""},
  };
  for (const auto& [value, want] : cases) {
    testsupport::RecordingLogger t;
    t.log.WithField("data", value).Info("DataTransfer");
    ASSERT_EQ(t.Lines().size(), 1u);
    EXPECT_THAT(t.Lines()[0], testing::EndsWith(" level=info msg=DataTransfer data=" + want));
  }
}

// Closing silences later records of any kind used here. A late fatal record also requests no exit
// of its own but goes to the halt, which is counted here so that the calls return and the test can
// go on.
TEST_F(LoggerTest, CloseWritesTheLastRecordAndNothingFollows) {
  testsupport::RecordingLogger t;
  t.log.SetLevel(Level::Warning);
  t.log.Close(Level::Info, "Shutting down...");  // written even below the level
  t.log.Error("late record of another task");
  t.log.Fatal("late fatal record");
  t.log.Fatalf("late fatal record {}", 2);
  auto lines = t.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=info msg=\"Shutting down...\""));
  EXPECT_TRUE(t.Exits().empty()) << "the process ends with the status of whoever closed the log";
  EXPECT_EQ(t.Halts(), 2) << "a late fatal record waits for that exit instead of returning";
}

// In the process a fatal record after the shutdown record never returns to its caller, which
// would otherwise go on (main would return and run static destructors under running threads).
TEST_F(LoggerTest, FatalRecordAfterCloseNeverReturnsInTheProcess) {
  // "fast": the child forks without exec, so the test also runs under qemu-arm-static, where a
  // re-exec of the ARM binary has no interpreter.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child has three ways to end. If Fatal blocks, the alarm kills it with SIGALRM and the test
  // passes; if Fatal returns, status 3 fails the test; if Fatal exits by itself, that is no signal
  // either and fails too. The alarm has to be set before the call that blocks.
  EXPECT_EXIT(
      {
        utils::Logger log(utils::LoggerOptions{
            Level::Info,
            utils::TimeLayout::Rfc1123Z,
            [](std::string_view) { return common::Result<void>(common::Ok()); },
            [](std::string_view) {},
            nullptr,
            {}});
        log.Close(Level::Info, "Shutting down...");
        ::alarm(1);  // stands in for the exit under way; only a blocked caller lives to see it
        log.Fatal("late fatal record");
        std::_Exit(3);
      },
      testing::KilledBySignal(SIGALRM), "");
}

// The hook's failure does not stop the attempt to write, as the second diagnostic shows, and the
// diagnostics appear in the order of the steps. The hook marks a separate sink because the output
// here refuses everything.
TEST_F(LoggerTest, HookAndOutputFailuresAreReportedAndTheRecordStillWritten) {
  testsupport::Sink diagnostics;
  testsupport::Sink order;
  utils::Logger log(utils::LoggerOptions{
      Level::Info,
      utils::TimeLayout::Rfc1123Z,
      [](std::string_view) -> common::Result<void> { return common::Error("disk full"); },
      diagnostics.Diagnostics(),
      [](int) {},
      {}});
  log.AddHook(std::make_shared<RecordingHook>(order, /*fail=*/true));
  log.Error("x");
  EXPECT_EQ(diagnostics.Text(),
            "Failed to fire hook: hook broke\nFailed to write to log, disk full\n");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  testsupport::RecordingLogger t;
  constexpr int kThreads = 4, kRecords = 200;
  {
    // The inner block ends the life of the threads, and each jthread joins in its destructor, so
    // the output is complete before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run.
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRecords; ++r)
          t.log.WithField("thread", i).WithField("n", r).Info("tick tock");
      });
    }
  }
  auto lines = t.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // The count of 4 * 200 = 800 lines catches lost records. The pattern must match a line from
  // start to end, so a piece of another record inside it fails.
  for (const auto& l : lines) {
    EXPECT_THAT(l, testing::MatchesRegex(
                       "time=\"[^\"]+\" level=info msg=\"tick tock\" n=[0-9]+ thread=[0-9]"));
  }
}

}  // namespace
