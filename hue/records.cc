/*
 * Turns parsed JSON from the bridge into plain records, and a light state back into a JSON body.
 * The readers look a key up with `member`, which gives a shared null when the key or its parent is
 * missing, and pass the result to a lenient converter that picks by JSON type and falls back to a
 * zero value. Nested lookups therefore chain without checks in between. Lights and groups share
 * ReadLightState for their "state" and "action" objects. Nothing is kept between calls, so they
 * may come in any order.
 */
#include "hue/records.h"

#include "common/decimal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace hue {
namespace {

using ojson = nlohmann::ordered_json;

// Whole-text floating-point number; nothing else may follow it.
bool parseWhole(std::string_view text, double& out) {
  // from_chars takes neither leading spaces nor a plus sign, and a partial match such as "12abc"
  // stops before `end`, so both read as failures. A value too large for a double, such as "1e999",
  // fails through `ec`.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Cuts toward zero, then clamps: with the range 0 to 255, 254.9 gives 254 and 300.5 gives 255. NaN
// counts as 0, itself clamped in case 0 lies outside the range.
int64_t clampDouble(double d, int64_t lo, int64_t hi) {
  if (std::isnan(d)) return std::clamp<int64_t>(0, lo, hi);
  d = std::trunc(d);
  // Both bounds are tested before the cast, because converting a double outside the range of
  // int64_t is undefined behaviour.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

// `hi` must not be negative, since the unsigned branch compares against it as a uint64_t.
int64_t lenientInt(const ojson& j, int64_t lo, int64_t hi) {
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // reading one above the int64_t maximum as signed would turn it negative and clamp it to `lo`
  // instead of `hi`.
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return hi;
    return std::max(lo, static_cast<int64_t>(v));
  }
  if (j.is_number_integer()) return std::clamp(j.get<int64_t>(), lo, hi);
  if (j.is_number_float()) return clampDouble(j.get<double>(), lo, hi);
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    // Integer text is tried before floating point so that large whole numbers keep all their
    // digits; "12.7" or "1e2" falls through to the double path and gives 12 or 100.
    if (auto i = tarvel::ParseDecimal<int64_t>(text)) return std::clamp(*i, lo, hi);
    double d = 0;
    if (parseWhole(text, d)) return clampDouble(d, lo, hi);
  }
  return std::clamp<int64_t>(0, lo, hi);
}

double lenientDouble(const ojson& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    double d = 0;
    if (parseWhole(j.get_ref<const std::string&>(), d)) return d;
  }
  return 0.0;
}

// Narrowing a double beyond the float range is undefined, so 1e300 is clamped to the largest float
// first. NaN is caught before that because clamp would let it through.
float lenientFloat(const ojson& j) {
  const double d = lenientDouble(j);
  if (std::isnan(d)) return 0.0f;
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(d, -kMax, kMax));
}

bool lenientBool(const ojson& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return lenientDouble(j) != 0.0;
  if (j.is_string()) {
    std::string text = j.get<std::string>();
    // tolower needs a value in the unsigned char range, hence the lambda's parameter type; a
    // negative char would be undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true") return true;
    if (text == "false") return false;
    double d = 0;
    return parseWhole(std::string_view(text), d) && d != 0.0;
  }
  return false;
}

std::string lenientText(const ojson& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number()) return j.dump();
  return "";
}

// The member `key` of an object, or null.
const ojson& member(const ojson& j, const char* key) {
  // Static, so the returned reference stays valid after the call. A reference to a found member
  // lives only as long as `j`.
  static const ojson kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The cast loses nothing because the value is already clamped to 0 up to the maximum of T, which
// itself must fit int64_t.
template <class T>
T uintField(const ojson& j, const char* key) {
  return static_cast<T>(lenientInt(member(j, key), 0, std::numeric_limits<T>::max()));
}

std::string textField(const ojson& j, const char* key) { return lenientText(member(j, key)); }

// Copies the object into the plain json type, which sorts its keys, so the order of the bridge's
// text is not kept.
nlohmann::json objectField(const ojson& j, const char* key) {
  const ojson& m = member(j, key);
  if (!m.is_object()) return nlohmann::json::object();
  return nlohmann::json(m);
}

}  // namespace

double ShortestDouble(float f) {
  char buf[32];
  // The float overload writes the fewest digits that identify the float; reading them back as a
  // double gives the double nearest to that short text. 0.1f becomes "0.1" and then 0.1, where
  // plain widening would give 0.10000000149011612.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, ptr, d);
  return d;
}

HueLightState ReadLightState(const ojson& j) {
  HueLightState s;
  s.on = lenientBool(member(j, "on"));
  s.bri = uintField<uint8_t>(j, "bri");
  s.hue = uintField<uint16_t>(j, "hue");
  s.sat = uintField<uint8_t>(j, "sat");
  const ojson& xy = member(j, "xy");
  // Only the array's shape decides `hasXy`: ["a", 0.3] still sets it and gives {0, 0.3}.
  if (xy.is_array() && xy.size() >= 2) {
    s.xy = {lenientFloat(xy[0]), lenientFloat(xy[1])};
    s.hasXy = true;
  }
  s.ct = uintField<uint16_t>(j, "ct");
  // Presence is recorded apart from the value, since "ct": 0 and a missing "ct" both leave `ct` at
  // 0 but only the first sets `hasCt`.
  s.hasCt = !member(j, "ct").is_null();
  s.hasBri = !member(j, "bri").is_null();
  s.hasHue = !member(j, "hue").is_null();
  s.alert = textField(j, "alert");
  s.effect = textField(j, "effect");
  s.transitiontime = uintField<uint16_t>(j, "transitiontime");
  s.reachable = lenientBool(member(j, "reachable"));
  s.colormode = textField(j, "colormode");
  return s;
}

HueLight ReadLight(int id, const ojson& j) {
  HueLight l;
  l.id = id;
  l.state = ReadLightState(member(j, "state"));
  l.name = textField(j, "name");
  l.modelid = textField(j, "modelid");
  l.manufacturername = textField(j, "manufacturername");
  l.uniqueid = textField(j, "uniqueid");
  l.swversion = textField(j, "swversion");
  l.productid = textField(j, "productid");
  // If any level is missing, `control` and `ct` are the shared null, and the fields below become 0
  // or false.
  const ojson& control = member(member(j, "capabilities"), "control");
  const ojson& ct = member(control, "ct");
  l.ctMin = uintField<uint16_t>(ct, "min");
  l.ctMax = uintField<uint16_t>(ct, "max");
  l.gamut =
      !member(control, "colorgamut").is_null() || !member(control, "colorgamuttype").is_null();
  l.minDimLevel = !member(control, "mindimlevel").is_null();
  return l;
}

bool LightDims(const HueLight& light) {
  return light.state.hasBri || light.state.bri != 0 || light.minDimLevel;
}

bool LightHasColour(const HueLight& light) {
  return light.state.hasXy || light.state.hasHue || light.gamut;
}

bool LightHasColourTemperature(const HueLight& light) {
  return light.state.hasCt || light.ctMax != 0;
}

HueSensor ReadSensor(int id, const ojson& j) {
  HueSensor s;
  s.id = id;
  s.state = objectField(j, "state");
  s.config = objectField(j, "config");
  s.name = textField(j, "name");
  s.type = textField(j, "type");
  s.modelid = textField(j, "modelid");
  s.manufacturername = textField(j, "manufacturername");
  s.uniqueid = textField(j, "uniqueid");
  s.swversion = textField(j, "swversion");
  return s;
}

HueGroup ReadGroup(int id, const ojson& j) {
  HueGroup g;
  g.id = id;
  g.name = textField(j, "name");
  g.type = textField(j, "type");
  if (const ojson& lights = member(j, "lights"); lights.is_array()) {
    for (const ojson& light : lights) {
      // Empty means skip, which keeps a real id 0 apart from an unreadable member. ["1", 2, "x",
      // -3, 4.0] gives {1, 2}; duplicates stay.
      std::optional<int> number;
      if (light.is_string()) {
        number = tarvel::ParseDecimal<int>(light.get_ref<const std::string&>(),
                                           tarvel::DecimalSign::kNone);
      } else if (light.is_number_unsigned() &&
                 light.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        number = static_cast<int>(light.get<uint64_t>());
      }
      if (number) g.lights.push_back(*number);
    }
  }
  const ojson& state = member(j, "state");
  g.state.all_on = lenientBool(member(state, "all_on"));
  g.state.any_on = lenientBool(member(state, "any_on"));
  g.action = ReadLightState(member(j, "action"));
  return g;
}

HueScene ReadScene(std::string id, const ojson& j) {
  HueScene s;
  s.id = std::move(id);
  s.name = textField(j, "name");
  s.type = textField(j, "type");
  s.group = textField(j, "group");
  return s;
}

HueRule ReadRule(int id, const ojson& j) { return HueRule{id, textField(j, "name")}; }

HueBridgeError ReadBridgeError(const ojson& j) {
  HueBridgeError e;
  // Unlike the other whole numbers here, the type may be negative, so the range is that of int.
  e.type = static_cast<int>(lenientInt(member(j, "type"), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
  e.address = textField(j, "address");
  e.description = textField(j, "description");
  return e;
}

// Goes by the values alone and ignores the `has` flags, so a brightness of 0 is left out even when
// `hasBri` is set. Keys go out in the order they are added here.
ojson StateBody(const HueLightState& s) {
  ojson body = ojson::object();
  body["on"] = s.on;
  if (s.bri != 0) body["bri"] = s.bri;
  if (s.hue != 0) body["hue"] = s.hue;
  if (s.sat != 0) body["sat"] = s.sat;
  // The coordinates travel as a pair: {0, 0.5} is sent whole.
  if (s.xy[0] != 0.0f || s.xy[1] != 0.0f) {
    body["xy"] = ojson::array({ShortestDouble(s.xy[0]), ShortestDouble(s.xy[1])});
  }
  if (s.ct != 0) body["ct"] = s.ct;
  if (!s.alert.empty()) body["alert"] = s.alert;
  if (!s.effect.empty()) body["effect"] = s.effect;
  if (s.transitiontime != 0) body["transitiontime"] = s.transitiontime;
  return body;
}

// Type 3, address "/lights/9" and description "not available" give: ERROR 3 [/lights/9]: "not
// available".
std::string FormatBridgeError(const HueBridgeError& e) {
  return "ERROR " + std::to_string(e.type) + " [" + e.address + "]: \"" + e.description + "\"";
}

}  // namespace hue
