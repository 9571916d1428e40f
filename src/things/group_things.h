// Rooms and zones as things of the hub: which of the bridge's groups become things, the names
// their scenes are offered under, and what a room's or zone's description depends on.
// Pure values and functions; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hue/records.h"

namespace tarvel::model {

// Rooms and zones only: the bridge's light groups of apps, entertainment areas and the
// groups it makes for multi-source luminaires are left to those who made them.
bool IsRoomOrZone(const hue::HueGroup& group);

// A scene the hub can recall on a room or zone: the name it is offered under and the
// bridge's id.
struct SceneChoice {
  std::string name{};
  std::string id;
  bool operator==(const SceneChoice&) const = default;
};

// The names a room's "scene_ctrl" offers besides its scenes' names.
inline constexpr const char* kGroupEffectScenes[] = {"none", "colorloop"};

// The "GroupScene"s of group `groupId`, ordered by scene id so the names stay the same
// whatever order the bridge lists them in. A name another scene of the group (or "none" or
// "colorloop") already has gets the first free " (2)", " (3)", ... in that order.
std::vector<SceneChoice> GroupSceneChoices(int groupId, const std::vector<hue::HueScene>& scenes);

// Everything a room's or zone's inclusion report is built from: when any of it changes the
// hub is told again.
struct GroupThingInfo {
  int id = 0;
  std::string name{};
  std::string type{};                // "Room" or "Zone"
  bool hasColorTemperature = false;  // one of its lights takes a colour temperature
  std::vector<SceneChoice> scenes{};
  bool operator==(const GroupThingInfo&) const = default;
};

// The lights of `lights` that take a colour temperature (they show a "ct").
std::set<int> LightsWithColorTemperature(const std::vector<hue::HueLight>& lights);

GroupThingInfo DescribeGroup(const hue::HueGroup& group, const std::vector<hue::HueScene>& scenes,
                             const std::set<int>& lightsWithColorTemperature);
// Every room and zone of `groups`, in the bridge's order.
std::vector<GroupThingInfo> DescribeRoomsAndZones(const std::vector<hue::HueGroup>& groups,
                                                  const std::vector<hue::HueScene>& scenes,
                                                  const std::vector<hue::HueLight>& lights);

// The id of the scene offered under `name`, if any.
std::optional<std::string> SceneIdByName(const GroupThingInfo& group, std::string_view name);

}  // namespace tarvel::model
