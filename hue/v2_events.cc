#include "hue/v2_events.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "hue/answers.h"

namespace hue {
namespace {

using json = nlohmann::json;

// Button events of the v2 stream and the v1 "buttonevent" the bridge writes for them on
// switches of type ZLLSwitch (dimmer, smart button, wall switch module, tap dial): the button
// number times 1000 plus the last digit below. The v1 record knows four kinds of event (its
// "capabilities.inputs" list exactly these), so the two newer v2 kinds map onto them:
//
//   v2 "last_event"        v1 digit  what a poll of the v1 record shows
//   initial_press          0         X000, pressed
//   repeat                 1         X001, held (every repeat interval while held)
//   long_press             1         X001, held: the press just became a long one
//   short_release          2         X002, released after a short press
//   double_short_release   2         X002: v1 has no double press, the release is a short one
//   long_release           3         X003, released after a hold
//
// The tap switch (ZGPSwitch, model ZGPSWITCH) has no releases and its own codes, one per
// button: 1 -> 34, 2 -> 16, 3 -> 17, 4 -> 18, written on "initial_press" only; the record
// does not change for its other events.
struct EventDigit {
  std::string_view event;
  int digit;
};
constexpr EventDigit kSwitchDigits[] = {
    {"initial_press", 0}, {"repeat", 1},  {"long_press", 1},
    {"short_release", 2}, {"double_short_release", 2}, {"long_release", 3},
};
constexpr int kTapCodes[] = {34, 16, 17, 18};
// More buttons than any switch has: a control id past this is taken as garbage.
constexpr int kMaxControlId = 99;

// Resource types whose change the poller reports from the v1 sensor record.
constexpr std::string_view kSensorTypes[] = {"motion", "temperature", "light_level",
                                             "device_power"};

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textOf(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// At most this much of a bridge text goes into a skip note.
std::string shortened(std::string text) {
  constexpr size_t kMax = 64;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

// Adds a read action unless the message already asked for that record.
void addRead(V2Translation& out, V2ActionKind kind, int id) {
  const bool asked = std::any_of(out.actions.begin(), out.actions.end(), [&](const V2Action& a) {
    return a.kind == kind && a.id == id;
  });
  if (asked) return;
  switch (kind) {
    case V2ActionKind::kReadLight:
      out.actions.push_back(V2Action::ReadLight(id));
      return;
    case V2ActionKind::kReadGroup:
      out.actions.push_back(V2Action::ReadGroup(id));
      return;
    default:
      out.actions.push_back(V2Action::ReadSensor(id));
      return;
  }
}

// The button's event: newer firmware reports it in "button_report" too; both carry the same.
std::string buttonEventOf(const json& resource) {
  const json* button = member(resource, "button");
  if (button == nullptr) return {};
  if (const json* report = member(*button, "button_report")) {
    if (std::string event = textOf(member(*report, "event")); !event.empty()) return event;
  }
  return textOf(member(*button, "last_event"));
}

void translateResource(const json& resource, const V2ButtonMap& buttons,
                       const V1Devices& devices, V2Translation& out) {
  const std::string type = textOf(member(resource, "type"));
  const std::string idV1 = textOf(member(resource, "id_v1"));
  if (type.empty()) {
    out.skipped.push_back("resource without type");
    return;
  }
  if (type == "grouped_light") {
    // The on/off and brightness of a room or zone; v2 brightness does not map back to the v1
    // "bri" exactly, so the group's record is read.
    const auto group = V1Number(idV1, "groups");
    if (!group || !devices.groups.contains(*group)) {
      out.skipped.push_back("grouped_light of a group not reported");
    } else if (member(resource, "on") != nullptr || member(resource, "dimming") != nullptr) {
      addRead(out, V2ActionKind::kReadGroup, *group);
    } else {
      out.skipped.push_back("group change not reported");
    }
    return;
  }
  const auto sensor = V1Number(idV1, "sensors");
  const auto light = V1Number(idV1, "lights");
  if (!sensor && !light) {
    out.skipped.push_back(type + " without a v1 sensor or light");
    return;
  }
  if (sensor && !devices.sensors.contains(*sensor)) {
    out.skipped.push_back(type + " of unknown sensor " + std::to_string(*sensor));
    out.unknownSensors.push_back(*sensor);
    return;
  }
  if (light && !devices.lights.contains(*light)) {
    out.skipped.push_back(type + " of unknown light " + std::to_string(*light));
    out.unknownLights.push_back(*light);
    return;
  }

  if (type == "button" && sensor) {
    const std::string event = buttonEventOf(resource);
    if (event.empty()) {
      out.skipped.push_back("button event without last_event");
      return;
    }
    const std::string id = textOf(member(resource, "id"));
    if (!buttons.contains(id)) {
      out.actions.push_back(V2Action::UnknownButton(*sensor, id, event));
      return;
    }
    V2Translation one = TranslateButtonEvent(id, *sensor, event, buttons, devices);
    for (auto& action : one.actions) {
      if (action.kind == V2ActionKind::kReadSensor) {
        addRead(out, action.kind, action.id);
      } else {
        out.actions.push_back(std::move(action));
      }
    }
    out.skipped.insert(out.skipped.end(), one.skipped.begin(), one.skipped.end());
    return;
  }
  if (sensor && std::find(std::begin(kSensorTypes), std::end(kSensorTypes), type) !=
                    std::end(kSensorTypes)) {
    // The v2 values are not the v1 ones (temperature in degrees, not hundredths) and the
    // poller's stored "lastupdated" must follow, so the record itself is read.
    addRead(out, V2ActionKind::kReadSensor, *sensor);
    return;
  }
  if (type == "light" && light) {
    // v2 brightness is a percentage that does not map back to v1 "bri" exactly, and v2
    // colours come without the v1 colour mode: the record is read.
    if (member(resource, "on") != nullptr || member(resource, "dimming") != nullptr ||
        member(resource, "color") != nullptr || member(resource, "color_temperature") != nullptr) {
      addRead(out, V2ActionKind::kReadLight, *light);
    } else {
      out.skipped.push_back("light change not reported");
    }
    return;
  }
  out.skipped.push_back(shortened(type) + " not reported");
}

}  // namespace

V2Action V2Action::ButtonEvent(int sensor, int code) {
  V2Action action;
  action.kind = V2ActionKind::kButtonEvent;
  action.id = sensor;
  action.buttonEvent = code;
  return action;
}

V2Action V2Action::ReadSensor(int sensor) {
  V2Action action;
  action.kind = V2ActionKind::kReadSensor;
  action.id = sensor;
  return action;
}

V2Action V2Action::ReadLight(int light) {
  V2Action action;
  action.kind = V2ActionKind::kReadLight;
  action.id = light;
  return action;
}

V2Action V2Action::ReadGroup(int group) {
  V2Action action;
  action.kind = V2ActionKind::kReadGroup;
  action.id = group;
  return action;
}

V2Action V2Action::UnknownButton(int sensor, std::string buttonId, std::string lastEvent) {
  V2Action action;
  action.kind = V2ActionKind::kUnknownButton;
  action.id = sensor;
  action.buttonId = std::move(buttonId);
  action.lastEvent = std::move(lastEvent);
  return action;
}

std::optional<int> V1Number(std::string_view idV1, std::string_view collection) {
  if (idV1.size() < collection.size() + 3 || idV1.front() != '/') return std::nullopt;
  idV1.remove_prefix(1);
  if (idV1.substr(0, collection.size()) != collection) return std::nullopt;
  idV1.remove_prefix(collection.size());
  if (idV1.front() != '/') return std::nullopt;
  idV1.remove_prefix(1);
  return ParseDecimalId(idV1);
}

Result<V2ButtonMap> ReadV2Buttons(std::string_view body) {
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return Fail("button list is not JSON");
  const json* data = member(answer, "data");
  const json* errors = member(answer, "errors");
  const bool noData = data == nullptr || !data->is_array() || data->empty();
  if (noData && errors != nullptr && errors->is_array() && !errors->empty()) {
    std::string description = textOf(member(errors->front(), "description"));
    return Fail("button list refused: " + shortened(description));
  }
  if (data == nullptr || !data->is_array()) return Fail("button list without data");
  V2ButtonMap buttons;
  for (const json& entry : *data) {
    const std::string id = textOf(member(entry, "id"));
    const json* metadata = member(entry, "metadata");
    const json* control = metadata ? member(*metadata, "control_id") : nullptr;
    if (id.empty() || control == nullptr || !control->is_number_integer()) continue;
    const auto controlId = control->get<int64_t>();
    if (controlId < 1 || controlId > kMaxControlId) continue;
    buttons[id] = V2Button{.controlId = static_cast<int>(controlId),
                           .sensorId = V1Number(textOf(member(entry, "id_v1")), "sensors")
                                           .value_or(0)};
  }
  return buttons;
}

V1ButtonCode V1ButtonEvent(const V1SensorKind& sensor, int controlId, std::string_view event) {
  if (controlId < 1 || controlId > kMaxControlId) return {};
  if (sensor.type == "ZLLSwitch") {
    for (const auto& [name, digit] : kSwitchDigits) {
      if (name == event) return {V1ButtonCode::kCode, controlId * 1000 + digit};
    }
    return {V1ButtonCode::kNoV1Change, 0};
  }
  if (sensor.type == "ZGPSwitch" && sensor.modelid == "ZGPSWITCH") {
    if (controlId > 4) return {};
    if (event != "initial_press") return {V1ButtonCode::kNoV1Change, 0};
    return {V1ButtonCode::kCode, kTapCodes[controlId - 1]};
  }
  return {};
}

V2Translation TranslateButtonEvent(const std::string& buttonId, int sensorId,
                                   std::string_view lastEvent, const V2ButtonMap& buttons,
                                   const V1Devices& devices) {
  V2Translation out;
  const auto sensor = devices.sensors.find(sensorId);
  if (sensor == devices.sensors.end()) {
    out.skipped.push_back("button of unknown sensor " + std::to_string(sensorId));
    out.unknownSensors.push_back(sensorId);
    return out;
  }
  const auto button = buttons.find(buttonId);
  if (button == buttons.end()) {
    out.skipped.push_back("button not in the button list; reading sensor " +
                          std::to_string(sensorId));
    out.actions.push_back(V2Action::ReadSensor(sensorId));
    return out;
  }
  const V1ButtonCode code = V1ButtonEvent(sensor->second, button->second.controlId, lastEvent);
  switch (code.outcome) {
    case V1ButtonCode::kCode:
      out.actions.push_back(V2Action::ButtonEvent(sensorId, code.code));
      break;
    case V1ButtonCode::kNoV1Change:
      out.skipped.push_back("button event " + shortened(std::string(lastEvent)) +
                            " has no v1 counterpart");
      break;
    case V1ButtonCode::kUnknownDevice:
      out.actions.push_back(V2Action::ReadSensor(sensorId));
      break;
  }
  return out;
}

V2Translation TranslateV2Events(std::string_view data, const V2ButtonMap& buttons,
                                const V1Devices& devices) {
  V2Translation out;
  const json events = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (events.is_discarded()) {
    out.skipped.push_back("event data is not JSON");
    return out;
  }
  if (!events.is_array()) {
    out.skipped.push_back("event data is not a list");
    return out;
  }
  for (const json& event : events) {
    const std::string type = textOf(member(event, "type"));
    if (type != "update") {
      out.skipped.push_back("event of type " + shortened(type.empty() ? "(none)" : type));
      continue;
    }
    const json* resources = member(event, "data");
    if (resources == nullptr || !resources->is_array()) {
      out.skipped.push_back("event without data");
      continue;
    }
    for (const json& resource : *resources) translateResource(resource, buttons, devices, out);
  }
  return out;
}

}  // namespace hue
