// The device states' v2 side on the bridge task: the v2 resources read and handed to the
// model, the contact sensors numbered, and the v2 part of a change (a light's effect, a smart
// scene's recall) sent.
#include <spdlog/spdlog.h>

#include "src/devices/device_states.h"
#include "src/devices/v2_changes.h"

namespace tarvel::router {

void DeviceStates::SetContactNumbers(model::ContactNumbers& numbers) {
  task.Run([&] { contactNumbers = &numbers; });
}

void DeviceStates::SetV2ThingsHandler(V2ThingsFn handler) {
  task.Run([&] { v2ThingsHandler = std::move(handler); });
}

bool DeviceStates::ReadV2(const hue::HueBridge& handle) {
  if (handle.httpsPort == 0 || handle.user.empty()) return false;
  return task.Run([&] {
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
    model.NoteChangedOutsidePolls();
    takeV2View(hue::BuildV2View(all));
    return true;
  });
}

void DeviceStates::TakeV2View(hue::V2View view) {
  task.Run([&] { takeV2View(std::move(view)); });
}

void DeviceStates::takeV2View(hue::V2View view) {
  // Numbered here: a new number is kept in its file at once.
  std::map<std::string, int> numbers;
  for (const hue::ContactSensorInfo& contact : view.contacts) {
    numbers.emplace(contact.deviceId, contactNumbers->NumberFor(contact.deviceId));
  }
  decideAndPublish([&] { return model.TakeV2View(std::move(view), numbers); });
}

void DeviceStates::TakeV2Events(const hue::V2DeviceEvents& events) {
  task.Run([&] { decideAndPublish([&] { return model.TakeV2Events(events); }); });
}

model::V2Things DeviceStates::V2Now() {
  return task.Run([this] { return model.V2Now(); });
}

std::optional<hue::LightEffects> DeviceStates::LightEffectsOf(int light) {
  return task.Run([&] { return model.LightEffectsOf(light); });
}

hue::Status DeviceStates::sendV2(const ChangeTarget& target, const PendingChange& change,
                                 const hue::HueBridge& handle) {
  if (target.isGroup()) {
    return client.PutV2Resource(handle, "smart_scene", *change.change.smartScene,
                                SmartSceneRecallBody());
  }
  const std::optional<hue::LightEffects> effects = model.LightEffectsOf(target.id);
  // Effects are offered only for lights whose v2 resource lists them.
  if (!effects) return hue::Fail("light " + std::to_string(target.id) + " has no v2 effects");
  return client.PutV2Resource(handle, "light", effects->lightId,
                              EffectBody(*change.change.v2Effect, effects->effectsV2));
}

}  // namespace tarvel::router
