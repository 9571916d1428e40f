/*
 * Sets up the process's default spdlog logger and prepares single lines outside it in the same
 * layout. InitEarlyLog installs a logger to standard error at info level; SetupLog replaces it
 * with one built from the given file, level and format, and records file and format in
 * CurrentDestination. PrepareLine reads that record later, so its lines follow the latest setup.
 * How lines on standard error start depends on whether it is the journal, and their colour on
 * whether it is a terminal.
 */
#include "src/logging/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <utility>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/json_fields.h"
#include "src/logging/journal_stream.h"
#include "src/logging/log_format.h"

namespace tarvel::utils {
namespace {

struct LevelName {
  std::string_view name;
  spdlog::level::level_enum level;
  std::string_view canonical;
};

// Names share levels, so the canonical name is stored beside each: it could not be had back from
// the level, as panic and fatal are both critical. "WARN" gives the level warn and the name
// "warning".
constexpr std::array<LevelName, 8> kLevelNames = {{
    {"panic", spdlog::level::critical, "panic"},
    {"fatal", spdlog::level::critical, "fatal"},
    {"error", spdlog::level::err, "error"},
    {"warn", spdlog::level::warn, "warning"},
    {"warning", spdlog::level::warn, "warning"},
    {"info", spdlog::level::info, "info"},
    {"debug", spdlog::level::debug, "debug"},
    {"trace", spdlog::level::trace, "trace"},
}};

const LevelName* FindLevel(std::string_view name) {
  for (const auto& entry : kLevelNames) {
    if (tesk::EqualFoldAscii(entry.name, name)) return &entry;
  }
  return nullptr;
}

void InstallLogger(spdlog::sink_ptr sink, std::unique_ptr<spdlog::formatter> formatter,
                   spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("tarvel", std::move(sink));
  logger->set_formatter(std::move(formatter));
  logger->set_level(level);
  // Trace is the lowest level, so each line logged is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

// Where and how the logger set up last writes; the main task's only.
struct Destination {
  std::string logFile;  // empty: standard error
  std::string format = "text";
};
Destination& CurrentDestination() {
  static Destination destination;
  return destination;
}

bool StandardErrorIsATerminal() { return ::isatty(STDERR_FILENO) == 1; }

LineStart StandardErrorLineStart() {
  return StandardErrorIsTheJournal() ? LineStart::kJournalPriority : LineStart::kTimeStamp;
}

std::unique_ptr<spdlog::formatter> NewFormatter(const std::string& format, bool colour,
                                                LineStart start) {
  // A format other than exactly "json" gives text; colour has no effect on JSON.
  if (format == "json") return std::make_unique<JsonLogFormatter>(start);
  return std::make_unique<TextLogFormatter>(colour, start);
}

}  // namespace

void InitEarlyLog() {
  // The record is reset too, so that PrepareLine writes text to standard error as this logger
  // does.
  CurrentDestination() = Destination{};
  InstallLogger(
      std::make_shared<spdlog::sinks::stderr_sink_mt>(),
      std::make_unique<TextLogFormatter>(StandardErrorIsATerminal(), StandardErrorLineStart()),
      spdlog::level::info);
}

void SetupLog(const std::string& logFile, const std::string& level, const std::string& format,
              RotatingFileOptions fileOptions) {
  std::unique_ptr<spdlog::formatter> formatter;
  spdlog::sink_ptr sink;
  if (logFile.empty()) {
    // Colour for a person at a terminal only: a file or the journal would keep the codes.
    formatter = NewFormatter(format, StandardErrorIsATerminal(), StandardErrorLineStart());
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    formatter = NewFormatter(format, /*colour=*/false, LineStart::kTimeStamp);
    // Lines the file does not take go to standard error in the layout it wants.
    if (!fileOptions.fallbackFormatter && StandardErrorLineStart() == LineStart::kJournalPriority) {
      // Set before fileOptions is moved into the sink below; a fallback formatter the caller gave
      // is kept.
      fileOptions.fallbackFormatter =
          NewFormatter(format, /*colour=*/false, LineStart::kJournalPriority);
    }
    sink = std::make_shared<RotatingFileSink>(logFile, std::move(fileOptions));
  }
  InstallLogger(std::move(sink), std::move(formatter),
                ParseLogLevel(level).value_or(spdlog::level::debug));
  // Recorded last: if building the sink throws, the record still matches the logger in place.
  CurrentDestination() = Destination{logFile, format};
}

PreparedLine::PreparedLine(int fd, bool ownsFd, std::string bytes)
    : fd(fd), ownsFd(ownsFd), bytes(std::move(bytes)) {}

PreparedLine::~PreparedLine() {
  if (ownsFd) ::close(fd);
}

// The source gives up the descriptor, so that only one of the two closes it.
PreparedLine::PreparedLine(PreparedLine&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      ownsFd(std::exchange(other.ownsFd, false)),
      bytes(std::move(other.bytes)) {}

PreparedLine& PreparedLine::operator=(PreparedLine&& other) noexcept {
  if (this != &other) {
    // The descriptor owned so far is closed before it is overwritten, or it would leak; the
    // self-assignment test keeps this from closing the one being moved.
    if (ownsFd) ::close(fd);
    fd = std::exchange(other.fd, -1);
    ownsFd = std::exchange(other.ownsFd, false);
    bytes = std::move(other.bytes);
  }
  return *this;
}

// Works without the logger: the level goes into the line and filters nothing.
PreparedLine PrepareLine(spdlog::level::level_enum level, std::string_view text,
                         std::chrono::system_clock::time_point time) {
  const Destination& destination = CurrentDestination();
  int fd = -1;
  if (!destination.logFile.empty()) {
    // Without O_CREAT a log file that is gone is not made anew; a failed open leaves -1, which
    // sends the line to standard error.
    fd = ::open(destination.logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  const bool ownsFd = fd >= 0;
  std::unique_ptr<spdlog::formatter> formatter;
  if (ownsFd) {
    formatter = NewFormatter(destination.format, /*colour=*/false, LineStart::kTimeStamp);
  } else {
    // Standard error, coloured only as the logger colours it there.
    fd = STDERR_FILENO;
    formatter = NewFormatter(destination.format,
                             destination.logFile.empty() && StandardErrorIsATerminal(),
                             StandardErrorLineStart());
  }
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, "tarvel", level,
                               spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t formatted;
  formatter->format(msg, formatted);
  return PreparedLine(fd, ownsFd, std::string(formatted.data(), formatted.size()));
}

// Empty unless standard error is the journal, so a caller can put it in front of a line in either
// case.
std::string StandardErrorPriorityPrefix(spdlog::level::level_enum level) {
  if (StandardErrorLineStart() != LineStart::kJournalPriority) return "";
  return "<" + std::to_string(SyslogPriority(level)) + ">";
}

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view name) {
  const LevelName* entry = FindLevel(name);
  if (entry == nullptr) return std::nullopt;
  return entry->level;
}

std::optional<std::string> CanonicalLevelName(std::string_view name) {
  const LevelName* entry = FindLevel(name);
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->canonical);
}

bool SetLogLevel(std::string_view name) {
  auto level = ParseLogLevel(name);
  if (!level) return false;
  // Changes the logger installed now; a later SetupLog sets its own level again.
  spdlog::default_logger()->set_level(*level);
  return true;
}

}  // namespace tarvel::utils
