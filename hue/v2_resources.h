// Readers of the bridge's v2 resources (GET /clip/v2/resource/<type>) that the v1 API does not
// show: devices and their contact, battery and tamper services, the effects of current bulbs,
// rooms and zones by their v1 number, and smart scenes. Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hue {

// A "device": one physical product and the v2 ids of the services it offers.
struct V2Device {
  std::string id;
  std::string idV1;          // "/sensors/N", "/lights/N" or empty: the v1 record, if there is one
  std::string name;          // "metadata.name", as the user named it
  std::string modelId;       // "product_data.model_id", e.g. "SOC001"
  std::string manufacturer;  // "product_data.manufacturer_name"
  std::string productName;   // "product_data.product_name"
  std::string swVersion;     // "product_data.software_version"
  // The "services" "rid" of these types; empty when the device has none.
  std::string contactId;
  std::string powerId;
  std::string tamperId;
  bool operator==(const V2Device&) const = default;
};

// A "contact": "contact_report.state" "contact" (closed) or "no_contact" (open).
struct V2Contact {
  std::string id;
  std::string owner;         // "owner.rid": the device
  std::optional<bool> open;  // nothing when the state is missing or unknown
  bool operator==(const V2Contact&) const = default;
};

// A "device_power": "power_state.battery_level", a percentage.
struct V2Power {
  std::string id;
  std::string owner;
  std::string idV1;
  std::optional<int> batteryLevel;
  bool operator==(const V2Power&) const = default;
};

// A "tamper": of its "tamper_reports" the one with the newest "changed" holds.
struct V2Tamper {
  std::string id;
  std::string owner;
  std::optional<bool> tampered;
  std::string source;  // "battery_door", ... of the newest report
  bool operator==(const V2Tamper&) const = default;
};

// A "light" with its effects. Newer firmware lists them in "effects_v2.action.effect_values"
// and the running one in "effects_v2.status.effect"; older firmware only "effects".
struct V2Light {
  std::string id;
  int lightV1 = 0;                   // N of "id_v1" "/lights/N"; 0 without one
  std::vector<std::string> effects;  // in the bridge's order, "no_effect" included
  bool effectsV2 = false;            // the effects came from "effects_v2"
  std::string running;               // the effect running, "no_effect" or empty when unknown
  bool operator==(const V2Light&) const = default;
};

// A "room" or "zone" with its v1 group number.
struct V2Group {
  std::string id;
  std::string type;  // "room" or "zone"
  int groupV1 = 0;   // N of "id_v1" "/groups/N"; 0 without one
  bool operator==(const V2Group&) const = default;
};

// A "smart_scene": a scene that follows the time of day, recalled on its room or zone.
struct V2SmartScene {
  std::string id;
  std::string name;       // "metadata.name"
  std::string groupId;    // "group.rid"
  std::string groupType;  // "group.rtype": "room" or "zone"
  bool active = false;    // "state" "active"
  bool operator==(const V2SmartScene&) const = default;
};

// Every record an answer held, by type, in the answer's order.
struct V2Resources {
  std::vector<V2Device> devices;
  std::vector<V2Contact> contacts;
  std::vector<V2Power> powers;
  std::vector<V2Tamper> tampers;
  std::vector<V2Light> lights;
  std::vector<V2Group> groups;
  std::vector<V2SmartScene> smartScenes;
  // One short text per entry or field left out (unknown type, no "id", a value of the wrong
  // kind), for the debug log.
  std::vector<std::string> skipped;
};

// The answer of GET /clip/v2/resource/<type> (or of /clip/v2/resource: every type at once):
// {"errors": [...], "data": [resource, ...]}. Each resource is read by its own "type", so the
// answer of any type can be read. Fails on text that is not such an object, and on an answer
// with errors but no data, with the first error's description; never throws. Entries without
// an "id", of types not listed above, and fields that are missing, null or of the wrong kind
// are skipped (the record keeps its zero value) and noted in `skipped`.
[[nodiscard]] Result<V2Resources> ReadV2Resources(std::string_view body);

// The records of a "data" list as ReadV2Resources reads them (also the changed resources of
// an event, which carry only what changed).
V2Resources ReadV2ResourceList(const nlohmann::json& data);

// Appends the records of `more` to `into`.
void MergeV2Resources(V2Resources& into, V2Resources more);

// The types the service reads, each with one GET /clip/v2/resource/<type>.
inline constexpr const char* kV2ResourceTypes[] = {
    "device", "contact", "device_power", "tamper", "light", "room", "zone", "smart_scene"};

}  // namespace hue
