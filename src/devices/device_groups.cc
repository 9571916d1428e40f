// Rooms and zones: their on/off ("state"/"any_on") and level (the last "action"/"bri") taken
// from polls and stream reads and reported once when they change, and their descriptions
// compared with what the hub was last told.
#include "src/devices/device_model.h"
#include "src/devices/device_rules.h"

namespace tarvel::router {

void DeviceModel::processGroup(hue::HueGroup& held, const hue::HueGroup& now,
                               DeviceUpdates& out) const {
  const std::string address = "g" + std::to_string(now.id) + "_0";
  if (now.state.any_on != held.state.any_on) {
    out.reports.push_back(
        {"out_lvl_switch", address,
         tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", now.state.any_on)});
  }
  if (now.action.bri != held.action.bri && !groupsSweeping.contains(now.id)) {
    out.reports.push_back(
        {"out_lvl_switch", address,
         tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch",
                             LevelFromBrightness(now.action.bri, dimmerMaxValue))});
  }
  held = now;
}

void DeviceModel::groupAccepted(int id, const PendingChange& change, DeviceUpdates& out) {
  // The lights' own records are left to the next read, which reports them as it finds them.
  const auto known = groupStates.find(id);
  if (known == groupStates.end()) return;
  hue::HueGroup& held = known->second.group;
  const LightChange& sent = change.change;
  const std::string address = "g" + std::to_string(id) + "_0";
  if (sent.on && *sent.on != held.state.any_on && !change.binary) {
    // Switched on by a level, colour or scene, or off by level 0.
    tesk::TeskMessage report =
        tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", *sent.on);
    // The uid of the command that made the change.
    if (change.level) report.CorrelationID = change.level->corid;
    if (change.scene && report.CorrelationID.empty()) report.CorrelationID = change.scene->corid;
    if (change.colour && report.CorrelationID.empty()) {
      report.CorrelationID = change.colour->corid;
    }
    out.reports.push_back({"out_lvl_switch", address, std::move(report)});
  }
  if (change.scene) {
    tesk::TeskMessage report =
        tesk::NewStringMessage("evt.scene.report", "scene_ctrl", change.scene->value);
    report.CorrelationID = change.scene->corid;
    out.reports.push_back({"scene_ctrl", address, std::move(report)});
    known->second.scene = change.scene->value;
  } else if (sent.effect) {
    known->second.scene = *sent.effect;  // "colorloop" or "none"
  }
  if (sent.on) {
    held.state.any_on = *sent.on;
    held.state.all_on = *sent.on;
    held.action.on = *sent.on;
  }
  if (sent.bri) held.action.bri = *sent.bri;
  // The last action, as the bridge keeps it: what a colour answer tells.
  const bool colour = sent.hue || sent.sat || sent.xy || sent.ct;
  if (sent.hue) held.action.hue = *sent.hue;
  if (sent.sat) held.action.sat = *sent.sat;
  if (sent.xy) {
    held.action.xy = *sent.xy;
    held.action.hasXy = true;
  }
  if (sent.ct) {
    held.action.ct = *sent.ct;
    held.action.hasCt = true;
  }
  if (colour) held.action.colormode = sent.ct ? "ct" : sent.xy ? "xy" : "hs";
}

void DeviceModel::groupStopped(const hue::HueGroup& group, const std::string& corid,
                               DeviceUpdates& out) {
  const auto known = groupStates.find(group.id);
  if (known == groupStates.end()) return;
  tesk::TeskMessage report = tesk::NewIntMessage(
      "evt.lvl.report", "out_lvl_switch", LevelFromBrightness(group.action.bri, dimmerMaxValue));
  report.CorrelationID = corid;
  out.reports.push_back(
      {"out_lvl_switch", "g" + std::to_string(group.id) + "_0", std::move(report)});
  hue::HueGroup& held = known->second.group;
  held.action.bri = group.action.bri;  // just reported
  processGroup(held, group, out);
}

DeviceUpdates DeviceModel::TakeGroups(const std::vector<hue::HueGroup>& groups,
                                      const std::vector<hue::HueScene>& scenes,
                                      Clock::time_point readAt) {
  DeviceUpdates out;
  groupsRead = true;
  std::set<int> withTemperature;
  for (const auto& [id, light] : lightsStates) {
    if (light.state.ct != 0) withTemperature.insert(id);
  }
  GroupThingChanges& changes = out.groupThings;
  std::set<int> listed;
  for (const hue::HueGroup& group : groups) {
    if (!model::IsRoomOrZone(group) || !listed.insert(group.id).second) continue;
    model::GroupThingInfo thing = model::DescribeGroup(group, scenes, withTemperature);
    addSmartScenes(thing);
    const auto known = groupStates.find(group.id);
    if (known == groupStates.end()) {
      // A room new to us is described to the hub; its state is only taken over.
      if (groupsTakenOver) changes.included.push_back(thing);
      groupStates.emplace(group.id, HeldGroup{group, std::move(thing)});
      continue;
    }
    if (known->second.thing != thing) {
      changes.included.push_back(thing);
      known->second.thing = std::move(thing);
    }
    if (!olderThanHeld(groupHeldAt, group.id, readAt)) {
      processGroup(known->second.group, group, out);
    }
  }
  for (auto it = groupStates.begin(); it != groupStates.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // Gone from the bridge, or no longer a room or zone.
    changes.excluded.push_back(it->first);
    groupHeldAt.erase(it->first);
    it = groupStates.erase(it);
  }
  groupsTakenOver = true;
  return out;
}

DeviceUpdates DeviceModel::TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt) {
  DeviceUpdates out;
  const auto known = groupStates.find(group.id);
  // A group the polls have not described (or that is no room or zone) waits for them.
  if (known == groupStates.end() || !model::IsRoomOrZone(group)) return out;
  if (olderThanHeld(groupHeldAt, group.id, readAt)) return out;
  changedOutsidePolls = true;
  groupHeldAt[group.id] = readAt;
  processGroup(known->second.group, group, out);
  return out;
}

std::optional<std::string> DeviceModel::GroupSceneId(int group, std::string_view name) const {
  const auto known = groupStates.find(group);
  if (known == groupStates.end()) return std::nullopt;
  return model::SceneIdByName(known->second.thing, name);
}

}  // namespace tarvel::router
