#include "tesk/codec/json_scan.h"

#include "common/decimal.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

namespace tesk::json_scan {
namespace {

constexpr size_t kFail = std::string_view::npos;

constexpr const char* kNotObject = "not a JSON object";
constexpr const char* kNotArray = "not a JSON array";
constexpr const char* kSyntax = "malformed JSON";
constexpr const char* kNotFound = "key not found";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `i` is at the opening quote. Returns the index after the closing quote, or kFail.
// Escapes are only stepped over here; Unescape checks them.
size_t skipString(std::string_view s, size_t i, bool* hasEscape) {
  ++i;
  while (i < s.size()) {
    const char* p = s.data() + i;
    const size_t left = s.size() - i;
    const void* quote = std::memchr(p, '"', left);
    const void* slash = std::memchr(p, '\\', quote ? static_cast<const char*>(quote) - p : left);
    if (slash == nullptr) {
      if (quote == nullptr) return kFail;
      return static_cast<const char*>(quote) - s.data() + 1;
    }
    *hasEscape = true;
    i = static_cast<const char*>(slash) - s.data() + 2;
  }
  return kFail;
}

// Numbers are taken as a run of number characters; the element parsers judge their form.
size_t skipNumber(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (!isDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') break;
    ++i;
  }
  return i;
}

size_t skipLiteral(std::string_view s, size_t i, std::string_view literal) {
  return s.substr(i, literal.size()) == literal ? i + literal.size() : kFail;
}

// A scalar at `i` (not at the end of `s`): its end and kind, or kFail.
size_t skipScalar(std::string_view s, size_t i, Kind* kind) {
  const char c = s[i];
  if (c == '"') {
    bool escaped = false;
    *kind = Kind::kString;
    return skipString(s, i, &escaped);
  }
  if (c == '-' || isDigit(c)) {
    *kind = Kind::kNumber;
    return skipNumber(s, i);
  }
  if (c == 't') {
    *kind = Kind::kBool;
    return skipLiteral(s, i, "true");
  }
  if (c == 'f') {
    *kind = Kind::kBool;
    return skipLiteral(s, i, "false");
  }
  if (c == 'n') {
    *kind = Kind::kNull;
    return skipLiteral(s, i, "null");
  }
  return kFail;
}

// `i` is at a member name; returns the start of the member's value, or kFail.
size_t skipMemberName(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kFail;
  bool escaped = false;
  i = skipString(s, i, &escaped);
  if (i == kFail) return kFail;
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != ':') return kFail;
  return skipSpace(s, i + 1);
}

// The value starting at `i`: its end and kind, or kFail. Containers are walked with an
// explicit stack of open brackets, so deep nesting cannot exhaust the call stack.
size_t skipValue(std::string_view s, size_t i, Kind* kind) {
  if (i >= s.size()) return kFail;
  *kind = s[i] == '{' ? Kind::kObject : s[i] == '[' ? Kind::kArray : Kind::kNull;
  std::string open;
  for (;;) {
    // Here a value starts at i.
    if (i >= s.size()) return kFail;
    const char c = s[i];
    if (c == '{' || c == '[') {
      i = skipSpace(s, i + 1);
      if (i >= s.size()) return kFail;
      if (s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        open.push_back(c);
        if (c == '{' && (i = skipMemberName(s, i)) == kFail) return kFail;
        continue;
      }
    } else {
      Kind scalar;
      i = skipScalar(s, i, &scalar);
      if (i == kFail) return kFail;
      if (open.empty()) *kind = scalar;
    }
    // Here a value has ended at i: close containers until one goes on with a comma.
    for (;;) {
      if (open.empty()) return i;
      i = skipSpace(s, i);
      if (i >= s.size()) return kFail;
      const char top = open.back();
      if (s[i] == ',') {
        i = skipSpace(s, i + 1);
        if (top == '{' && (i = skipMemberName(s, i)) == kFail) return kFail;
        break;
      }
      if (s[i] != (top == '{' ? '}' : ']')) return kFail;
      open.pop_back();
      ++i;
    }
  }
}

// Walks the members of the object `s`. `onMember(rawName, nameHasEscape, value)` returns
// true to stop the walk early.
template <class F>
Status walkObject(std::string_view s, F&& onMember) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return Fail(kNotObject);
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return {};
  for (;;) {
    if (i >= s.size() || s[i] != '"') return Fail(kSyntax);
    bool nameHasEscape = false;
    const size_t nameEnd = skipString(s, i, &nameHasEscape);
    if (nameEnd == kFail) return Fail(kSyntax);
    const std::string_view rawName = s.substr(i + 1, nameEnd - i - 2);
    i = skipSpace(s, nameEnd);
    if (i >= s.size() || s[i] != ':') return Fail(kSyntax);
    i = skipSpace(s, i + 1);
    Kind kind;
    const size_t valueEnd = skipValue(s, i, &kind);
    if (valueEnd == kFail) return Fail(kSyntax);
    if (onMember(rawName, nameHasEscape, RawValue{kind, s.substr(i, valueEnd - i)})) return {};
    i = skipSpace(s, valueEnd);
    if (i >= s.size()) return Fail(kSyntax);
    if (s[i] == '}') return {};
    if (s[i] != ',') return Fail(kSyntax);
    i = skipSpace(s, i + 1);
  }
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at `i` (which points at the 'u').
int readHex4(std::string_view s, size_t i) {
  if (i + 5 > s.size()) return -1;
  int v = 0;
  for (size_t k = 1; k <= 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// JSON number form, leniently allowing leading zeros: -?\d+(\.\d+)?([eE][+-]?\d+)?
bool isNumberText(std::string_view t, bool* integral) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const size_t digits = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == digits) return false;
  *integral = i == t.size();
  if (i < t.size() && t[i] == '.') {
    const size_t fraction = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == fraction) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t exponent = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == exponent) return false;
  }
  return i == t.size();
}

}  // namespace

Result<RawValue> FindMember(std::string_view json, std::string_view key) {
  std::optional<RawValue> found;
  Status malformedName;
  Status walked = walkObject(json, [&](std::string_view rawName, bool escaped, const RawValue& v) {
    if (!escaped) {
      if (rawName != key) return false;
    } else {
      auto name = Unescape(rawName);
      if (!name) {
        malformedName = Fail(kSyntax);
        return true;
      }
      if (*name != key) return false;
    }
    found = v;
    return true;
  });
  if (found) return *found;
  if (!walked) return std::unexpected(walked.error());
  if (!malformedName) return std::unexpected(malformedName.error());
  return Fail(kNotFound);
}

bool EndsInsideObject(std::string_view json) {
  size_t i = skipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return false;
  // Open brackets; a brace closes its object and any array left open inside it, so a
  // malformed but closed document such as {"a":[1,} does not count as cut off.
  std::string open;
  bool inString = false;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == ']' && open.back() == '[') {
      open.pop_back();
    } else if (c == '}') {
      while (open.back() == '[') open.pop_back();
      open.pop_back();
      if (open.empty()) return false;
    }
  }
  return true;
}

Status ForEachMember(std::string_view json, MemberVisitor visit) {
  std::string scratch;
  Status nameStatus;
  Status walked = walkObject(json, [&](std::string_view rawName, bool escaped, const RawValue& v) {
    if (!escaped) {
      visit(rawName, v);
      return false;
    }
    auto name = Unescape(rawName);
    if (!name) {
      nameStatus = Fail(kSyntax);
      return true;
    }
    scratch = std::move(*name);
    visit(scratch, v);
    return false;
  });
  if (!walked) return walked;
  return nameStatus;
}

Status ForEachElement(std::string_view json, ElementVisitor visit) {
  const std::string_view s = json;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return Fail(kNotArray);
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return {};
  for (;;) {
    Kind kind;
    const size_t end = skipValue(s, i, &kind);
    if (end == kFail) return Fail(kSyntax);
    visit(RawValue{kind, s.substr(i, end - i)});
    i = skipSpace(s, end);
    if (i >= s.size()) return Fail(kSyntax);
    if (s[i] == ']') return {};
    if (s[i] != ',') return Fail(kSyntax);
    i = skipSpace(s, i + 1);
  }
}

std::string_view RawText(const RawValue& value) {
  if (value.kind == Kind::kString && value.text.size() >= 2) {
    return value.text.substr(1, value.text.size() - 2);
  }
  return value.text;
}

Result<std::string> Unescape(std::string_view inner) {
  size_t slash = inner.find('\\');
  if (slash == std::string_view::npos) return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  size_t i = 0;
  while (slash != std::string_view::npos) {
    out.append(inner.substr(i, slash - i));
    i = slash + 1;
    if (i >= inner.size()) return Fail("malformed string escape");
    const char e = inner[i++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const int unit = readHex4(inner, i - 1);
        if (unit < 0) return Fail("malformed string escape");
        i += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only when a low one follows; alone it is U+FFFD.
          const int low = (i + 1 < inner.size() && inner[i] == '\\' && inner[i + 1] == 'u')
                              ? readHex4(inner, i + 1)
                              : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(cp, out);
        break;
      }
      default:
        return Fail("malformed string escape");
    }
    slash = inner.find('\\', i);
  }
  out.append(inner.substr(i));
  return out;
}

Result<std::string> ParseString(const RawValue& value) {
  if (value.kind != Kind::kString) return Fail("not a string");
  return Unescape(RawText(value));
}

Result<int64_t> ParseInt(const RawValue& value) {
  if (value.kind != Kind::kNumber) return Fail("not an integer");
  bool integral = false;
  if (!isNumberText(value.text, &integral) || !integral) return Fail("not an integer");
  auto v = tarvel::ParseDecimal<int64_t>(value.text);
  if (!v) return Fail("integer out of range");  // the form was checked above
  return *v;
}

Result<double> ParseFloat(const RawValue& value) {
  if (value.kind != Kind::kNumber) return Fail("not a number");
  bool integral = false;
  if (!isNumberText(value.text, &integral)) return Fail("not a number");
  double v = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double is zero; too large has no value.
    const size_t e = value.text.find_first_of("eE");
    const bool tinyExponent = e != std::string_view::npos && value.text[e + 1] == '-';
    const size_t firstDigit = value.text[0] == '-' ? 1 : 0;
    const bool zeroInteger = value.text.find_first_not_of('0', firstDigit) ==
                             value.text.find_first_of(".eE", firstDigit);
    if (tinyExponent || zeroInteger) return value.text[0] == '-' ? -0.0 : 0.0;
    return Fail("number out of range");
  }
  if (ec != std::errc() || ptr != last) return Fail("not a number");
  return v;
}

Result<bool> ParseBool(const RawValue& value) {
  if (value.kind == Kind::kBool) {
    if (value.text == "true") return true;
    if (value.text == "false") return false;
  }
  return Fail("not a boolean");
}

}  // namespace tesk::json_scan
