// What the bridge says, from polls and the event stream, taken into the held states and
// turned into reports: each change is reported once, by whichever read sees it first.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/devices/colour.h"
#include "src/devices/device_rules.h"
#include "src/devices/device_states.h"

namespace tarvel::router {
namespace {

using json = nlohmann::json;

// Button events the stream may report between two polls of one sensor that are kept for the
// poll to recognise; a person cannot press faster than this fills within a poll interval.
constexpr size_t kMaxStreamEchoes = 32;

}  // namespace

void DeviceStates::Rebaseline() {
  std::scoped_lock lock(statesMu);
  switchesBaselined.clear();
  buttonEchoes.clear();
  lightsRead = false;
  sensorsRead = false;
  groupsRead = false;
}

bool DeviceStates::olderThanHeld(const std::map<int, Clock::time_point>& heldAt, int id,
                                 Clock::time_point readAt) const {
  const auto held = heldAt.find(id);
  return held != heldAt.end() && readAt < held->second;
}

void DeviceStates::TakeSensors(const std::vector<hue::HueSensor>& sensors,
                               Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  sensorsRead = true;
  for (const hue::HueSensor& sensor : sensors) {
    if (olderThanHeld(sensorHeldAt, sensor.id, readAt)) continue;
    processSensor(sensor);
  }
}

void DeviceStates::TakeLights(const std::vector<hue::HueLight>& lights, Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  lightsRead = true;
  for (const hue::HueLight& light : lights) {
    if (olderThanHeld(lightHeldAt, light.id, readAt)) continue;
    processLight(light);
  }
}

std::vector<hue::HueSensor> DeviceStates::SensorsStillUpdated(
    const std::vector<hue::HueSensor>& sensors) {
  static const hue::HueSensor kUnseen;
  std::vector<hue::HueSensor> still;
  std::scoped_lock lock(statesMu);
  for (const hue::HueSensor& sensor : sensors) {
    const auto known = sensorStates.find(sensor.id);
    const hue::HueSensor& held = known == sensorStates.end() ? kUnseen : known->second;
    if (IsSensorUpdated(held.state, sensor.state)) still.push_back(sensor);
  }
  return still;
}

bool DeviceStates::TakeChangedOutsidePolls() { return changedOutsidePolls.exchange(false); }

void DeviceStates::processSensor(const hue::HueSensor& sensor) {
  static const hue::HueSensor kUnseen;
  const auto known = sensorStates.find(sensor.id);
  const hue::HueSensor& previous = known == sensorStates.end() ? kUnseen : known->second;
  const json& state = sensor.state;
  const json* event = Member(state, "buttonevent");
  // The first read of a switch shows its last press, which may be years old: a baseline.
  const bool baseline = event && event->is_number() && switchesBaselined.insert(sensor.id).second;
  if (!IsSensorUpdated(previous.state, sensor.state)) return;

  if (event && event->is_number()) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("Sensor name = {} , type = {} , state = {} ", sensor.name, sensor.type,
                    DescribeState(state));
    }
    buttonEvents[sensor.id] = event->get<double>();
    if (!baseline && !buttonEventAlreadyReported(sensor.id, event->get<double>())) {
      sendButtonReport(event->get<double>(), sensor.id);
      notePollFirst('s', sensor.id);
    }
  }
  if (const json* presence = Member(state, "presence"); presence && presence->is_boolean()) {
    sendPresenceReport(presence->get<bool>(), sensor.id);
    const json* before = Member(previous.state, "presence");
    if (known != sensorStates.end() && before && *before != *presence) {
      notePollFirst('s', sensor.id);
    }
  }
  // An unreachable sensor sends null here: look at it again next cycle.
  if (const json* temperature = Member(state, "temperature")) {
    if (!temperature->is_number()) return;
    sendTemperatureReport(temperature->get<double>() / 100, sensor.id);
  }
  if (const json* level = Member(state, "lightlevel")) {
    if (!level->is_number()) return;
    sendLightLevelReport(level->get<double>(), sensor.id);
  }
  if (const json* battery = Member(sensor.config, "battery")) {
    const double value = battery->is_number() ? battery->get<double>() : 0;
    const auto last = batteryLevels.find(sensor.id);
    const double reported = last == batteryLevels.end() ? 0 : last->second;
    if (value != reported) {
      sendBatteryReport(value, sensor.id);
      batteryLevels[sensor.id] = value;
    }
  }
  if (known == sensorStates.end()) {
    sensorStates.emplace(sensor.id, sensor);
  } else {
    known->second = sensor;
  }
}

void DeviceStates::processLight(const hue::HueLight& light, const std::string* levelCorid) {
  const std::string address = "l" + std::to_string(light.id) + "_0";
  const hue::HueLightState& now = light.state;
  auto reportLevel = [&] {
    tesk::TeskMessage report = tesk::NewIntMessage(
        "evt.lvl.report", "out_lvl_switch", LevelFromBrightness(now.bri, dimmerMaxValue.load()));
    if (levelCorid) report.CorrelationID = *levelCorid;
    publish("out_lvl_switch", address, report);
  };
  const auto known = lightsStates.find(light.id);
  if (known == lightsStates.end()) {
    lightsStates.emplace(light.id, light);  // a new light is only taken over
    if (levelCorid) reportLevel();
    return;
  }
  const hue::HueLightState& before = known->second.state;
  const bool onChanged = now.on != before.on;
  const bool briChanged = now.bri != before.bri;
  const bool colourChanged = ColourChanged(before, now);
  if (onChanged) {
    publish("out_lvl_switch", address,
            tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", now.on));
  }
  if (briChanged || levelCorid) reportLevel();
  if (colourChanged) {
    if (tesk::IntMap colour = ColourReportOf(now); !colour.empty()) {
      publish("color_ctrl", address,
              tesk::NewMessage("evt.color.report", "color_ctrl", "int_map",
                               tesk::Value{std::move(colour)}));
    }
  }
  if (onChanged || briChanged) notePollFirst('l', light.id);
  // Kept whole, so that colour, effect and alert answers follow the bridge.
  known->second = light;
}

void DeviceStates::TakeButtonEvent(int sensorId, int buttonEvent) {
  const double value = buttonEvent;
  std::scoped_lock lock(statesMu);
  pollFirst.erase({'s', sensorId});
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // A poll that ran between the press and its stream event reported it already.
  buttonEvents[sensorId] = value;
  const bool polledFirst =
      echoes.fromPoll == value && Clock::now() - echoes.polledAt <= options.streamLag;
  echoes.fromPoll.reset();
  if (polledFirst) return;
  sendButtonReport(value, sensorId);
  if (echoes.fromStream.size() >= kMaxStreamEchoes)
    echoes.fromStream.erase(echoes.fromStream.begin());
  echoes.fromStream.push_back(value);
}

void DeviceStates::TakeSensorRecord(const hue::HueSensor& sensor, Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  if (olderThanHeld(sensorHeldAt, sensor.id, readAt)) return;
  changedOutsidePolls.store(true);
  sensorHeldAt[sensor.id] = readAt;
  processSensor(sensor);
  pollFirst.erase({'s', sensor.id});  // the stream delivered this record's change
}

void DeviceStates::TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt) {
  std::scoped_lock lock(statesMu);
  if (olderThanHeld(lightHeldAt, light.id, readAt)) return;
  changedOutsidePolls.store(true);
  lightHeldAt[light.id] = readAt;
  processLight(light);
  pollFirst.erase({'l', light.id});
}

void DeviceStates::ReadUnknown(const hue::HueBridge& handle) {
  bool needLights = false;
  bool needSensors = false;
  {
    std::scoped_lock lock(statesMu);
    needLights = !lightsRead;
    needSensors = !sensorsRead;
  }
  if (needSensors) {
    const auto readAt = Clock::now();
    if (auto sensors = client.GetSensors(handle)) {
      changedOutsidePolls.store(true);
      TakeSensors(*sensors, readAt);
    } else {
      spdlog::debug("Can't read the sensors: {}", sensors.error().text);
    }
  }
  if (needLights) {
    const auto readAt = Clock::now();
    if (auto lights = client.GetLights(handle)) {
      changedOutsidePolls.store(true);
      TakeLights(*lights, readAt);
    } else {
      spdlog::debug("Can't read the lights: {}", lights.error().text);
    }
  }
  // After the lights: a room's description needs to know which of them take a colour
  // temperature. Read here so that scene names are known from the connection on.
  readUnknownGroups(handle);
}

hue::V1Devices DeviceStates::KnownDevices() const {
  hue::V1Devices devices;
  std::scoped_lock lock(statesMu);
  for (const auto& [id, sensor] : sensorStates) {
    devices.sensors[id] = hue::V1SensorKind{sensor.type, sensor.modelid};
  }
  for (const auto& [id, light] : lightsStates) devices.lights.insert(id);
  for (const auto& [id, group] : groupStates) devices.groups.insert(id);
  return devices;
}

bool DeviceStates::buttonEventAlreadyReported(int sensorId, double value) {
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // The record shows the latest event; the stream reports them in order, so if the stream
  // reported this one since the last poll it was this event, or one the stream is about to
  // deliver (and will report then).
  const bool reported = std::find(echoes.fromStream.begin(), echoes.fromStream.end(), value) !=
                        echoes.fromStream.end();
  echoes.fromStream.clear();
  if (!reported) {
    echoes.fromPoll = value;
    echoes.polledAt = Clock::now();
  }
  return reported;
}

bool DeviceStates::StreamMissedAChange(Clock::time_point since) const {
  const auto now = Clock::now();
  std::scoped_lock lock(statesMu);
  return std::any_of(pollFirst.begin(), pollFirst.end(), [&](const auto& entry) {
    return entry.second >= since && now - entry.second >= options.streamLag;
  });
}

void DeviceStates::notePollFirst(char kind, int id) {
  // The oldest undelivered change counts; one already past the lag (then reported as missed,
  // or from before the stream was last opened) gives way to the new one.
  const auto now = Clock::now();
  const auto [entry, added] = pollFirst.try_emplace({kind, id}, now);
  if (!added && now - entry->second >= options.streamLag) entry->second = now;
}

}  // namespace tarvel::router
