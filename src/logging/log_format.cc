/*
 * Turns one spdlog message into the bytes of a log line, as text or as JSON. Both formatters go
 * the same way: the line start (local time, or the priority for the journal), the level name, the
 * payload and a closing newline, appended to the caller's buffer. They hold only constant
 * settings, so a clone built from these behaves the same.
 */
#include "src/logging/log_format.h"

#include "common/json_writer.h"
#include "common/time_stamp.h"

namespace tarvel::utils {
namespace {

void Append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// The colour stays in force on a terminal until the reset that TextLogFormatter::format writes
// after the level name.
std::string_view LevelColour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "\033[31m";
    case spdlog::level::warn:
      return "\033[33m";
    case spdlog::level::info:
      return "\033[36m";
    default:
      return "\033[37m";
  }
}

// A view into the message's own buffer, valid only as long as `msg` is.
std::string_view Payload(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

std::string PriorityPrefix(spdlog::level::level_enum level) {
  return "<" + std::to_string(SyslogPriority(level)) + ">";
}

}  // namespace

std::string TrimmedLocalTime(std::chrono::system_clock::time_point time, char separator) {
  // The offset is taken for `time` itself, so a stamp follows the offset in force at that moment.
  return tesk::FormatTimeStamp(time, tesk::LocalUtcOffset(time),
                               {.dateTimeSeparator = separator, .zone = false});
}

std::string_view LineLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "off";
  }
}

int SyslogPriority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return 2;
    case spdlog::level::err: return 3;
    case spdlog::level::warn: return 4;
    case spdlog::level::info: return 6;
    default: return 7;
  }
}

void TextLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const bool journal = start == LineStart::kJournalPriority;
  if (journal) {
    Append(dest, PriorityPrefix(msg.level));
    Append(dest, "[");
  } else {
    Append(dest, "[");
    Append(dest, TrimmedLocalTime(msg.time, 'T'));
    Append(dest, "] [");
  }
  if (colour) Append(dest, LevelColour(msg.level));
  Append(dest, LineLevelName(msg.level));
  Append(dest, colour ? "\033[0m] " : "] ");
  std::string_view payload = Payload(msg);
  if (journal) {
    // The journal makes an entry of every line: each keeps the message's priority.
    for (size_t newline; (newline = payload.find('\n')) != std::string_view::npos;) {
      // The newline goes out with its piece and the priority follows it: "a\nb" at info becomes
      // "<6>[info] a\n<6>b\n".
      Append(dest, payload.substr(0, newline + 1));
      Append(dest, PriorityPrefix(msg.level));
      payload.remove_prefix(newline + 1);
    }
  }
  Append(dest, payload);
  Append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> TextLogFormatter::clone() const {
  return std::make_unique<TextLogFormatter>(colour, start);
}

void JsonLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  if (start == LineStart::kJournalPriority) {
    line = PriorityPrefix(msg.level) + "{\"level\":\"";
  } else {
    line = "{\"time\":\"";
    line += TrimmedLocalTime(msg.time, ' ');
    line += "\",\"level\":\"";
  }
  line += LineLevelName(msg.level);
  line += "\",\"msg\":";
  // WriteJsonString must supply the quotes around the payload, since none are written here. The
  // level name is a fixed word and goes in unescaped.
  tesk::WriteJsonString(Payload(msg), line);
  line += "}\n";
  Append(dest, line);
}

std::unique_ptr<spdlog::formatter> JsonLogFormatter::clone() const {
  return std::make_unique<JsonLogFormatter>(start);
}

}  // namespace tarvel::utils
