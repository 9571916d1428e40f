// Light commands: on/off, level and hold-to-dim ("out_lvl_switch"), colour ("color_ctrl") and
// effects and alerts ("scene_ctrl"), for a light or for all of a room's or zone's lights at
// once (a room's "scene_ctrl" recalls its scenes), handed to the device states, which send
// them. Runs on the routing task.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/commands/from_tesk.h"
#include "src/devices/v2_changes.h"
#include "src/things/v2_scene_choices.h"

namespace tarvel::router {
namespace {

// The JSON kind of a value as it arrived, for the log.
std::string kindOf(const std::string& valueText) {
  if (valueText.empty()) return "none";
  switch (valueText.front()) {
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    case '{':
      return "object";
    case '[':
      return "array";
    default:
      return "number";  // the bus reader takes nothing else for a value
  }
}

// The type a command's value came as: its "val_t" when that is none of `forms`, else what
// "val" itself is ("string" for a bool command whose val is "yes").
std::string arrivedAs(const tesk::TeskMessage& req, std::initializer_list<std::string_view> forms) {
  if (std::find(forms.begin(), forms.end(), req.ValueType) == forms.end()) {
    return req.ValueType.empty() ? "none" : req.ValueType;
  }
  return kindOf(req.ValueText);
}

void ignoreWrongType(const tesk::TeskMessage& req, const std::string& topic,
                     std::initializer_list<std::string_view> forms, const char* wanted) {
  spdlog::warn("Ignored {} on {}: a value of type {} is not {}", req.Type, topic,
               arrivedAs(req, forms), wanted);
}

}  // namespace

// The values are judged as they arrived: the bus reader holds false for a "bool" whose val is
// "yes", and 0 for an "int" whose val is missing or has a fraction.
std::optional<bool> SwitchOfCommand(const tesk::TeskMessage& req) {
  if (req.ValueType != "bool") return std::nullopt;
  if (req.ValueText == "true") return true;
  if (req.ValueText == "false") return false;
  return std::nullopt;
}

std::optional<int64_t> LevelOfCommand(const tesk::TeskMessage& req) {
  if (req.ValueType != "int" && req.ValueType != "float") return std::nullopt;
  const std::string& text = req.ValueText;
  if (kindOf(text) != "number" || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return std::nullopt;
  }
  if (const auto whole = ParseDecimal<int64_t>(text)) return *whole;
  // A number too large for a double (1e400) comes back as infinity: the clamp holds it.
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(number)) return std::nullopt;
  // Far beyond any scale, so the level clamp decides what is left.
  constexpr double kFar = 1e12;
  return std::llround(std::clamp(number, -kFar, kFar));
}

namespace {

// The colour components as they arrived: a member that is not a number is named in the error.
tesk::Result<tesk::IntMap> colourValue(const tesk::TeskMessage& req) {
  const auto value = nlohmann::json::parse(req.ValueText, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return tesk::Fail("a value of type " + kindOf(req.ValueText));
  tesk::IntMap components;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_number()) {
      return tesk::Fail("component \"" + key + "\" of type " + kindOf(member.dump()));
    }
    if (member.is_number_unsigned()) {
      constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      components[key] = static_cast<int64_t>(std::min(member.get<uint64_t>(), kLargest));
    } else if (member.is_number_integer()) {
      components[key] = member.get<int64_t>();
    } else {
      // Far beyond any component's range, so the hold decides what is left.
      constexpr double kFar = 1e12;
      const double number = member.get<double>();
      components[key] = std::isnan(number) ? 0 : std::llround(std::clamp(number, -kFar, kFar));
    }
  }
  return components;
}

}  // namespace

int64_t ClampedLevel(int64_t level, int dimmerMaxValue) {
  return std::clamp<int64_t>(level, 0, dimmerMaxValue == 100 ? 100 : kMaxBrightness);
}

uint8_t BrightnessFromLevel(int64_t level, int dimmerMaxValue) {
  level = ClampedLevel(level, dimmerMaxValue);
  if (dimmerMaxValue != 100) return static_cast<uint8_t>(level);
  // 100 x 2.55 is just below 255 in binary floating point, so 100 gives 254.
  return static_cast<uint8_t>(static_cast<double>(level) * 2.55);
}

tesk::IntMap HeldColourComponents(const tesk::IntMap& components) {
  tesk::IntMap held;
  for (const auto& [key, value] : components) {
    if (key == "red" || key == "green" || key == "blue" || key == "sat") {
      held[key] = std::clamp<int64_t>(value, 0, 255);
    } else if (key == "hue") {
      held[key] = std::clamp<int64_t>(value, 0, kMaxHue);
    } else if (key == "temp") {
      held[key] = value;  // held in the light's own range once it is known
    }
  }
  return held;
}

uint16_t TransitionTimeFromProps(const std::optional<tesk::Props>& props) {
  if (!props) return 0;
  auto it = props->find("duration");
  if (it == props->end()) return 0;
  // The bridge counts in its own unit (100 ms); the hub's number is passed on as it is.
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  // Negative, fractional or not a number: no fade at all rather than a guessed one.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Longer than the bridge can count (65535, about 109 minutes) is held there; so are digits
  // too many for any integer.
  const auto value = ParseDecimal<int64_t>(text, DecimalSign::kNone);
  if (!value || *value > kMaxTransitionTime) return kMaxTransitionTime;
  return static_cast<uint16_t>(*value);
}

void FromTeskRouter::handleLightSwitch(const tesk::TeskMessage& req, const std::string& topic,
                                       const std::string& serviceAddress,
                                       std::optional<ChangeTarget> target) {
  if (!target) return;
  if (!pairedBridge()) return;
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.switchService = req.Service;
  command.corid = req.UID;
  command.type = req.Type;
  if (const uint16_t transition = TransitionTimeFromProps(req.Properties); transition != 0) {
    command.change.transitiontime = transition;
  }

  if (req.Type == "cmd.binary.set") {
    const std::optional<bool> on = SwitchOfCommand(req);
    if (!on) return ignoreWrongType(req, topic, {"bool"}, "a bool");
    command.change.on = *on;
    command.report = LightCommand::Report::kBinary;
  } else if (req.Type == "cmd.lvl.set") {
    const std::optional<int64_t> asked = LevelOfCommand(req);
    if (!asked) return ignoreWrongType(req, topic, {"int", "float"}, "a number");
    const int dimmerMax = configs.DimmerMaxValue();
    const int64_t level = ClampedLevel(*asked, dimmerMax);
    // Level 0 is off: a brightness of 0 would leave the light on at its current level.
    command.change.on = level != 0;
    if (const uint8_t bri = BrightnessFromLevel(level, dimmerMax); bri != 0 && level != 0) {
      command.change.bri = bri;
    }
    command.report = LightCommand::Report::kLevel;
    command.level = level;
  } else if (req.Type == "cmd.lvl.start") {
    // A sweep towards one end of the range; the bridge moves the brightness by itself.
    const auto direction = req.GetStringValue();
    if (!direction || (*direction != "up" && *direction != "down")) {
      spdlog::debug("Ignored cmd.lvl.start on {}: the direction is neither up nor down", topic);
      return;
    }
    const bool up = *direction == "up";
    if (up) command.change.on = true;
    command.change.briInc = static_cast<int>(up ? kMaxBrightness : -kMaxBrightness);
    command.change.transitiontime = kSweepTransition;
    command.sweep = LightCommand::Sweep::kStart;
  } else if (req.Type == "cmd.lvl.stop") {
    // A step of nothing ends the sweep where it is.
    command.change.briInc = 0;
    command.change.transitiontime.reset();
    command.sweep = LightCommand::Sweep::kStop;
  } else {
    return;
  }
  // A refused change is not reported: the light stays as the bridge has it.
  stateMonitor.Devices().Want(*target, std::move(command));
}

void FromTeskRouter::handleColor(const tesk::TeskMessage& req, const std::string& topic,
                                 const std::string& serviceAddress,
                                 std::optional<ChangeTarget> target) {
  if (!target) return;
  spdlog::debug("Sending color cmd");
  if (!req.GetIntMapValue()) return;
  const tesk::Result<tesk::IntMap> arrived = colourValue(req);
  if (!arrived) {
    spdlog::warn("Ignored {} on {}: {} is not a number", req.Type, topic, arrived.error().text);
    return;
  }
  if (!pairedBridge()) return;
  const tesk::IntMap c = HeldColourComponents(*arrived);
  auto has = [&c](const char* key) { return c.contains(key); };
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.corid = req.UID;
  command.type = req.Type;
  command.mustExist = true;
  command.change.on = true;
  command.report = LightCommand::Report::kColour;
  // What the light is sent is worked out from these once its record is known.
  if (has("hue") && has("sat")) {
    command.colour = {{"hue", c.at("hue")}, {"sat", c.at("sat")}};
  } else if (has("red") && has("green") && has("blue")) {
    command.colour = {{"red", c.at("red")}, {"green", c.at("green")}, {"blue", c.at("blue")}};
  } else if (has("temp")) {
    command.kelvin = c.at("temp");  // Kelvin
  } else {
    return;
  }
  stateMonitor.Devices().Want(*target, std::move(command));
}

void FromTeskRouter::handleScene(const tesk::TeskMessage& req, const std::string& serviceAddress,
                                 std::optional<int> light) {
  const int id = light.value_or(0);
  auto scene = req.GetStringValue();
  if (!scene) return;
  if (!pairedBridge()) return;
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.corid = req.UID;
  command.type = req.Type;
  command.mustExist = true;
  command.change.on = true;
  // Bridge refusals are not reported: the light keeps its current effect. Which effect the
  // name means is worked out on the bridge task, from the light's last read.
  command.sceneName = *scene;
  stateMonitor.Devices().Want(id, std::move(command));
}

void FromTeskRouter::handleGroupScene(const tesk::TeskMessage& req,
                                      const std::string& serviceAddress, int group) {
  auto scene = req.GetStringValue();
  if (!scene) return;
  if (!pairedBridge()) return;
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.corid = req.UID;
  command.type = req.Type;
  if (*scene == "none") {
    command.change.effect = "none";
  } else if (*scene == "colorloop") {
    command.change.on = true;
    command.change.effect = "colorloop";
  } else {
    // Looked up on the bridge task, in the room's last read.
    command.sceneName = *scene;
  }
  stateMonitor.Devices().Want(ChangeTarget::Group(group), std::move(command));
}

}  // namespace tarvel::router
