// Light commands: on/off and level ("out_lvl_switch"), colour ("color_ctrl") and effects and
// alerts ("scene_ctrl"), handed to the device states, which send them. Runs on the routing task.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/router/from_tesk.h"

namespace tarvel::router {

int64_t ClampedLevel(int64_t level, int dimmerMaxValue) {
  return std::clamp<int64_t>(level, 0, dimmerMaxValue == 100 ? 100 : kMaxBrightness);
}

uint8_t BrightnessFromLevel(int64_t level, int dimmerMaxValue) {
  level = ClampedLevel(level, dimmerMaxValue);
  if (dimmerMaxValue != 100) return static_cast<uint8_t>(level);
  // 100 x 2.55 is just below 255 in binary floating point, so 100 gives 254.
  return static_cast<uint8_t>(static_cast<double>(level) * 2.55);
}

uint16_t TransitionTimeFromProps(const std::optional<tesk::Props>& props) {
  if (!props) return 0;
  auto it = props->find("duration");
  if (it == props->end()) return 0;
  auto value = ParseDecimal<int64_t>(it->second, DecimalSign::kPlusOrMinus);
  // The bridge counts in its own unit (100 ms); the hub's number is passed on unchanged.
  return value ? static_cast<uint16_t>(*value) : 0;
}

void FromTeskRouter::handleLightSwitch(const tesk::TeskMessage& req,
                                       const std::string& serviceAddress,
                                       std::optional<int> light) {
  if (!light) return;
  if (!pairedBridge()) return;
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.corid = req.UID;
  if (const uint16_t transition = TransitionTimeFromProps(req.Properties); transition != 0) {
    command.change.transitiontime = transition;
  }

  if (req.Type == "cmd.binary.set") {
    command.change.on = req.GetBoolValue().value_or(false);
    command.report = LightCommand::Report::kBinary;
  } else if (req.Type == "cmd.lvl.set") {
    const int dimmerMax = configs.DimmerMaxValue();
    const int64_t level = ClampedLevel(req.GetIntValue().value_or(0), dimmerMax);
    command.change.on = true;
    // Brightness 0 is left out of the request: the light comes on at its current level.
    if (const uint8_t bri = BrightnessFromLevel(level, dimmerMax); bri != 0) {
      command.change.bri = bri;
    }
    command.report = LightCommand::Report::kLevel;
    command.level = level;
  } else {
    return;
  }
  // A refused change is not reported: the light stays as the bridge has it.
  stateMonitor.Devices().Want(*light, std::move(command));
}

void FromTeskRouter::handleColor(const tesk::TeskMessage& req, const std::string& serviceAddress,
                                 std::optional<int> light) {
  if (!light) return;
  spdlog::debug("Sending color cmd");
  auto components = req.GetIntMapValue();
  if (!components) return;
  if (!pairedBridge()) return;
  const auto& c = *components;
  auto has = [&c](const char* key) { return c.contains(key); };
  LightCommand command;
  command.serviceAddress = serviceAddress;
  command.corid = req.UID;
  command.mustExist = true;
  command.change.on = true;
  if (has("hue") && has("sat")) {
    // Out-of-range values are held at the nearest end rather than cut to their low bits.
    command.change.hue = static_cast<uint16_t>(std::clamp<int64_t>(c.at("hue"), 0, kMaxHue));
    command.change.sat = static_cast<uint8_t>(std::clamp<int64_t>(c.at("sat"), 0, kMaxSaturation));
  } else if (has("red") && has("green") && has("blue")) {
    command.change.xy = XyFromRgb(c.at("red"), c.at("green"), c.at("blue"));
  } else {
    return;
  }
  stateMonitor.Devices().Want(*light, std::move(command));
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
  command.mustExist = true;
  command.change.on = true;
  // Bridge refusals are not reported: the light keeps its current effect.
  if (*scene == "colorloop") {
    command.change.effect = "colorloop";
  } else if (*scene == "none") {
    command.change.effect = "none";
    command.change.alert = "none";
  } else {
    command.change.alert = *scene;
  }
  stateMonitor.Devices().Want(id, std::move(command));
}

}  // namespace tarvel::router
