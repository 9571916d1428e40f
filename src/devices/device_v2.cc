// The devices only the bridge's v2 API shows: contact sensors (their state, battery and
// tamper reports, appearing and going), the lights' effects and the rooms' smart scenes, as
// read from the v2 resources and the event stream.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "src/devices/device_states.h"
#include "src/devices/v2_changes.h"
#include "src/things/v2_scene_choices.h"

namespace tarvel::router {
namespace {

// What a contact sensor's description is built from; its states are not part of it.
bool sameDescription(const hue::ContactSensorInfo& a, const hue::ContactSensorInfo& b) {
  return a.deviceId == b.deviceId && a.name == b.name && a.modelId == b.modelId &&
         a.manufacturer == b.manufacturer && a.swVersion == b.swVersion;
}

bool sameEffects(const hue::LightEffects& a, const hue::LightEffects& b) {
  return a.lightId == b.lightId && a.effects == b.effects && a.effectsV2 == b.effectsV2;
}

}  // namespace

void DeviceStates::SetContactNumbers(model::ContactNumbers& numbers) {
  std::scoped_lock lock(statesMu);
  contactNumbers = &numbers;
}

void DeviceStates::SetV2ThingsHandler(V2ThingsFn handler) {
  std::scoped_lock lock(statesMu);
  v2ThingsHandler = std::move(handler);
}

bool DeviceStates::ReadV2(const hue::HueBridge& handle) {
  if (handle.httpsPort == 0 || handle.user.empty()) return false;
  hue::V2Resources all;
  for (const char* type : hue::kV2ResourceTypes) {
    auto read = client.GetV2Resources(handle, type);
    if (!read) {
      if (read.error().kind == hue::ErrorKind::kHttpStatus && read.error().code == 404) {
        // Older firmware lacks some types (smart scenes came later): none of them, then.
        spdlog::debug("The bridge has no v2 {}: {}", type, read.error().text);
        continue;
      }
      spdlog::debug("Can't read the v2 resources: {}", read.error().text);
      return false;
    }
    for (const std::string& skipped : read->skipped) {
      spdlog::debug("v2 {}: skipped {}", type, skipped);
    }
    hue::MergeV2Resources(all, std::move(*read));
  }
  changedOutsidePolls.store(true);
  TakeV2View(hue::BuildV2View(all));
  return true;
}

void DeviceStates::TakeV2View(hue::V2View view) {
  std::scoped_lock lock(statesMu);
  V2ThingChanges changes;
  std::set<std::string> listed;
  for (const hue::ContactSensorInfo& contact : view.contacts) {
    if (!listed.insert(contact.deviceId).second) continue;
    auto known = contactStates.find(contact.deviceId);
    bool wasTampered = false;
    if (known == contactStates.end()) {
      const int number = contactNumbers->NumberFor(contact.deviceId);
      known = contactStates.emplace(contact.deviceId, HeldContact{{number, contact}, {}, {}}).first;
      if (v2TakenOver) changes.included.push_back(known->second.thing);
    } else {
      wasTampered = known->second.thing.contact.tampered.value_or(false);
      const bool described = sameDescription(known->second.thing.contact, contact);
      known->second.thing.contact = contact;
      if (!described) changes.included.push_back(known->second.thing);
    }
    HeldContact& held = known->second;
    if (contact.open && contact.open != held.reportedOpen) {
      reportContact(held.thing, *contact.open, nullptr);
      held.reportedOpen = contact.open;
    }
    if (contact.battery && contact.battery != held.reportedBattery) {
      reportContactBattery(held.thing.number, *contact.battery, nullptr);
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
      std::erase_if(held.thing.scenes, [](const model::SceneChoice& scene) {
        return model::SmartSceneIdOf(scene.id).has_value();
      });
      addSmartScenes(held.thing);
    }
  }
  if (!changes.empty() && v2ThingsHandler) v2ThingsHandler(changes);
}

void DeviceStates::TakeV2Events(const hue::V2DeviceEvents& events) {
  std::scoped_lock lock(statesMu);
  auto byService = [this](std::string hue::ContactSensorInfo::*service, const std::string& id) {
    return std::find_if(contactStates.begin(), contactStates.end(), [&](const auto& entry) {
      return entry.second.thing.contact.*service == id;
    });
  };
  for (const auto& [contactId, open] : events.contacts) {
    const auto held = byService(&hue::ContactSensorInfo::contactId, contactId);
    if (held == contactStates.end()) continue;  // a new sensor: its read follows the "add"
    held->second.thing.contact.open = open;
    held->second.reportedOpen = open;
    reportContact(held->second.thing, open, nullptr);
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
      reportContactBattery(held->second.thing.number, level, nullptr);
      held->second.reportedBattery = level;
    }
  }
  for (const auto& [lightId, running] : events.effects) {
    for (auto& [light, effects] : v2View.lightEffects) {
      if (effects.lightId == lightId) effects.running = running;
    }
  }
}

model::V2Things DeviceStates::V2Now() const {
  std::scoped_lock lock(statesMu);
  model::V2Things things;
  for (const auto& [device, held] : contactStates) things.contacts.push_back(held.thing);
  std::sort(things.contacts.begin(), things.contacts.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  things.lightEffects = v2View.lightEffects;
  things.smartScenes = v2View.smartScenes;
  return things;
}

void DeviceStates::AskContact(const DeviceAsk& ask) {
  std::scoped_lock lock(statesMu);
  const auto held = std::find_if(contactStates.begin(), contactStates.end(),
                                 [&](const auto& e) { return e.second.thing.number == ask.id; });
  if (held == contactStates.end()) return noAnswer(ask, "no contact sensor there");
  const hue::ContactSensorInfo& contact = held->second.thing.contact;
  if (ask.kind == DeviceAsk::Kind::kContactOpen) {
    if (!contact.open) return noAnswer(ask, "the sensor has not told its state");
    return reportContact(held->second.thing, *contact.open, &ask.corid);
  }
  if (!contact.battery) return noAnswer(ask, "the sensor has no battery");
  reportContactBattery(ask.id, *contact.battery, &ask.corid);
}

std::optional<hue::LightEffects> DeviceStates::LightEffectsOf(int light) const {
  std::scoped_lock lock(statesMu);
  return lightEffectsOf(light);
}

std::optional<hue::LightEffects> DeviceStates::lightEffectsOf(int light) const {
  const auto effects = v2View.lightEffects.find(light);
  if (effects == v2View.lightEffects.end()) return std::nullopt;
  return effects->second;
}

void DeviceStates::reportContact(const model::ContactThingInfo& thing, bool open,
                                 const std::string* corid) {
  tesk::TeskMessage report = tesk::NewBoolMessage("evt.open.report", "sensor_contact", open);
  if (corid != nullptr) report.CorrelationID = *corid;
  publish("sensor_contact", model::ContactThingAddress(thing.number) + "_0", report);
}

void DeviceStates::reportContactBattery(int number, int level, const std::string* corid) {
  tesk::TeskMessage report = tesk::NewIntMessage("evt.lvl.report", "battery", level);
  if (corid != nullptr) report.CorrelationID = *corid;
  publish("battery", model::ContactThingAddress(number) + "_0", report);
}

void DeviceStates::tookV2Effect(int light, const std::string& effect) {
  const auto effects = v2View.lightEffects.find(light);
  if (effects != v2View.lightEffects.end()) effects->second.running = effect;
}

hue::Status DeviceStates::sendV2(const ChangeTarget& target, const Pending& pending,
                                 const hue::HueBridge& handle) {
  if (target.isGroup()) {
    return client.PutV2Resource(handle, "smart_scene", *pending.change.smartScene,
                                SmartSceneRecallBody());
  }
  std::optional<hue::LightEffects> effects;
  {
    std::scoped_lock lock(statesMu);
    effects = lightEffectsOf(target.id);
  }
  // Effects are offered only for lights whose v2 resource lists them.
  if (!effects) return hue::Fail("light " + std::to_string(target.id) + " has no v2 effects");
  return client.PutV2Resource(handle, "light", effects->lightId,
                              EffectBody(*pending.change.v2Effect, effects->effectsV2));
}

void DeviceStates::addSmartScenes(model::GroupThingInfo& thing) const {
  const auto smart = v2View.smartScenes.find(thing.id);
  if (smart != v2View.smartScenes.end()) model::AddSmartScenes(thing, smart->second);
}

}  // namespace tarvel::router
