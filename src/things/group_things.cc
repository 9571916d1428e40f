#include "src/things/group_things.h"

#include <algorithm>
#include <map>

#include "hue/answers.h"

namespace tarvel::model {

bool IsRoomOrZone(const hue::HueGroup& group) {
  return group.type == "Room" || group.type == "Zone";
}

std::vector<SceneChoice> GroupSceneChoices(int groupId, const std::vector<hue::HueScene>& scenes) {
  std::vector<const hue::HueScene*> ours;
  for (const hue::HueScene& scene : scenes) {
    // A scene of a group that is gone names a group no room has, and is never offered.
    if (scene.type == "GroupScene" && hue::ParseDecimalId(scene.group) == groupId) {
      ours.push_back(&scene);
    }
  }
  std::sort(ours.begin(), ours.end(),
            [](const hue::HueScene* a, const hue::HueScene* b) { return a->id < b->id; });

  std::set<std::string, std::less<>> taken(std::begin(kGroupEffectScenes),
                                           std::end(kGroupEffectScenes));
  std::vector<SceneChoice> choices(ours.size());
  std::vector<size_t> repeated;
  // First every name as it stands, where free; then the repeats take numbers, so that a
  // scene really named "Relax (2)" keeps its name.
  for (size_t i = 0; i < ours.size(); ++i) {
    choices[i].id = ours[i]->id;
    if (taken.insert(ours[i]->name).second) {
      choices[i].name = ours[i]->name;
    } else {
      repeated.push_back(i);
    }
  }
  // Each name remembers the number its next repeat tries first, so k scenes of one name take
  // k tries between them, not k * k / 2; a number is only passed over for a name that is taken.
  std::map<std::string_view, int> nextNumber;
  for (size_t i : repeated) {
    int& n = nextNumber.try_emplace(ours[i]->name, 2).first->second;
    for (;; ++n) {
      std::string candidate = ours[i]->name + " (" + std::to_string(n) + ")";
      if (taken.insert(candidate).second) {
        choices[i].name = std::move(candidate);
        ++n;
        break;
      }
    }
  }
  return choices;
}

std::set<int> LightsWithColorTemperature(const std::vector<hue::HueLight>& lights) {
  std::set<int> ids;
  // Colour temperatures run from 153 to 500 mired; lights without one show no "ct" (read as 0).
  for (const hue::HueLight& light : lights) {
    if (light.state.ct != 0) ids.insert(light.id);
  }
  return ids;
}

GroupThingInfo DescribeGroup(const hue::HueGroup& group, const std::vector<hue::HueScene>& scenes,
                             const std::set<int>& lightsWithColorTemperature) {
  GroupThingInfo info;
  info.id = group.id;
  info.name = group.name;
  info.type = group.type;
  info.hasColorTemperature = std::any_of(group.lights.begin(), group.lights.end(), [&](int light) {
    return lightsWithColorTemperature.contains(light);
  });
  info.scenes = GroupSceneChoices(group.id, scenes);
  return info;
}

std::vector<GroupThingInfo> DescribeRoomsAndZones(const std::vector<hue::HueGroup>& groups,
                                                  const std::vector<hue::HueScene>& scenes,
                                                  const std::vector<hue::HueLight>& lights) {
  const std::set<int> withTemperature = LightsWithColorTemperature(lights);
  std::vector<GroupThingInfo> things;
  for (const hue::HueGroup& group : groups) {
    if (IsRoomOrZone(group)) things.push_back(DescribeGroup(group, scenes, withTemperature));
  }
  return things;
}

std::optional<std::string> SceneIdByName(const GroupThingInfo& group, std::string_view name) {
  for (const SceneChoice& scene : group.scenes) {
    if (scene.name == name) return scene.id;
  }
  return std::nullopt;
}

}  // namespace tarvel::model
