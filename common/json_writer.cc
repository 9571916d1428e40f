#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tesk {
namespace {

// Bytes that cannot be copied through as they are: control characters, the quote, the
// backslash, the three HTML-sensitive characters and every non-ASCII byte.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendUnicodeEscape(unsigned code, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

template <class Int>
void appendInteger(Int value, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

bool isPlain(std::string_view text) {
  for (const char c : text) {
    if (kNeedsCare[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends `before` (unless '\0'), `text` in quotes and `after` (unless '\0'). Most strings
// need no escaping; for them this is one resize and one copy, since single-character
// appends would otherwise dominate the cost of writing.
void writeQuoted(char before, std::string_view text, char after, std::string& out) {
  if (!isPlain(text)) {
    if (before != '\0') out.push_back(before);
    WriteJsonString(text, out);
    if (after != '\0') out.push_back(after);
    return;
  }
  const size_t start = out.size();
  out.resize(start + text.size() + 2 + (before != '\0') + (after != '\0'));
  char* p = out.data() + start;
  if (before != '\0') *p++ = before;
  *p++ = '"';
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  if (after != '\0') *p = after;
}

}  // namespace

void WriteJsonString(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t runStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength(text.substr(i));
      if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(text.substr(runStart, i - runStart));
        appendUnicodeEscape(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029, out);
        i += 3;
        runStart = i;
      } else if (length == 0) {
        out.append(text.substr(runStart, i - runStart));
        appendUnicodeEscape(0xFFFD, out);
        ++i;
        runStart = i;
      } else {
        i += length;
      }
      continue;
    }
    out.append(text.substr(runStart, i - runStart));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendUnicodeEscape(c, out);
        break;
    }
    ++i;
    runStart = i;
  }
  out.append(text.substr(runStart));
  out.push_back('"');
}

Status WriteJsonNumber(double value, std::string& out) {
  if (std::isnan(value)) return Fail("unsupported value: NaN");
  if (std::isinf(value))
    return Fail(value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  // The shortest digits that read back to `value`, as d.ddde±XX.
  char buf[64];
  const auto [last, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold the shortest form of any double
  const char* const end = last;
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  const char* exponentDigits = e + 2;  // after 'e' and its sign
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponent form without leading zeros in the exponent: 1e-07 is written 1e-7.
    while (exponentDigits + 1 < end && *exponentDigits == '0') ++exponentDigits;
    out.append(buf, e + 2 - buf);
    out.append(exponentDigits, end - exponentDigits);
    return {};
  }
  // Plain form from the same digits, so that large numbers end in zeros rather than in the
  // exact binary value (1e20 - 2^16 is written 99999999999999930000, not ...99934464).
  int exponent = 0;
  std::from_chars(exponentDigits, end, exponent);
  if (e[1] == '-') exponent = -exponent;
  const char* first = buf;
  if (*first == '-') out.push_back(*first++);
  std::string_view mantissa(first, e - first);
  char digits[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else if (count <= static_cast<size_t>(exponent) + 1) {
    out.append(digits, count);
    out.append(static_cast<size_t>(exponent) + 1 - count, '0');
  } else {
    out.append(digits, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - exponent - 1);
  }
  return {};
}

Status WriteJson(const nlohmann::ordered_json& value, std::string& out) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get_ref<const nlohmann::ordered_json::boolean_t&>() ? "true" : "false";
      return {};
    case Type::number_integer:
      appendInteger(value.get_ref<const nlohmann::ordered_json::number_integer_t&>(), out);
      return {};
    case Type::number_unsigned:
      appendInteger(value.get_ref<const nlohmann::ordered_json::number_unsigned_t&>(), out);
      return {};
    case Type::number_float:
      return WriteJsonNumber(value.get_ref<const nlohmann::ordered_json::number_float_t&>(), out);
    case Type::string:
      writeQuoted('\0', value.get_ref<const nlohmann::ordered_json::string_t&>(), '\0', out);
      return {};
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = WriteJson(element, out); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      const auto& members = value.get_ref<const nlohmann::ordered_json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return {};
      }
      char separator = '{';
      for (const auto& [name, member] : members) {
        writeQuoted(separator, name, ':', out);
        separator = ',';
        if (auto s = WriteJson(member, out); !s) return s;
      }
      out.push_back('}');
      return {};
    }
    case Type::binary:
    case Type::discarded:
      break;
  }
  return Fail("unsupported value type: " + std::string(value.type_name()));
}

}  // namespace tesk
