// What the service takes from the v2 resources, joined up: contact sensors with their state,
// battery and tamper report; the effects of each v1 light; the smart scenes of each v1 room
// or zone. Also what one event-stream message says about them. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hue/v2_resources.h"

namespace hue {

// A device with a "contact" service and no v1 sensor: the v1 API does not show it.
struct ContactSensorInfo {
  std::string deviceId{};
  std::string name{};
  std::string modelId{};
  std::string manufacturer{};
  std::string swVersion{};
  std::string contactId{};
  std::string powerId{};   // empty without a battery service
  std::string tamperId{};  // empty without a tamper service
  std::optional<bool> open{};
  std::optional<int> battery{};
  std::optional<bool> tampered{};
  bool operator==(const ContactSensorInfo&) const = default;
};

// A v1 light's effects as its v2 resource lists them.
struct LightEffects {
  std::string lightId;                 // the v2 id: PUT /clip/v2/resource/light/<id>
  std::vector<std::string> effects{};  // the bridge's order, without "no_effect"
  bool effectsV2 = false;              // set through "effects_v2" (else "effects")
  std::string running{};               // "no_effect" or empty when none runs or unknown
  bool operator==(const LightEffects&) const = default;
};

struct SmartSceneRef {
  std::string id;
  std::string name;
  bool operator==(const SmartSceneRef&) const = default;
};

struct V2View {
  std::vector<ContactSensorInfo> contacts;   // in the order of the device answer
  std::map<int, LightEffects> lightEffects;  // by v1 light; lights without effects left out
  // By v1 room or zone, ordered by id so the offered names stay put whatever the bridge's order.
  std::map<int, std::vector<SmartSceneRef>> smartScenes;
  bool operator==(const V2View&) const = default;
};

V2View BuildV2View(const V2Resources& resources);

// What one `data:` of the event stream says about the v2-only devices.
struct V2DeviceEvents {
  std::vector<std::pair<std::string, bool>> contacts;        // contact id, open
  std::vector<std::pair<std::string, bool>> tampers;         // tamper id, tampered
  std::vector<std::pair<std::string, int>> batteries;        // device_power id, level
  std::vector<std::pair<std::string, std::string>> effects;  // light id, effect running
  // A resource was added or deleted, or its metadata (a name) changed: read them again.
  bool resourcesChanged = false;
  std::vector<std::string> skipped;  // for the debug log
};

V2DeviceEvents ReadV2DeviceEvents(std::string_view data);

}  // namespace hue
