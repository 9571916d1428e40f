// Line layouts of the service log: text lines (the level coloured on a terminal) and JSON
// lines, both with local time stamps whose millisecond fraction drops trailing zeros
// (13:45:12.5, 13:45:12). For the journal a line starts with its syslog priority instead of
// the time stamp: the journal stores the priority and its own time.
// A formatter instance belongs to one sink and is called under that sink's lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace tarvel::utils {

// Local date, `separator`, time with trimmed milliseconds, no zone: 2024-05-01T13:45:12.5.
std::string TrimmedLocalTime(std::chrono::system_clock::time_point time, char separator);

// Lower-case level name used in lines: "trace", "debug", "info", "warning", "error", "fatal".
std::string_view LineLevelName(spdlog::level::level_enum level);

// The syslog priority of a level as the journal reads it from a "<N>" line prefix:
// 2 (critical) for fatal, 3 error, 4 warning, 6 info, 7 debug and trace.
int SyslogPriority(spdlog::level::level_enum level);

// What a line starts with.
enum class LineStart {
  kTimeStamp,        // the local time: files, terminals, pipes
  kJournalPriority,  // "<N>" and no time: standard error when it is the journal's stream
};

// [2024-05-01T13:45:12.5] [info] message, or for the journal <6>[info] message; with
// `colour` the level name is in ANSI colour (for a terminal: a file or the journal would
// keep the codes as they are).
class TextLogFormatter final : public spdlog::formatter {
 public:
  explicit TextLogFormatter(bool colour, LineStart start = LineStart::kTimeStamp)
      : colour(colour), start(start) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  const bool colour;
  const LineStart start;
};

// {"time":"2024-05-01 13:45:12.5","level":"info","msg":"message"}, one object per line; for
// the journal <6>{"level":"info","msg":"message"}.
class JsonLogFormatter final : public spdlog::formatter {
 public:
  explicit JsonLogFormatter(LineStart start = LineStart::kTimeStamp) : start(start) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  const LineStart start;
};

}  // namespace tarvel::utils
