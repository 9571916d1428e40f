// Rooms and zones: their on/off ("state"/"any_on") and level (the last "action"/"bri") taken
// from polls and stream reads and reported once when they change, and their descriptions
// compared with what the hub was last told.
#include <spdlog/spdlog.h>

#include "src/devices/device_rules.h"
#include "src/devices/device_states.h"

namespace tarvel::router {

void DeviceStates::SetGroupThingsHandler(GroupThingsFn handler) {
  std::scoped_lock lock(statesMu);
  groupThingsHandler = std::move(handler);
}

void DeviceStates::processGroup(hue::HueGroup& held, const hue::HueGroup& now) {
  const std::string address = "g" + std::to_string(now.id) + "_0";
  if (now.state.any_on != held.state.any_on) {
    publish("out_lvl_switch", address,
            tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", now.state.any_on));
  }
  if (now.action.bri != held.action.bri) {
    publish("out_lvl_switch", address,
            tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch",
                                LevelFromBrightness(now.action.bri, dimmerMaxValue.load())));
  }
  held = now;
}

void DeviceStates::TakeGroups(const std::vector<hue::HueGroup>& groups,
                              const std::vector<hue::HueScene>& scenes, Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  groupsRead = true;
  std::set<int> withTemperature;
  for (const auto& [id, light] : lightsStates) {
    if (light.state.ct != 0) withTemperature.insert(id);
  }
  GroupThingChanges changes;
  std::set<int> listed;
  for (const hue::HueGroup& group : groups) {
    if (!model::IsRoomOrZone(group) || !listed.insert(group.id).second) continue;
    model::GroupThingInfo thing = model::DescribeGroup(group, scenes, withTemperature);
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
    if (!olderThanHeld(groupHeldAt, group.id, readAt)) processGroup(known->second.group, group);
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
  if (!changes.empty() && groupThingsHandler) groupThingsHandler(changes);
}

void DeviceStates::TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  const auto known = groupStates.find(group.id);
  // A group the polls have not described (or that is no room or zone) waits for them.
  if (known == groupStates.end() || !model::IsRoomOrZone(group)) return;
  if (olderThanHeld(groupHeldAt, group.id, readAt)) return;
  changedOutsidePolls.store(true);
  groupHeldAt[group.id] = readAt;
  processGroup(known->second.group, group);
}

bool DeviceStates::IsKnownRoomOrZone(int group) const {
  std::scoped_lock lock(statesMu);
  return groupStates.contains(group);
}

std::optional<std::string> DeviceStates::GroupSceneId(int group, std::string_view name) const {
  std::scoped_lock lock(statesMu);
  const auto known = groupStates.find(group);
  if (known == groupStates.end()) return std::nullopt;
  return model::SceneIdByName(known->second.thing, name);
}

void DeviceStates::readUnknownGroups(const hue::HueBridge& handle) {
  {
    std::scoped_lock lock(statesMu);
    if (groupsRead) return;
  }
  const auto readAt = Clock::now();
  auto groups = client.GetGroups(handle);
  if (!groups) {
    spdlog::debug("Can't read the groups: {}", groups.error().text);
    return;
  }
  auto scenes = client.GetScenes(handle);
  if (!scenes) {
    spdlog::debug("Can't read the scenes: {}", scenes.error().text);
    return;
  }
  changedOutsidePolls.store(true);
  TakeGroups(*groups, *scenes, readAt);
}

}  // namespace tarvel::router
