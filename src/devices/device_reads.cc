// What the bridge says, from polls and the event stream, taken into the held states and
// turned into reports: each change is reported once, by whichever read sees it first.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/devices/colour.h"
#include "src/devices/device_model.h"
#include "src/devices/device_rules.h"

namespace tarvel::router {
namespace {

using json = nlohmann::json;

// Button events the stream may report between two polls of one sensor that are kept for the
// poll to recognise; a person cannot press faster than this fills within a poll interval.
constexpr size_t kMaxStreamEchoes = 32;

}  // namespace

void DeviceUpdates::Append(DeviceUpdates&& more) {
  std::move(more.reports.begin(), more.reports.end(), std::back_inserter(reports));
  std::move(more.groupThings.included.begin(), more.groupThings.included.end(),
            std::back_inserter(groupThings.included));
  std::move(more.groupThings.excluded.begin(), more.groupThings.excluded.end(),
            std::back_inserter(groupThings.excluded));
  std::move(more.v2Things.included.begin(), more.v2Things.included.end(),
            std::back_inserter(v2Things.included));
  std::move(more.v2Things.excluded.begin(), more.v2Things.excluded.end(),
            std::back_inserter(v2Things.excluded));
  std::move(more.v2Things.lightsChanged.begin(), more.v2Things.lightsChanged.end(),
            std::back_inserter(v2Things.lightsChanged));
}

DeviceModel::DeviceModel(std::chrono::milliseconds streamLag) : streamLag(streamLag) {}

void DeviceModel::Rebaseline() {
  switchesBaselined.clear();
  buttonEchoes.clear();
  lightsRead = false;
  sensorsRead = false;
  groupsRead = false;
  // A contact sensor's state is reported once after each connection.
  for (auto& [device, contact] : contactStates) contact.reportedOpen.reset();
}

bool DeviceModel::olderThanHeld(const std::map<int, Clock::time_point>& heldAt, int id,
                                Clock::time_point readAt) {
  const auto held = heldAt.find(id);
  return held != heldAt.end() && readAt < held->second;
}

DeviceUpdates DeviceModel::TakeSensors(const std::vector<hue::HueSensor>& sensors,
                                       Clock::time_point readAt) {
  DeviceUpdates out;
  sensorsRead = true;
  for (const hue::HueSensor& sensor : sensors) {
    if (olderThanHeld(sensorHeldAt, sensor.id, readAt)) continue;
    processSensor(sensor, readAt, out);
  }
  return out;
}

DeviceUpdates DeviceModel::TakeLights(const std::vector<hue::HueLight>& lights,
                                      Clock::time_point readAt) {
  DeviceUpdates out;
  lightsRead = true;
  for (const hue::HueLight& light : lights) {
    if (olderThanHeld(lightHeldAt, light.id, readAt)) continue;
    processLight(light, readAt, out);
  }
  return out;
}

std::vector<hue::HueSensor> DeviceModel::SensorsStillUpdated(
    const std::vector<hue::HueSensor>& sensors) const {
  static const hue::HueSensor kUnseen;
  std::vector<hue::HueSensor> still;
  for (const hue::HueSensor& sensor : sensors) {
    const auto known = sensorStates.find(sensor.id);
    const hue::HueSensor& held = known == sensorStates.end() ? kUnseen : known->second;
    if (IsSensorUpdated(held.state, sensor.state)) still.push_back(sensor);
  }
  return still;
}

void DeviceModel::processSensor(const hue::HueSensor& sensor, Clock::time_point at,
                                DeviceUpdates& out) {
  static const hue::HueSensor kUnseen;
  const auto known = sensorStates.find(sensor.id);
  const hue::HueSensor& previous = known == sensorStates.end() ? kUnseen : known->second;
  const json& state = sensor.state;
  const json* event = Member(state, "buttonevent");
  // The first read of a switch shows its last press, which may be years old: a baseline.
  const bool baseline = event && event->is_number() && switchesBaselined.insert(sensor.id).second;
  if (!IsSensorUpdated(previous.state, sensor.state)) {
    // A battery runs down without a press or a measurement to move "lastupdated". A value
    // that is no number (an unreachable sensor) tells nothing here.
    const json* battery = Member(sensor.config, "battery");
    if (battery && battery->is_number())
      reportBatteryChange(sensor.id, battery->get<double>(), out);
    return;
  }

  if (event && event->is_number()) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("Sensor name = {} , type = {} , state = {} ", sensor.name, sensor.type,
                    DescribeState(state));
    }
    buttonEvents[sensor.id] = event->get<double>();
    if (!baseline && !buttonEventAlreadyReported(sensor.id, event->get<double>(), at)) {
      out.reports.push_back(ButtonReport(event->get<double>(), sensor.id));
      notePollFirst('s', sensor.id, at);
    }
  }
  if (const json* presence = Member(state, "presence"); presence && presence->is_boolean()) {
    out.reports.push_back(PresenceReport(presence->get<bool>(), sensor.id));
    const json* before = Member(previous.state, "presence");
    if (known != sensorStates.end() && before && *before != *presence) {
      notePollFirst('s', sensor.id, at);
    }
  }
  // An unreachable sensor sends null here: look at it again next cycle.
  if (const json* temperature = Member(state, "temperature")) {
    if (!temperature->is_number()) return;
    out.reports.push_back(TemperatureReport(temperature->get<double>() / 100, sensor.id));
  }
  if (const json* level = Member(state, "lightlevel")) {
    if (!level->is_number()) return;
    out.reports.push_back(LightLevelReport(LuxFromLightLevel(level->get<double>()), sensor.id));
  }
  if (const json* battery = Member(sensor.config, "battery")) {
    reportBatteryChange(sensor.id, battery->is_number() ? battery->get<double>() : 0, out);
  }
  if (known == sensorStates.end()) {
    sensorStates.emplace(sensor.id, sensor);
  } else {
    known->second = sensor;
  }
}

void DeviceModel::reportBatteryChange(int sensorId, double level, DeviceUpdates& out) {
  const auto last = batteryLevels.find(sensorId);
  const double reported = last == batteryLevels.end() ? 0 : last->second;
  if (level == reported) return;
  out.reports.push_back(BatteryReport(level, sensorId));
  batteryLevels[sensorId] = level;
}

void DeviceModel::processLight(const hue::HueLight& light, Clock::time_point at, DeviceUpdates& out,
                               const std::string* levelCorid) {
  const std::string address = "l" + std::to_string(light.id) + "_0";
  const hue::HueLightState& now = light.state;
  const std::string service = SwitchServiceOf(light);
  const bool dims = hue::LightDims(light);
  auto reportLevel = [&] {
    if (!dims) return;
    tesk::TeskMessage report = tesk::NewIntMessage("evt.lvl.report", service,
                                                   LevelFromBrightness(now.bri, dimmerMaxValue));
    if (levelCorid) report.CorrelationID = *levelCorid;
    out.reports.push_back({service, address, std::move(report)});
  };
  const auto known = lightsStates.find(light.id);
  if (known == lightsStates.end()) {
    // A light's first read (after a start or pairing) tells its state as a change would, so
    // the hub never holds one switched while the service was away.
    lightsStates.emplace(light.id, light);
    out.reports.push_back(
        {service, address, tesk::NewBoolMessage("evt.binary.report", service, now.on)});
    reportLevel();
    return;
  }
  const hue::HueLightState& before = known->second.state;
  const bool onChanged = now.on != before.on;
  const bool briChanged = now.bri != before.bri;
  const bool colourChanged = ColourChanged(before, now);
  if (onChanged) {
    out.reports.push_back(
        {service, address, tesk::NewBoolMessage("evt.binary.report", service, now.on)});
  }
  if (briChanged || levelCorid) reportLevel();
  if (colourChanged) {
    if (tesk::IntMap colour = ColourReportOf(now); !colour.empty()) {
      out.reports.push_back({"color_ctrl", address,
                             tesk::NewMessage("evt.color.report", "color_ctrl", "int_map",
                                              tesk::Value{std::move(colour)})});
    }
  }
  if (onChanged || briChanged) notePollFirst('l', light.id, at);
  // Kept whole, so that colour, effect and alert answers follow the bridge.
  known->second = light;
}

DeviceUpdates DeviceModel::TakeButtonEvent(int sensorId, int buttonEvent, Clock::time_point now) {
  DeviceUpdates out;
  const double value = buttonEvent;
  pollFirst.erase({'s', sensorId});
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // A poll that ran between the press and its stream event reported it already. The events
  // before it (a press whose release the poll read) are still the stream's to report.
  buttonEvents[sensorId] = value;
  if (echoes.fromPoll == value && now - echoes.polledAt <= streamLag) {
    echoes.fromPoll.reset();
    return out;
  }
  out.reports.push_back(ButtonReport(value, sensorId));
  if (echoes.fromStream.size() >= kMaxStreamEchoes) {
    echoes.fromStream.erase(echoes.fromStream.begin());
  }
  echoes.fromStream.push_back(value);
  return out;
}

DeviceUpdates DeviceModel::TakeSensorRecord(const hue::HueSensor& sensor,
                                            Clock::time_point readAt) {
  DeviceUpdates out;
  if (olderThanHeld(sensorHeldAt, sensor.id, readAt)) return out;
  changedOutsidePolls = true;
  sensorHeldAt[sensor.id] = readAt;
  processSensor(sensor, readAt, out);
  pollFirst.erase({'s', sensor.id});  // the stream delivered this record's change
  return out;
}

DeviceUpdates DeviceModel::TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt) {
  DeviceUpdates out;
  if (olderThanHeld(lightHeldAt, light.id, readAt)) return out;
  changedOutsidePolls = true;
  lightHeldAt[light.id] = readAt;
  processLight(light, readAt, out);
  pollFirst.erase({'l', light.id});
  return out;
}

hue::V1Devices DeviceModel::KnownDevices() const {
  hue::V1Devices devices;
  for (const auto& [id, sensor] : sensorStates) {
    devices.sensors[id] = hue::V1SensorKind{sensor.type, sensor.modelid};
  }
  for (const auto& [id, light] : lightsStates) devices.lights.insert(id);
  for (const auto& [id, group] : groupStates) devices.groups.insert(id);
  return devices;
}

bool DeviceModel::buttonEventAlreadyReported(int sensorId, double value, Clock::time_point at) {
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // The record shows the latest event; the stream reports them in order, so if the stream
  // reported this one since the last poll it was this event, or one the stream is about to
  // deliver (and will report then).
  const bool reported = std::find(echoes.fromStream.begin(), echoes.fromStream.end(), value) !=
                        echoes.fromStream.end();
  echoes.fromStream.clear();
  if (!reported) {
    echoes.fromPoll = value;
    echoes.polledAt = at;
  }
  return reported;
}

bool DeviceModel::StreamMissedAChange(Clock::time_point since, Clock::time_point now) const {
  return std::any_of(pollFirst.begin(), pollFirst.end(), [&](const auto& entry) {
    return entry.second >= since && now - entry.second >= streamLag;
  });
}

void DeviceModel::notePollFirst(char kind, int id, Clock::time_point at) {
  // The oldest undelivered change counts; one already past the lag (then reported as missed,
  // or from before the stream was last opened) gives way to the new one.
  const auto [entry, added] = pollFirst.try_emplace({kind, id}, at);
  if (!added && at - entry->second >= streamLag) entry->second = at;
}

}  // namespace tarvel::router
