// Set-up of the process-wide spdlog logger. InitEarlyLog and SetupLog run on the main task
// before other tasks exist (spdlog's default logger may not be replaced while another task
// logs), PrepareLine on it at any time; SetLogLevel may be called from any task at any time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "src/logging/rotating_file_sink.h"

namespace tarvel::utils {

// Text lines at info level on standard error, for the lines logged before SetupLog (the level
// coloured on a terminal; "<N>" priorities and no time stamps when it is the journal).
void InitEarlyLog();

// Replaces the default logger. `format` exactly "json" gives JSON lines, anything else
// text lines, the level coloured only when they go to standard error and that is a terminal.
// `level` as ParseLogLevel; an unknown name selects debug. A non-empty `logFile` goes to a
// size-rotating file (5 MiB, 2 rotated files by default; while it cannot be written, lines
// go to standard error, with one notice why), else standard error. On standard error that
// is the journal's stream (JOURNAL_STREAM), lines start with their syslog priority, "<6>",
// instead of a time stamp; a file keeps its time stamps. Every line is flushed at once: a
// service whose tasks do not end after a stop signal ends with _Exit.
void SetupLog(const std::string& logFile, const std::string& level, const std::string& format,
              RotatingFileOptions fileOptions = {});

// A line formatted as the logger set up last writes it, and the descriptor of where it goes,
// for code that must write it past the logger (a signal handler, with write(2)).
class PreparedLine {
 public:
  PreparedLine() = default;
  PreparedLine(int fd, bool ownsFd, std::string bytes);
  ~PreparedLine();
  PreparedLine(PreparedLine&& other) noexcept;
  PreparedLine& operator=(PreparedLine&& other) noexcept;
  PreparedLine(const PreparedLine&) = delete;
  PreparedLine& operator=(const PreparedLine&) = delete;

  int Fd() const { return fd; }
  const std::string& Bytes() const { return bytes; }

 private:
  int fd = -1;
  bool ownsFd = false;
  std::string bytes;
};

// `text` at `level`, stamped `time`: into the log file (opened anew for appending; standard
// error in the fallback layout when it cannot be opened), else standard error.
PreparedLine PrepareLine(spdlog::level::level_enum level, std::string_view text,
                         std::chrono::system_clock::time_point time);

// What a line written to standard error past the logger (a start-up failure, say) starts with
// for `level`: its "<N>" priority when standard error is the journal, else nothing.
std::string StandardErrorPriorityPrefix(spdlog::level::level_enum level);

// Level names in any letter case: "panic" and "fatal" (critical), "error", "warn" and
// "warning", "info", "debug", "trace". nullopt for anything else.
std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view name);

// The lower-case name of a valid level name: "Warn" -> "warning", "FATAL" -> "fatal".
std::optional<std::string> CanonicalLevelName(std::string_view name);

// Sets the default logger's level (an atomic store). False, and nothing changes, when the
// name is not a level name.
[[nodiscard]] bool SetLogLevel(std::string_view name);

}  // namespace tarvel::utils
