#include "src/logging/log_format.h"

#include "common/json_writer.h"
#include "common/time_stamp.h"

namespace tarvel::utils {
namespace {

void Append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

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

std::string_view Payload(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

}  // namespace

std::string TrimmedLocalTime(std::chrono::system_clock::time_point time, char separator) {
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

void TextLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Append(dest, "[");
  Append(dest, TrimmedLocalTime(msg.time, 'T'));
  Append(dest, "] [");
  if (colour) Append(dest, LevelColour(msg.level));
  Append(dest, LineLevelName(msg.level));
  Append(dest, colour ? "\033[0m] " : "] ");
  Append(dest, Payload(msg));
  Append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> TextLogFormatter::clone() const {
  return std::make_unique<TextLogFormatter>(colour);
}

void JsonLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line = "{\"time\":\"";
  line += TrimmedLocalTime(msg.time, ' ');
  line += "\",\"level\":\"";
  line += LineLevelName(msg.level);
  line += "\",\"msg\":";
  tesk::WriteJsonString(Payload(msg), line);
  line += "}\n";
  Append(dest, line);
}

std::unique_ptr<spdlog::formatter> JsonLogFormatter::clone() const {
  return std::make_unique<JsonLogFormatter>();
}

}  // namespace tarvel::utils
