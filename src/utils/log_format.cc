/*
 * Turns a spdlog message into one of two line forms: bracketed text with a coloured level, or a
 * JSON object per line. Both formatters take their time from TrimmedLocalTime and their level from
 * LineLevelName, differing only in the separator between date and time. The JSON form also passes
 * the message through AppendJsonEscaped, which relies on Utf8SequenceLength to let only valid
 * UTF-8 through. Nothing is kept between calls.
 */
#include "src/utils/log_format.h"

#include <cstdio>
#include <ctime>

namespace tarvel::utils {
namespace {

void Append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// Gives the ANSI sequence that starts the colour; the caller must write the reset sequence after
// the level name, or the colour runs on into the message.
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

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // instead of being read past the end.
  auto isCont = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes;
  // they match no range and end at the final return 0.
  if (lead >= 0xC2 && lead <= 0xDF) return isCont(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!isCont(i + 1) || !isCont(i + 2)) return 0;
    if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!isCont(i + 1) || !isCont(i + 2) || !isCont(i + 3)) return 0;
    if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

std::string_view Payload(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

}  // namespace

std::string TrimmedLocalTime(std::chrono::system_clock::time_point time, char separator) {
  using namespace std::chrono;
  auto sinceEpoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  // duration_cast truncates towards zero, so 1500 ms before the epoch gives -1 s and -500 ms; this
  // turns it into -2 s and 500 ms, the same instant with a fraction that can be printed.
  if (millis < 0) {  // times before 1970 round towards the earlier second
    millis += 1000;
    secs -= seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, separator, local.tm_hour, local.tm_min,
                local.tm_sec);
  std::string out(buf);
  // A whole second gets no fraction at all. Otherwise trailing zeros go: 120 ms prints ".120" and
  // leaves ".12". As millis is not zero here, the loop stops at a digit before it reaches the
  // point.
  if (millis != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out;
}

void AppendJsonEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        // Only one byte is skipped, so reading resumes at the very next one: the cut-off sequence
        // E2 82 yields two replacement escapes, and valid text after it is kept.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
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
  Append(dest, LevelColour(msg.level));
  Append(dest, LineLevelName(msg.level));
  Append(dest, "\033[0m] ");
  Append(dest, Payload(msg));
  Append(dest, "\n");
}

// The formatter has no settings to carry over, so a new one is an equal copy.
std::unique_ptr<spdlog::formatter> TextLogFormatter::clone() const {
  return std::make_unique<TextLogFormatter>();
}

void JsonLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line = "{\"time\":\"";
  line += TrimmedLocalTime(msg.time, ' ');
  line += "\",\"level\":\"";
  line += LineLevelName(msg.level);
  line += "\",\"msg\":\"";
  // Only the message needs escaping, since the time and level names hold no quotes, backslashes or
  // control characters. Line breaks in it become \n, which keeps each record on one line.
  AppendJsonEscaped(Payload(msg), line);
  line += "\"}\n";
  Append(dest, line);
}

std::unique_ptr<spdlog::formatter> JsonLogFormatter::clone() const {
  return std::make_unique<JsonLogFormatter>();
}

}  // namespace tarvel::utils
