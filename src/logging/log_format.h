// Line layouts of the service log: text lines (the level coloured on a terminal) and JSON
// lines, both with local time stamps whose millisecond fraction drops trailing zeros
// (13:45:12.5, 13:45:12).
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

// [2024-05-01T13:45:12.5] [info] message; with `colour` the level name is in ANSI colour
// (for a terminal: a file or the journal would keep the codes as they are).
class TextLogFormatter final : public spdlog::formatter {
 public:
  explicit TextLogFormatter(bool colour) : colour(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  const bool colour;
};

// {"time":"2024-05-01 13:45:12.5","level":"info","msg":"message"}, one object per line.
class JsonLogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace tarvel::utils
