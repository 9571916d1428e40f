/*
 * Compares and converts bridge values for the reports and renders them as text for the log. The
 * functions share no state, so they can be called in any order. Member does the guarded lookups
 * for IsSensorUpdated, Truncated does the range-checked cut for LevelFromBrightness, and
 * DescribeState starts the recursive describe.
 */
#include "src/devices/device_rules.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvel::router {
namespace {

using json = nlohmann::json;

// The JSON kinds a bridge value can have; all numbers are one kind, as on the wire.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kOther };

// Signed, unsigned and floating numbers all map to kNumber, so 5 and 5.0 pass the kind check and
// then compare equal.
Kind kindOf(const json& v) {
  if (v.is_null()) return Kind::kNull;
  if (v.is_boolean()) return Kind::kBool;
  if (v.is_number()) return Kind::kNumber;
  if (v.is_string()) return Kind::kString;
  if (v.is_array()) return Kind::kArray;
  if (v.is_object()) return Kind::kObject;
  return Kind::kOther;
}

// Appends to out, so nested values build one string: {"a":[1,null]} gives "map[a:[1 <nil>]]".
void describe(const json& v, std::string& out) {
  if (v.is_object()) {
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out.push_back(' ');
      first = false;
      out += key;
      out.push_back(':');
      describe(item, out);
    }
    out.push_back(']');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(' ');
      first = false;
      describe(item, out);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    // Taken directly because dump() would add quotes and escapes.
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else {
    out += v.dump();
  }
}

}  // namespace

// The pointer refers into object, so it is valid only while that object lives and keeps the
// member.
const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool IsSensorUpdated(const json& previous, const json& current) {
  const json* before = Member(previous, "lastupdated");
  const json* now = Member(current, "lastupdated");
  // A missing time stamp counts as an update, even when both states lack it.
  if (before == nullptr || now == nullptr) return true;
  if (kindOf(*before) != kindOf(*now)) return true;
  return *before != *now;
}

int64_t Truncated(double value) {
  // NaN fails every comparison below and would reach the cast, which is undefined for it as for
  // values out of range.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first value out of range
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t LevelFromBrightness(int brightness, int dimmerMaxValue) {
  if (dimmerMaxValue != 100) return brightness;
  // Cut, not rounded: 127 gives 49.8 and so 49, while 1 and 2 both give 0.
  return Truncated(brightness * 0.39215686274509803);  // 100/255
}

std::string ButtonEventText(double value) {
  // Fixed notation with no precision gives the shortest digits that read back as the same
  // float; 64 bytes hold any float written this way (FLT_TRUE_MIN needs 48).
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  // to_chars writes no terminating zero, so end marks the length.
  return std::string(buf, end);
}

std::string LightScene(const std::string& effect, const std::string& alert) {
  if (effect == "colorloop") return effect;
  if (alert == "select" || alert == "lselect") return alert;
  return "none";
}

std::string DescribeState(const json& state) {
  std::string out;
  describe(state, out);
  return out;
}

}  // namespace tarvel::router
