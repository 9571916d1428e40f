// What the bridge's v2 resources add to the things the hub is offered: contact sensors with
// their numbers, the lights' effects and the rooms' smart scenes. Plain values; any thread.
#pragma once

#include <map>
#include <vector>

#include "hue/v2_view.h"

namespace tarvel::model {

// A contact sensor as the hub knows it: its number and what it was described from.
struct ContactThingInfo {
  int number = 0;
  hue::ContactSensorInfo contact{};
  bool operator==(const ContactThingInfo&) const = default;
};

// What the v2 resources add to the things: the contact sensors, by number, and the lights'
// effects and rooms' smart scenes by v1 number.
struct V2Things {
  std::vector<ContactThingInfo> contacts;
  std::map<int, hue::LightEffects> lightEffects;
  std::map<int, std::vector<hue::SmartSceneRef>> smartScenes;
};

}  // namespace tarvel::model
