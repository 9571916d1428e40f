#include "src/logging/log.h"

#include <unistd.h>

#include <array>
#include <memory>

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
  logger->flush_on(spdlog::level::trace);
  std::scoped_lock lock(LoggerSwapMutex());
  spdlog::set_default_logger(std::move(logger));
}

bool StandardErrorIsATerminal() { return ::isatty(STDERR_FILENO) == 1; }

LineStart StandardErrorLineStart() {
  return StandardErrorIsTheJournal() ? LineStart::kJournalPriority : LineStart::kTimeStamp;
}

std::unique_ptr<spdlog::formatter> NewFormatter(const std::string& format, bool colour,
                                                LineStart start) {
  if (format == "json") return std::make_unique<JsonLogFormatter>(start);
  return std::make_unique<TextLogFormatter>(colour, start);
}

}  // namespace

std::mutex& LoggerSwapMutex() {
  static std::mutex mu;
  return mu;
}

void InitEarlyLog() {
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
      fileOptions.fallbackFormatter =
          NewFormatter(format, /*colour=*/false, LineStart::kJournalPriority);
    }
    sink = std::make_shared<RotatingFileSink>(logFile, std::move(fileOptions));
  }
  InstallLogger(std::move(sink), std::move(formatter),
                ParseLogLevel(level).value_or(spdlog::level::debug));
}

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
  spdlog::default_logger()->set_level(*level);
  return true;
}

}  // namespace tarvel::utils
