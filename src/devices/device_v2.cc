// The devices only the bridge's v2 API shows: contact sensors (their state, battery and
// tamper reports, appearing and going), the lights' effects and the rooms' smart scenes, as
// read from the v2 resources and the event stream.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "src/devices/device_model.h"
#include "src/things/v2_scene_choices.h"

namespace tarvel::router {
namespace {

// What a contact sensor's description is built from; its states are not part of it.
bool sameDescription(const hue::ContactSensorInfo& a, const hue::ContactSensorInfo& b) {
  // State, battery and tamper are left out because TakeV2View handles those on their own; a
  // difference found here makes it announce the sensor as included again.
  return a.deviceId == b.deviceId && a.name == b.name && a.modelId == b.modelId &&
         a.manufacturer == b.manufacturer && a.swVersion == b.swVersion;
}

bool sameEffects(const hue::LightEffects& a, const hue::LightEffects& b) {
  // The running effect is not compared, so an effect starting or ending is no change of what the
  // light offers.
  return a.lightId == b.lightId && a.effects == b.effects && a.effectsV2 == b.effectsV2;
}

}  // namespace

// The order matters: sensors in the view are added or refreshed, held ones missing from it are
// dropped, light effects are compared with the old v2View, and only then does the new view replace
// it. Until v2TakenOver is set, new sensors and effects get no change entry, though the sensors'
// first states and battery levels are still reported.
DeviceUpdates DeviceModel::TakeV2View(hue::V2View view, const std::map<std::string, int>& numbers) {
  DeviceUpdates out;
  V2ThingChanges& changes = out.v2Things;
  std::set<std::string> listed;
  for (const hue::ContactSensorInfo& contact : view.contacts) {
    // A device listed twice is taken once: the first entry wins.
    if (!listed.insert(contact.deviceId).second) continue;
    auto known = contactStates.find(contact.deviceId);
    bool wasTampered = false;
    if (known == contactStates.end()) {
      const auto number = numbers.find(contact.deviceId);
      if (number == numbers.end()) continue;  // not numbered: the caller numbers every one
      // The reported state and battery start empty, so the values a first read brings differ from
      // them and are reported below.
      known =
          contactStates.emplace(contact.deviceId, HeldContact{{number->second, contact}, {}, {}})
              .first;
      if (v2TakenOver) changes.included.push_back(known->second.thing);
    } else {
      // Read before the assignment below overwrites it, so the warning comes when tampering begins
      // and not at every read while it lasts.
      wasTampered = known->second.thing.contact.tampered.value_or(false);
      const bool described = sameDescription(known->second.thing.contact, contact);
      // Assigned even when the description matches, since the state, battery and service ids may
      // be new and later events look sensors up by those ids.
      known->second.thing.contact = contact;
      if (!described) changes.included.push_back(known->second.thing);
    }
    HeldContact& held = known->second;
    // Compared with what was last reported, not with the last read: a state already reported by an
    // event stays quiet here, and a read without a state leaves reportedOpen alone.
    if (contact.open && contact.open != held.reportedOpen) {
      out.reports.push_back(ContactReport(held.thing.number, *contact.open));
      held.reportedOpen = contact.open;
    }
    if (contact.battery && contact.battery != held.reportedBattery) {
      out.reports.push_back(ContactBatteryReport(held.thing.number, *contact.battery));
      held.reportedBattery = contact.battery;
    }
    if (contact.tampered.value_or(false) && !wasTampered) {
      spdlog::warn("Contact sensor c{} ({}) reports tampering", held.thing.number, contact.name);
    }
  }
  for (auto it = contactStates.begin(); it != contactStates.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    changes.excluded.push_back(it->second.thing.number);
    it = contactStates.erase(it);
  }

  if (v2TakenOver) {
    // v2View still holds the previous read here. A light whose effects go from two to three gets
    // an entry with all three, if lightsStates has a record of it.
    for (const auto& [light, effects] : view.lightEffects) {
      const auto before = v2View.lightEffects.find(light);
      if (before != v2View.lightEffects.end() && sameEffects(before->second, effects)) continue;
      if (const auto record = lightsStates.find(light); record != lightsStates.end()) {
        changes.lightsChanged.emplace_back(record->second, effects);
      }
    }
    for (const auto& [light, effects] : v2View.lightEffects) {
      if (view.lightEffects.contains(light)) continue;
      if (const auto record = lightsStates.find(light); record != lightsStates.end()) {
        changes.lightsChanged.emplace_back(record->second, hue::LightEffects{});
      }
    }
  }
  const bool firstRead = !v2TakenOver;
  v2View = std::move(view);
  v2TakenOver = true;
  if (firstRead) {
    // The rooms taken over before the first read gain their smart scenes silently too; later
    // changes of a room's smart scenes are found by the next read of the groups.
    for (auto& [id, held] : groupStates) {
      // Smart scenes already there go first, so that adding them from the new v2View cannot double
      // one.
      std::erase_if(held.thing.scenes, [](const model::SceneChoice& scene) {
        return model::SmartSceneIdOf(scene.id).has_value();
      });
      addSmartScenes(held.thing);
    }
  }
  return out;
}

DeviceUpdates DeviceModel::TakeV2Events(const hue::V2DeviceEvents& events) {
  DeviceUpdates out;
  // Events name a sensor's service while contactStates is keyed by device id, so each event
  // searches the held sensors for the id in the given field.
  auto byService = [this](std::string hue::ContactSensorInfo::*service, const std::string& id) {
    return std::find_if(contactStates.begin(), contactStates.end(), [&](const auto& entry) {
      return entry.second.thing.contact.*service == id;
    });
  };
  for (const auto& [contactId, open] : events.contacts) {
    const auto held = byService(&hue::ContactSensorInfo::contactId, contactId);
    if (held == contactStates.end()) continue;  // a new sensor: its read follows the "add"
    // Both are set: V2Now shows the new state, and the next read with the same state adds no
    // second report. The event itself is reported even if the state was the same.
    held->second.thing.contact.open = open;
    held->second.reportedOpen = open;
    out.reports.push_back(ContactReport(held->second.thing.number, open));
  }
  for (const auto& [tamperId, tampered] : events.tampers) {
    const auto held = byService(&hue::ContactSensorInfo::tamperId, tamperId);
    if (held == contactStates.end()) continue;
    const bool was = held->second.thing.contact.tampered.value_or(false);
    held->second.thing.contact.tampered = tampered;
    if (tampered && !was) {
      spdlog::warn("Contact sensor c{} ({}) reports tampering", held->second.thing.number,
                   held->second.thing.contact.name);
    }
  }
  for (const auto& [powerId, level] : events.batteries) {
    const auto held = byService(&hue::ContactSensorInfo::powerId, powerId);
    if (held == contactStates.end()) continue;
    held->second.thing.contact.battery = level;
    if (held->second.reportedBattery != level) {
      out.reports.push_back(ContactBatteryReport(held->second.thing.number, level));
      held->second.reportedBattery = level;
    }
  }
  for (const auto& [lightId, running] : events.effects) {
    // The key is the light's number but the event carries its v2 id, so the values are searched.
    // No report is made; V2Now and LightEffectsOf show the running effect when asked.
    for (auto& [light, effects] : v2View.lightEffects) {
      if (effects.lightId == lightId) effects.running = running;
    }
  }
  return out;
}

model::V2Things DeviceModel::V2Now() const {
  model::V2Things things;
  for (const auto& [device, held] : contactStates) things.contacts.push_back(held.thing);
  std::sort(things.contacts.begin(), things.contacts.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  things.lightEffects = v2View.lightEffects;
  things.smartScenes = v2View.smartScenes;
  return things;
}

std::optional<hue::LightEffects> DeviceModel::LightEffectsOf(int light) const {
  const auto effects = v2View.lightEffects.find(light);
  if (effects == v2View.lightEffects.end()) return std::nullopt;
  return effects->second;
}

void DeviceModel::addSmartScenes(model::GroupThingInfo& thing) const {
  const auto smart = v2View.smartScenes.find(thing.id);
  if (smart != v2View.smartScenes.end()) model::AddSmartScenes(thing, smart->second);
}

}  // namespace tarvel::router
