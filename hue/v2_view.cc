/*
 * Joins the separate v2 records into the view the service uses, and boils an event message down to
 * the values that changed. BuildV2View follows ids from devices to their services and from smart
 * scenes to their groups, so the resources passed in must already hold all these types, merged
 * into one. ReadV2DeviceEvents filters the message first and then reads what is left with
 * ReadV2ResourceList, the same reader that full answers go through. Neither keeps state between
 * calls.
 */
#include "hue/v2_view.h"

#include <algorithm>

namespace hue {
namespace {

using json = nlohmann::json;

template <class T>
const T* byId(const std::vector<T>& records, const std::string& id) {
  // A device without some service has an empty id for it, which must match no record.
  if (id.empty()) return nullptr;
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const T& record) { return record.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// The resource of `type` owned by `device`, when the device's service list did not name one.
template <class T>
const T* byOwner(const std::vector<T>& records, const std::string& device) {
  // A record whose owner was missing has an empty `owner` and matches no device, as the reader
  // drops entries with an empty id.
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const T& record) { return record.owner == device; });
  return it == records.end() ? nullptr : &*it;
}

}  // namespace

V2View BuildV2View(const V2Resources& resources) {
  V2View view;
  for (const V2Device& device : resources.devices) {
    if (device.contactId.empty()) continue;
    // A contact sensor the v1 API lists (none so far) is described from its v1 record.
    if (device.idV1.starts_with("/sensors/")) continue;
    ContactSensorInfo info{.deviceId = device.id,
                           .name = device.name,
                           .modelId = device.modelId,
                           .manufacturer = device.manufacturer,
                           .swVersion = device.swVersion,
                           .contactId = device.contactId,
                           .powerId = device.powerId,
                           .tamperId = device.tamperId};
    if (const V2Contact* contact = byId(resources.contacts, device.contactId)) {
      info.open = contact->open;
    }
    const V2Power* power = byId(resources.powers, device.powerId);
    // The search by owner is only for devices that named no power service. If one was named but
    // its record is absent, the named id is kept and the battery stays unknown.
    if (power == nullptr && device.powerId.empty()) power = byOwner(resources.powers, device.id);
    if (power != nullptr) {
      info.powerId = power->id;
      info.battery = power->batteryLevel;
    }
    const V2Tamper* tamper = byId(resources.tampers, device.tamperId);
    if (tamper == nullptr && device.tamperId.empty()) {
      tamper = byOwner(resources.tampers, device.id);
    }
    if (tamper != nullptr) {
      info.tamperId = tamper->id;
      info.tampered = tamper->tampered;
    }
    view.contacts.push_back(std::move(info));
  }

  for (const V2Light& light : resources.lights) {
    if (light.lightV1 == 0) continue;
    LightEffects effects{
        .lightId = light.id, .effectsV2 = light.effectsV2, .running = light.running};
    for (const std::string& effect : light.effects) {
      if (effect == "no_effect") continue;
      // Drops repeats but keeps the order: "no_effect", "candle", "fire", "candle" becomes
      // "candle", "fire".
      if (std::find(effects.effects.begin(), effects.effects.end(), effect) ==
          effects.effects.end()) {
        effects.effects.push_back(effect);
      }
    }
    if (effects.effects.empty()) continue;
    // emplace does not overwrite, so if two v2 lights carry the same v1 number, the first one
    // listed holds.
    view.lightEffects.emplace(light.lightV1, std::move(effects));
  }

  for (const V2SmartScene& scene : resources.smartScenes) {
    const V2Group* group = byId(resources.groups, scene.groupId);
    // Checked before the map is indexed below, since indexing creates the entry; a room whose
    // scenes are all left out therefore gets no empty list.
    if (group == nullptr || group->groupV1 == 0 || scene.name.empty()) continue;
    view.smartScenes[group->groupV1].push_back({scene.id, scene.name});
  }
  for (auto& [group, scenes] : view.smartScenes) {
    std::sort(scenes.begin(), scenes.end(),
              [](const SmartSceneRef& a, const SmartSceneRef& b) { return a.id < b.id; });
  }
  return view;
}

V2DeviceEvents ReadV2DeviceEvents(std::string_view data) {
  V2DeviceEvents out;
  const json events = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (events.is_discarded() || !events.is_array()) {
    out.skipped.push_back("event data is not a JSON list");
    return out;
  }
  // Resources from all update events are gathered in stream order and read in one go, so when a
  // contact changes twice in a message its later state also comes later in the output.
  json changed = json::array();
  for (const json& event : events) {
    if (!event.is_object()) continue;
    const auto type = event.find("type");
    const auto resources = event.find("data");
    if (type == event.end() || !type->is_string() || resources == event.end() ||
        !resources->is_array()) {
      out.skipped.push_back("event without type or data");
      continue;
    }
    // The added or deleted resources are not read here; the flag tells the caller to fetch the
    // lists again.
    if (*type == "add" || *type == "delete") {
      out.resourcesChanged = true;
      continue;
    }
    if (*type != "update") continue;
    for (const json& resource : *resources) {
      if (!resource.is_object()) continue;
      if (resource.contains("metadata")) out.resourcesChanged = true;
      const auto kind = resource.find("type");
      if (kind == resource.end() || !kind->is_string()) continue;
      // Only resources carrying a part used here go on to the reader. Others would just fill
      // `skipped`: a contact update without "contact_report", for instance, would be noted as
      // missing its state.
      if ((*kind == "contact" && resource.contains("contact_report")) ||
          (*kind == "tamper" && resource.contains("tamper_reports")) ||
          (*kind == "device_power" && resource.contains("power_state")) ||
          (*kind == "light" && (resource.contains("effects_v2") || resource.contains("effects")))) {
        changed.push_back(resource);
      }
    }
  }
  if (changed.empty()) return out;
  V2Resources read = ReadV2ResourceList(changed);
  for (const V2Contact& contact : read.contacts) {
    // Tests whether the state is known, not whether the contact is open: a closed contact is
    // reported as false, an unknown state not at all. The tamper check below works the same way.
    if (contact.open) out.contacts.emplace_back(contact.id, *contact.open);
  }
  for (const V2Tamper& tamper : read.tampers) {
    if (tamper.tampered) out.tampers.emplace_back(tamper.id, *tamper.tampered);
  }
  for (const V2Power& power : read.powers) {
    if (power.batteryLevel) out.batteries.emplace_back(power.id, *power.batteryLevel);
  }
  for (const V2Light& light : read.lights) {
    // An update may list effects without saying which one runs; that is no change to report.
    // "no_effect" is passed on, as it tells that an effect has ended or none runs.
    if (!light.running.empty()) out.effects.emplace_back(light.id, light.running);
  }
  out.skipped.insert(out.skipped.end(), read.skipped.begin(), read.skipped.end());
  return out;
}

}  // namespace hue
