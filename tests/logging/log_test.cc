/*
 * Checks how log lines are laid out, which level applies, where lines go and when a log file
 * rotates. Formatter tests pass a message with a fixed time straight to a formatter; the set-up
 * tests log through spdlog's default logger and read back a file or a redirected standard error;
 * the rotation tests give the sink a logger of its own. The default logger, TZ, JOURNAL_STREAM and
 * descriptor 2 belong to the whole process, so the fixtures that change them put them back. A
 * test's logger has to be replaced before the directory holding its files goes.
 */
#include "src/logging/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "src/logging/log_format.h"
#include "src/logging/rotating_file_sink.h"
#include "tests/support/temp_dir.h"

namespace tarvel::utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-05-01 13:45:12 UTC.
const system_clock::time_point kBaseTime = system_clock::from_time_t(1714571112);

// Pins local time to UTC, so that the strings expected for kBaseTime hold on a machine in any
// zone.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) savedTz = tz;
    // Kept apart from savedTz because a TZ that is set but empty is not the same as an unset one;
    // TearDown restores either state.
    hadTz = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // The C library may go on using the zone it read earlier until tzset reads TZ again.
    tzset();
  }
  void TearDown() override {
    if (hadTz) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    InitEarlyLog();  // lets go of files opened by the test
  }

 private:
  bool hadTz = false;
  std::string savedTz;
};

// Builds the message by hand so that the caller picks the time, which a logger would take from the
// clock. The message only refers to the text, which therefore has to live until format returns.
std::string Format(spdlog::formatter& formatter, system_clock::time_point time,
                   spdlog::level::level_enum level, std::string_view text) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, "tarvel", level,
                               spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// Lines come back without their newline. A file that cannot be opened gives an empty list, so
// callers check the size before they index.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using LogFormatTest = UtcZone;

// Only zeros at the end go: 120 ms becomes ".12", while 7 ms keeps its leading zeros as ".007".
// With 0 ms the point goes too.
TEST_F(LogFormatTest, TimeStampsDropTrailingZerosOfTheFraction) {
  struct Case {
    std::chrono::milliseconds fraction;
    char separator;
    std::string want;
  } cases[] = {
      {500ms, 'T', "2024-05-01T13:45:12.5"},
      {0ms, 'T', "2024-05-01T13:45:12"},
      {120ms, ' ', "2024-05-01 13:45:12.12"},
      {123ms, ' ', "2024-05-01 13:45:12.123"},
      {7ms, 'T', "2024-05-01T13:45:12.007"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimmedLocalTime(kBaseTime + c.fraction, c.separator), c.want);
  }
}

// Colour wraps the level word alone, so the brackets, time and message stay free of escape codes.
// The clones are compared because spdlog clones a formatter to share it among sinks, and a clone
// that lost the colour setting would change the output.
TEST_F(LogFormatTest, TextLineCarriesLevelAndLocalTimeColouredOnlyWhenAsked) {
  TextLogFormatter coloured(/*colour=*/true);
  EXPECT_EQ(Format(coloured, kBaseTime + 500ms, spdlog::level::info, "hello"),
            "[2024-05-01T13:45:12.5] [\033[36minfo\033[0m] hello\n");
  EXPECT_EQ(Format(coloured, kBaseTime, spdlog::level::err, "bad"),
            "[2024-05-01T13:45:12] [\033[31merror\033[0m] bad\n");
  TextLogFormatter plain(/*colour=*/false);
  EXPECT_EQ(Format(plain, kBaseTime, spdlog::level::warn, "careful"),
            "[2024-05-01T13:45:12] [warning] careful\n");
  EXPECT_EQ(Format(*coloured.clone(), kBaseTime, spdlog::level::err, "x"),
            Format(coloured, kBaseTime, spdlog::level::err, "x"));
  EXPECT_EQ(Format(*plain.clone(), kBaseTime, spdlog::level::err, "x"),
            Format(plain, kBaseTime, spdlog::level::err, "x"));
}

// Each message goes through the formatter and back through a JSON parser, which shows that
// escaping loses nothing. The exception is a byte that is not valid UTF-8: "\xff" comes back as
// the replacement character, bytes EF BF BD.
TEST_F(LogFormatTest, JsonLinesParseAndKeepTheMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantMsg;
  } cases[] = {
      {"plain", "Bridge discovered", "Bridge discovered"},
      {"quotes and backslash", R"(say "hi" \ bye)", R"(say "hi" \ bye)"},
      {"control characters", "a\nb\tc\x01", "a\nb\tc\x01"},
      {"utf-8", "bl\xc3\xa5", "bl\xc3\xa5"},
      {"invalid utf-8", "x\xff", "x\xef\xbf\xbd"},
  };
  JsonLogFormatter formatter;
  for (const auto& c : cases) {
    std::string line = Format(formatter, kBaseTime + 500ms, spdlog::level::warn, c.text);
    ASSERT_FALSE(line.empty()) << c.name;
    EXPECT_EQ(line.back(), '\n') << c.name;
    // The message "a\nb" contains a newline of its own. A count of one shows that it was escaped
    // and that one message stays one line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name;
    // Without exceptions a bad line gives a discarded value, so the failure can name the case and
    // show the line.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << line;
    // ordered_json keeps the fields in the order they were read, so comparing the dumps checks
    // their order as well as their values, and that there are no others.
    EXPECT_EQ(parsed.dump(), nlohmann::ordered_json({{"time", "2024-05-01 13:45:12.5"},
                                                     {"level", "warning"},
                                                     {"msg", c.wantMsg}})
                                 .dump())
        << c.name;
  }
}

// The number in front is the syslog severity, where a lower one is more urgent. Syslog has nothing
// below debug, so debug and trace share 7 and only the level word tells them apart. A text message
// of two lines needs the prefix twice, but JSON escapes the newline and needs it once.
TEST_F(LogFormatTest, JournalLinesStartWithTheSyslogPriorityAndHaveNoTimeStamp) {
  struct Case {
    const char* name;
    spdlog::level::level_enum level;
    std::string text;
    std::string wantText;  // each without the line's final newline
    std::string wantJson;
  } cases[] = {
      {"fatal", spdlog::level::critical, "gone", "<2>[fatal] gone",
       R"(<2>{"level":"fatal","msg":"gone"})"},
      {"error", spdlog::level::err, "bad", "<3>[error] bad", R"(<3>{"level":"error","msg":"bad"})"},
      {"warning", spdlog::level::warn, "careful", "<4>[warning] careful",
       R"(<4>{"level":"warning","msg":"careful"})"},
      {"info", spdlog::level::info, "hello", "<6>[info] hello",
       R"(<6>{"level":"info","msg":"hello"})"},
      {"debug", spdlog::level::debug, "detail", "<7>[debug] detail",
       R"(<7>{"level":"debug","msg":"detail"})"},
      {"trace", spdlog::level::trace, "more", "<7>[trace] more",
       R"(<7>{"level":"trace","msg":"more"})"},
      // The journal makes an entry of each line: every one keeps the priority.
      {"two lines", spdlog::level::warn, "first\nsecond", "<4>[warning] first\n<4>second",
       R"(<4>{"level":"warning","msg":"first\nsecond"})"},
  };
  TextLogFormatter text(/*colour=*/false, LineStart::kJournalPriority);
  JsonLogFormatter json(LineStart::kJournalPriority);
  for (const auto& c : cases) {
    EXPECT_EQ(Format(text, kBaseTime + 500ms, c.level, c.text), c.wantText + "\n") << c.name;
    // The clone must keep the line start as well as the layout. It gets a time half a second
    // earlier than the original did and must still give the same line.
    EXPECT_EQ(Format(*text.clone(), kBaseTime, c.level, c.text), c.wantText + "\n") << c.name;
    EXPECT_EQ(Format(json, kBaseTime + 500ms, c.level, c.text), c.wantJson + "\n") << c.name;
    EXPECT_EQ(Format(*json.clone(), kBaseTime, c.level, c.text), c.wantJson + "\n") << c.name;
  }
}

// The name must be exactly "json"; "JSON" and the other values give text.
TEST_F(LogFormatTest, FormatNameSelectsTheLineLayout) {
  struct Case {
    const char* format;
    bool wantJson;
  } cases[] = {{"json", true}, {"JSON", false}, {"text", false}, {"", false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string file = dir.Join("tarvel.log");
    SetupLog(file, "info", c.format);
    spdlog::info("Log level updated to = {}", "info");
    // Nothing is flushed first, so this also needs the line to be in the file once the logging
    // call returns. A size of one shows that SetupLog adds no line of its own.
    auto lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 1u) << c.format;
    auto parsed = nlohmann::json::parse(lines[0], nullptr, /*allow_exceptions=*/false);
    // A text line opens with a bracket, as a JSON array does, but the date after it is not valid
    // JSON, so the parser discards the line.
    EXPECT_EQ(!parsed.is_discarded(), c.wantJson) << c.format << ": " << lines[0];
    // No colour codes in a file: the journal and log readers would show them as they are.
    EXPECT_EQ(lines[0].find("\033["), std::string::npos) << c.format;
    EXPECT_NE(lines[0].find("Log level updated to = info"), std::string::npos);
    // Replaces the logger while its directory still exists; dir is removed at the end of each
    // round.
    InitEarlyLog();
  }
}

// An unknown name is treated differently by the two calls: SetupLog falls back to debug, while
// SetLogLevel returns false and leaves the level alone. "panic" and "fatal" both select spdlog's
// critical level, yet each keeps its own canonical name.
TEST(LogLevelTest, NamesMatchWithoutRegardToCase) {
  struct Case {
    const char* name;
    spdlog::level::level_enum wantSetup;    // level SetupLog selects
    std::optional<std::string> canonical;  // nullopt: not a level name
  } cases[] = {
      {"panic", spdlog::level::critical, "panic"},
      {"FATAL", spdlog::level::critical, "fatal"},
      {"error", spdlog::level::err, "error"},
      {"warn", spdlog::level::warn, "warning"},
      {"Warning", spdlog::level::warn, "warning"},
      {"Info", spdlog::level::info, "info"},
      {"debug", spdlog::level::debug, "debug"},
      {"TRACE", spdlog::level::trace, "trace"},
      {"verbose", spdlog::level::debug, std::nullopt},
      {"", spdlog::level::debug, std::nullopt},
  };
  for (const auto& c : cases) {
    SetupLog("", c.name, "text");
    EXPECT_EQ(spdlog::default_logger()->level(), c.wantSetup) << c.name;
    EXPECT_EQ(CanonicalLevelName(c.name), c.canonical) << c.name;

    // Starts again from a known level that differs from SetupLog's fallback, so a refused name
    // shows as the level staying at error. In the "error" row the level is the same either way,
    // and only the returned value tells.
    SetupLog("", "error", "text");
    EXPECT_EQ(SetLogLevel(c.name), c.canonical.has_value()) << c.name;
    EXPECT_EQ(spdlog::default_logger()->level(),
              c.canonical ? c.wantSetup : spdlog::level::err)
        << c.name;
  }
  // This test has no fixture to reset the logger, so it does so itself, and checks that the early
  // logger is back at info.
  InitEarlyLog();
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);
}

// Standard error moved to a file, and JOURNAL_STREAM as the test sets it; both put back after.
class JournalStreamLogTest : public UtcZone {
 protected:
  void SetUp() override {
    UtcZone::SetUp();
    if (const char* value = getenv("JOURNAL_STREAM")) savedStream = value;
    // Text still buffered would otherwise be written to the test's file after the switch.
    std::fflush(stderr);
    // dup2 closes the old descriptor 2, so this copy is what keeps the real standard error open
    // until TearDown.
    savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    dir.WriteFile("stderr", "");
    dir.WriteFile("elsewhere", "");
    // With O_APPEND each write goes to the current end of the file. A test can then empty the file
    // between cases without the descriptor's old offset leaving a gap of zero bytes.
    const int fd = ::open(dir.Join("stderr").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    InitEarlyLog();  // the logger of the test goes before standard error is put back
    // Flushes while descriptor 2 is still the test's file, so that leftovers do not reach the real
    // standard error.
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    if (savedStream) {
      setenv("JOURNAL_STREAM", savedStream->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Comes last because it calls InitEarlyLog again, this time with the real standard error and
    // the old JOURNAL_STREAM in place.
    UtcZone::TearDown();
  }

  // "<device>:<inode>" of a file in the test's directory, as systemd writes it.
  std::string StreamOf(const std::string& name) const {
    // Looks the file up by path, so it also works for "elsewhere", which the fixture never opens.
    struct stat st;
    EXPECT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::vector<std::string> StandardErrorLines() {
    std::fflush(stderr);
    return ReadLines(dir.Join("stderr"));
  }
  static void LogOneOfEachLevel() {
    spdlog::error("an error");
    spdlog::warn("a warning");
    spdlog::info("some news");
    spdlog::debug("a detail");
    spdlog::trace("a step");
  }

  testing::TempDir dir;

 private:
  // Empty when the variable was unset, so that TearDown removes it instead of setting it to an
  // empty string.
  std::optional<std::string> savedStream;
  int savedStderr = -1;
};

// Accepts both separators: the text layout puts a "T" between date and time, the JSON layout a
// space.
const std::regex kTimeStamp(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)");

// The early logger, the text set-up and the JSON set-up write to the same stream in turn.
// Comparing the whole list shows that each of them noticed the journal and that no extra line came
// between.
TEST_F(JournalStreamLogTest, TheJournalsStreamGetsPrioritiesInsteadOfTimeStamps) {
  setenv("JOURNAL_STREAM", StreamOf("stderr").c_str(), 1);
  InitEarlyLog();
  spdlog::info("before the configuration");
  SetupLog("", "trace", "text");
  LogOneOfEachLevel();
  SetupLog("", "info", "json");
  spdlog::warn("as JSON");
  EXPECT_EQ(StandardErrorLines(),
            (std::vector<std::string>{"<6>[info] before the configuration", "<3>[error] an error",
                                      "<4>[warning] a warning", "<6>[info] some news",
                                      "<7>[debug] a detail", "<7>[trace] a step",
                                      R"(<4>{"level":"warning","msg":"as JSON"})"}));
  // Lines written past the logger, such as a failed start-up's last words.
  EXPECT_EQ(StandardErrorPriorityPrefix(spdlog::level::err), "<3>");
}

TEST_F(JournalStreamLogTest, AnyOtherStandardErrorKeepsItsTimeStamps) {
  struct Case {
    const char* name;
    std::optional<std::string> stream;  // nullopt: JOURNAL_STREAM unset
  } cases[] = {
      {"unset", std::nullopt},
      {"another file's", StreamOf("elsewhere")},
      {"malformed", "journal"},
  };
  for (const auto& c : cases) {
    if (c.stream) {
      setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Empties the file for each case, so the count below covers this case alone: one early line,
    // five levels and one JSON line make seven.
    dir.WriteFile("stderr", "");
    InitEarlyLog();
    spdlog::info("before the configuration");
    SetupLog("", "trace", "text");
    LogOneOfEachLevel();
    SetupLog("", "info", "json");
    spdlog::warn("as JSON");
    auto lines = StandardErrorLines();
    ASSERT_EQ(lines.size(), 7u) << c.name;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("<")) << c.name << ": " << line;
      EXPECT_TRUE(std::regex_search(line, kTimeStamp)) << c.name << ": " << line;
    }
    EXPECT_EQ(StandardErrorPriorityPrefix(spdlog::level::err), "") << c.name;
  }
}

// The layout follows the place a line ends up in, not the environment alone: with JOURNAL_STREAM
// set, the file still gets time stamps, and only lines that fall back to standard error get
// priorities.
TEST_F(JournalStreamLogTest, ALogFileKeepsItsTimeStampsAndItsFallbackIsTheJournals) {
  setenv("JOURNAL_STREAM", StreamOf("stderr").c_str(), 1);
  SetupLog(dir.Join("tarvel.log"), "info", "text");
  spdlog::warn("into the file");
  auto fileLines = ReadLines(dir.Join("tarvel.log"));
  ASSERT_EQ(fileLines.size(), 1u);
  EXPECT_TRUE(fileLines[0].starts_with("[2")) << fileLines[0];
  EXPECT_TRUE(std::regex_search(fileLines[0], kTimeStamp)) << fileLines[0];
  EXPECT_TRUE(StandardErrorLines().empty());

  // A file that cannot be written sends its lines to the journal in the journal's layout.
  dir.WriteFile("blocker", "a file where a directory should be");
  // A path below a regular file fails with "Not a directory" even for root, whom missing
  // permissions would not stop.
  const std::string blocked = dir.Join("blocker/tarvel.log");
  SetupLog(blocked, "info", "text");
  spdlog::error("still kept");
  EXPECT_EQ(StandardErrorLines(),
            (std::vector<std::string>{"<4>[warning] tarvel: can't open log file " + blocked +
                                          ": Not a directory; logging to standard error",
                                      "<3>[error] still kept"}));
}

// A line written past the logger (by a signal handler) reads as the logger's own lines do,
// in the place they go.
TEST_F(JournalStreamLogTest, APreparedLineHasTheLayoutAndPlaceOfTheLoggersLines) {
  struct Case {
    const char* name;
    bool journal;
    std::string logFile;  // empty: standard error
    const char* format;
    const char* wantFile;    // the log file's last line; nullptr: none
    const char* wantStderr;  // standard error's last line; nullptr: none
  };
  const Case cases[] = {
      {"journal text", true, "", "text", nullptr, "<3>[error] the last words"},
      {"journal json", true, "", "json", nullptr, R"(<3>{"level":"error","msg":"the last words"})"},
      {"file text", true, "tarvel.log", "text", "[2024-05-01T13:45:12] [error] the last words",
       nullptr},
      {"file json", false, "tarvel.log", "json",
       R"({"time":"2024-05-01 13:45:12","level":"error","msg":"the last words"})", nullptr},
      {"file that cannot be opened", true, "blocker/tarvel.log", "text", nullptr,
       "<3>[error] the last words"},
  };
  dir.WriteFile("blocker", "a file where a directory should be");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.journal) {
      setenv("JOURNAL_STREAM", StreamOf("stderr").c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    dir.WriteFile("stderr", "");
    const std::string file = c.logFile.empty() ? "" : dir.Join(c.logFile);
    SetupLog(file, "info", c.format);
    spdlog::info("before");
    {
      // The caller passes the time, so the whole line can be compared, unlike the "before" line,
      // which carries the current time. The inner block ends the prepared line's life before the
      // results are read.
      const PreparedLine line = PrepareLine(spdlog::level::err, "the last words", kBaseTime);
      // A plain write to the line's own descriptor is all a signal handler would need, since write
      // may be called from one.
      ASSERT_EQ(::write(line.Fd(), line.Bytes().data(), line.Bytes().size()),
                static_cast<ssize_t>(line.Bytes().size()));
    }
    if (c.wantFile) {
      auto lines = ReadLines(file);
      // One line is "before" from the logger, the other the prepared one, which must have been
      // added after it.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], c.wantFile);
    }
    auto errLines = StandardErrorLines();
    if (c.wantStderr) {
      ASSERT_FALSE(errLines.empty());
      // Only the last line is compared, because "before" and, for the blocked path, the notice
      // about the file come ahead of it.
      EXPECT_EQ(errLines.back(), c.wantStderr);
    } else {
      EXPECT_TRUE(errLines.empty());
    }
    InitEarlyLog();
    std::error_code ignored;  // the unopenable file was never made
    // Two cases use the same file name; without the removal the second would find the first one's
    // lines and the count of two would fail.
    std::filesystem::remove(file, ignored);
  }
  // Standard error stays open after a prepared line that goes there is gone.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  // A clock that moves one and a quarter seconds per rotation.
  RotatingFileOptions Options(size_t maxSize) {
    RotatingFileOptions options;
    options.maxSize = maxSize;
    // Each reading of the clock adds one to the count, so rotations equals the readings. The first
    // gives 13:45:12.000, the second 13:45:13.250 and the third 13:45:14.500.
    options.now = [this] { return kBaseTime + 1250ms * rotations++; };
    return options;
  }
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorted, the rotated names run from oldest to newest, and the
    // live file comes last because "-" sorts before ".".
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  int rotations = 0;
};

TEST_F(RotatingFileSinkTest, ThirdRotationKeepsLiveFileAndTwoNewestRotated) {
  std::string file = dir.Join("logs/sub/tarvel.log");  // directories created on demand
  auto sink = std::make_shared<RotatingFileSink>(file, Options(/*maxSize=*/160));
  spdlog::logger logger("rotation", sink);
  logger.set_formatter(std::make_unique<TextLogFormatter>(/*colour=*/false));
  // Each line is 65 to 69 bytes, so every third line starts a new file.
  for (int i = 0; i < 8; ++i) logger.info("line number {} padded to some length", i);
  logger.flush();

  ASSERT_EQ(rotations, 3);
  EXPECT_EQ(Files(dir.Join("logs/sub")),
            (std::vector<std::string>{"tarvel-2024-05-01T13-45-13.250.log",
                                      "tarvel-2024-05-01T13-45-14.500.log", "tarvel.log"}));
  auto live = ReadLines(file);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_NE(live[1].find("line number 7"), std::string::npos);
  auto newest = ReadLines(dir.Join("logs/sub/tarvel-2024-05-01T13-45-14.500.log"));
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_NE(newest[0].find("line number 4"), std::string::npos);
}

// The old content is 91 bytes and the new line about 60, which together pass 100. The new line
// alone would fit, so a rotation happens only if the sink counts what was there at the start.
TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndCountsItsSize) {
  std::string file = dir.Join("tarvel.log");
  dir.WriteFile("tarvel.log", std::string(90, 'x') + "\n");
  auto sink = std::make_shared<RotatingFileSink>(file, Options(/*maxSize=*/100));
  spdlog::logger logger("rotation", sink);
  logger.set_formatter(std::make_unique<TextLogFormatter>(/*colour=*/false));
  logger.info("first line after the restart");
  logger.flush();
  EXPECT_EQ(rotations, 1);
  // The old content is moved whole, without the new line. The file name keeps all three digits of
  // the fraction, ".000", where a line's time stamp would drop them.
  EXPECT_EQ(dir.ReadFile("tarvel-2024-05-01T13-45-12.000.log"), std::string(90, 'x') + "\n");
}

TEST_F(RotatingFileSinkTest, UnwritablePathIsToldOnceAndTheLinesGoToTheFallback) {
  dir.WriteFile("blocker", "a file where a directory should be");
  std::vector<std::string> fallback;
  RotatingFileOptions options = Options(/*maxSize=*/1000);
  // Copies each text, and refers to a vector declared before the sink and logger, so it outlives
  // both.
  options.fallback = [&](std::string_view text) { fallback.emplace_back(text); };
  auto sink = std::make_shared<RotatingFileSink>(dir.Join("blocker/sub/tarvel.log"), options);
  spdlog::logger logger("broken", sink);
  logger.set_formatter(std::make_unique<TextLogFormatter>(/*colour=*/false));
  int errors = 0;
  // spdlog hands a sink's exceptions to this handler. A count of zero shows that the sink dealt
  // with the failure itself.
  logger.set_error_handler([&](const std::string&) { ++errors; });
  logger.info("kept");
  logger.info("kept too");
  EXPECT_EQ(errors, 0);
  // One notice and two lines: the second line repeats no notice.
  ASSERT_EQ(fallback.size(), 3u);
  EXPECT_EQ(fallback[0], "tarvel: can't open log file " + dir.Join("blocker/sub/tarvel.log") +
                             ": Not a directory; logging to standard error\n");
  EXPECT_NE(fallback[1].find("kept\n"), std::string::npos);
  EXPECT_NE(fallback[2].find("kept too\n"), std::string::npos);

  // Once the file can be made, lines go there again.
  std::filesystem::remove(dir.Join("blocker"));
  // The sink must try the path again on a later write and create the missing directories; an
  // unchanged fallback count shows that the line went to the file alone.
  logger.info("in the file");
  EXPECT_EQ(fallback.size(), 3u);
  ASSERT_EQ(ReadLines(dir.Join("blocker/sub/tarvel.log")).size(), 1u);
}

}  // namespace
}  // namespace tarvel::utils
