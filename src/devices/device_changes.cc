// Commands and the changes the bridge took: a scene command made into its change, a colour
// made fit for the light it goes to, and, once the bridge took a change, the reports it owed
// and the held records brought in line with it.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/devices/colour.h"
#include "src/devices/device_model.h"
#include "src/devices/v2_changes.h"
#include "src/things/v2_scene_choices.h"

namespace tarvel::router {

bool DeviceModel::ResolveScene(const ChangeTarget& target, LightCommand& command) const {
  if (!command.sceneName) return true;
  const std::string scene = std::move(*command.sceneName);
  command.sceneName.reset();
  if (target.isGroup()) {
    auto id = GroupSceneId(target.id, scene);
    if (!id) {
      // Names come from the room's last inclusion report; the scene was removed since.
      spdlog::warn("Group {} has no scene named \"{}\"; nothing sent", target.id, scene);
      return false;
    }
    // A smart scene is recalled through the v2 API, at the same pace.
    if (auto smart = model::SmartSceneIdOf(*id)) {
      command.change.smartScene = std::move(*smart);
    } else {
      command.change.scene = std::move(*id);
    }
    command.report = LightCommand::Report::kScene;
    command.scene = scene;
    return true;
  }
  const std::optional<hue::LightEffects> effects = LightEffectsOf(target.id);
  const bool v2Effect = effects && std::find(effects->effects.begin(), effects->effects.end(),
                                             scene) != effects->effects.end();
  if (v2Effect) {
    // One of the light's own effects (candle, fire, ...), set through the v2 API and reported
    // once taken.
    command.change = LightChange{};
    command.change.v2Effect = scene;
    command.report = LightCommand::Report::kScene;
    command.scene = scene;
  } else if (scene == "colorloop") {
    command.change.effect = "colorloop";
  } else if (scene == "none") {
    command.change.effect = "none";
    command.change.alert = "none";
    // "none" ends a v2 effect too.
    if (effects && effects->running != kNoEffect) command.change.v2Effect = kNoEffect;
  } else {
    command.change.alert = scene;
  }
  return true;
}

void DeviceModel::ResolveColour(const ChangeTarget& target, PendingChange& change) const {
  if (!change.colour) return;
  const hue::HueLight* held = nullptr;
  if (!target.isGroup()) {
    const auto known = lightsStates.find(target.id);
    if (known != lightsStates.end()) held = &known->second;
  }
  PendingChange::OwedColour& colour = *change.colour;
  LightChange& sent = change.change;
  sent.hue.reset();
  sent.sat.reset();
  sent.xy.reset();
  sent.ct.reset();
  const std::optional<FittedColour> fitted =
      FitColour(colour.components, colour.kelvin, held ? ColourFormsOf(*held) : ColourForms{},
                held ? CtRangeOf(*held) : CtRange{});
  if (!fitted) {
    spdlog::warn("{} has neither colour nor colour temperature; the colour is not sent",
                 DescribeTarget(target));
    change.colour.reset();
    // The colour command's "on" goes with it unless something else of the change remains.
    if (!change.binary && !change.level && !sent.bri && !sent.briInc && !sent.effect &&
        !sent.alert && !sent.scene) {
      sent = LightChange{};
    }
    return;
  }
  sent.hue = fitted->hue;
  sent.sat = fitted->sat;
  sent.xy = fitted->xy;
  sent.ct = fitted->ct;
  colour.components = fitted->report;
}

DeviceUpdates DeviceModel::Accepted(const ChangeTarget& target, const PendingChange& change,
                                    Clock::time_point now) {
  DeviceUpdates out;
  if (change.binary) {
    tesk::TeskMessage report =
        tesk::NewBoolMessage("evt.binary.report", change.switchService, change.binary->value != 0);
    report.CorrelationID = change.binary->corid;
    out.reports.push_back({change.switchService, change.serviceAddress, std::move(report)});
  }
  if (change.level) {
    tesk::TeskMessage report =
        tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch", change.level->value);
    report.CorrelationID = change.level->corid;
    out.reports.push_back({"out_lvl_switch", change.serviceAddress, std::move(report)});
  }
  if (change.colour) {
    tesk::TeskMessage report = tesk::NewMessage("evt.color.report", "color_ctrl", "int_map",
                                                tesk::Value{change.colour->components});
    report.CorrelationID = change.colour->corid;
    out.reports.push_back({"color_ctrl", change.serviceAddress, std::move(report)});
  }
  // A room's scene is reported with what its group then holds (groupAccepted).
  if (change.scene && !target.isGroup()) {
    tesk::TeskMessage report =
        tesk::NewStringMessage("evt.scene.report", "scene_ctrl", change.scene->value);
    report.CorrelationID = change.scene->corid;
    out.reports.push_back({"scene_ctrl", change.serviceAddress, std::move(report)});
  }
  if (!target.isGroup() && change.change.v2Effect) {
    // It runs now.
    const auto effects = v2View.lightEffects.find(target.id);
    if (effects != v2View.lightEffects.end()) effects->second.running = *change.change.v2Effect;
  }
  // The bridge holds the change now: a poll or stream event that shows it reports nothing,
  // and an answer read before it is older than what is held.
  changedOutsidePolls = true;
  (target.isGroup() ? groupHeldAt : lightHeldAt)[target.id] = now;
  if (change.sweep == LightCommand::Sweep::kStart) {
    // The bridge moves the brightness from here on: polls report it as it goes.
    if (target.isGroup()) groupsSweeping.insert(target.id);
    return out;
  }
  if (change.sweep == LightCommand::Sweep::kStop) {
    if (target.isGroup()) groupsSweeping.erase(target.id);
    if (change.readAfter) processLight(*change.readAfter, now, out, &change.stopCorid);
    if (change.groupAfter) groupStopped(*change.groupAfter, change.stopCorid, out);
    return out;
  }
  if (target.isGroup()) {
    groupAccepted(target.id, change, out);
    return out;
  }
  const auto known = lightsStates.find(target.id);
  if (known == lightsStates.end()) return out;
  hue::HueLightState& held = known->second.state;
  const LightChange& sent = change.change;
  if (sent.on) held.on = *sent.on;
  if (sent.bri) held.bri = *sent.bri;
  // A bridge keeps "colormode" only for lights with colour; it is followed where it is kept.
  const bool modeKept = !held.colormode.empty();
  if (sent.hue) held.hue = *sent.hue;
  if (sent.sat) held.sat = *sent.sat;
  if ((sent.hue || sent.sat) && modeKept) held.colormode = "hs";
  if (sent.xy) held.xy = *sent.xy;
  if (sent.xy && modeKept) held.colormode = "xy";
  if (sent.ct) held.ct = *sent.ct;
  if (sent.ct && modeKept) held.colormode = "ct";
  if (sent.effect) held.effect = *sent.effect;
  if (sent.alert) held.alert = *sent.alert;
  return out;
}

}  // namespace tarvel::router
