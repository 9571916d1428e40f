// Answers to the hub's "cmd.*.get_report" requests, from the states held; a device not known
// yet is read on the sender task first.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/devices/colour.h"
#include "src/devices/device_rules.h"
#include "src/devices/device_states.h"

namespace tarvel::router {

void DeviceStates::Ask(DeviceAsk ask) {
  {
    std::scoped_lock lock(statesMu);
    if (shuttingDown) return;
    if (ask.ofLight()) {
      const auto known = lightsStates.find(ask.id);
      // Changes still to send come first, so the answer tells what they made.
      const ChangeTarget light = ChangeTarget::Light(ask.id);
      const bool busy = pending.contains(light) || inFlight == light;
      if (known != lightsStates.end() && !busy) return answer(ask, known->second);
    } else if (const auto known = sensorStates.find(ask.id); known != sensorStates.end()) {
      return answer(ask, known->second);
    }
    asks.push_back(std::move(ask));
  }
  changed.notify_all();
}

bool DeviceStates::serveAsk(std::unique_lock<std::mutex>& lock) {
  const auto ready = std::find_if(asks.begin(), asks.end(), [this](const DeviceAsk& ask) {
    return !ask.ofLight() || !pending.contains(ChangeTarget::Light(ask.id));
  });
  if (ready == asks.end()) return false;
  const DeviceAsk ask = std::move(*ready);
  asks.erase(ready);
  if (ask.ofLight()) {
    if (const auto known = lightsStates.find(ask.id); known != lightsStates.end()) {
      answer(ask, known->second);
      return true;
    }
  } else if (const auto known = sensorStates.find(ask.id); known != sensorStates.end()) {
    answer(ask, known->second);
    return true;
  }

  // Read for this answer only: the poll takes the device over as it always does, so a first
  // read reports nothing here.
  askInFlight = true;
  lock.unlock();
  const auto handle = bridge.Load();
  std::optional<hue::HueLight> light;
  std::optional<hue::HueSensor> sensor;
  std::string failure;
  if (handle->user.empty()) {
    failure = "no bridge is paired";
  } else if (ask.ofLight()) {
    if (auto read = client.GetLight(*handle, ask.id)) {
      light = std::move(*read);
    } else {
      failure = read.error().text;
    }
  } else if (auto read = client.GetSensor(*handle, ask.id)) {
    sensor = std::move(*read);
  } else {
    failure = read.error().text;
  }
  lock.lock();
  askInFlight = false;
  if (light) {
    answer(ask, *light);
  } else if (sensor) {
    answer(ask, *sensor);
  } else {
    noAnswer(ask, "no light or sensor there: " + failure);
  }
  return true;
}

void DeviceStates::answer(const DeviceAsk& ask, const hue::HueLight& light) {
  tesk::TeskMessage report;
  if (ask.kind == DeviceAsk::Kind::kColour) {
    report = tesk::NewMessage("evt.color.report", ask.service, "int_map",
                              tesk::Value{ColourReportOf(light.state)});
  } else {
    report = tesk::NewStringMessage("evt.scene.report", ask.service,
                                    LightScene(light.state.effect, light.state.alert));
  }
  report.CorrelationID = ask.corid;
  publish(ask.service, ask.serviceAddress, report);
}

void DeviceStates::answer(const DeviceAsk& ask, const hue::HueSensor& sensor) {
  const nlohmann::json* value = nullptr;
  tesk::TeskMessage report;
  switch (ask.kind) {
    case DeviceAsk::Kind::kSwitchScene: {
      std::optional<double> event;
      if (const auto last = buttonEvents.find(sensor.id); last != buttonEvents.end()) {
        event = last->second;
      } else if (value = Member(sensor.state, "buttonevent"); value && value->is_number()) {
        event = value->get<double>();
      }
      if (!event) return noAnswer(ask, "the sensor has no button event");
      report = tesk::NewStringMessage("evt.scene.report", ask.service, ButtonEventText(*event));
      break;
    }
    case DeviceAsk::Kind::kBattery:
      value = Member(sensor.config, "battery");
      if (!value) return noAnswer(ask, "the sensor has no battery");
      // As the poller counts it: a battery that is not a number (unreachable) is 0.
      report = tesk::NewIntMessage("evt.lvl.report", ask.service,
                                   value->is_number() ? Truncated(value->get<double>()) : 0);
      break;
    case DeviceAsk::Kind::kPresence:
      value = Member(sensor.state, "presence");
      if (!value || !value->is_boolean()) return noAnswer(ask, "the sensor has no presence");
      report = tesk::NewBoolMessage("evt.presence.report", ask.service, value->get<bool>());
      break;
    case DeviceAsk::Kind::kTemperature:
      value = Member(sensor.state, "temperature");
      if (!value || !value->is_number()) return noAnswer(ask, "the sensor has no temperature");
      report = tesk::NewFloatMessage("evt.sensor.report", ask.service, value->get<double>() / 100,
                                     tesk::Props{{"unit", "C"}});
      break;
    case DeviceAsk::Kind::kLightLevel:
      value = Member(sensor.state, "lightlevel");
      if (!value || !value->is_number()) return noAnswer(ask, "the sensor has no light level");
      report = tesk::NewFloatMessage("evt.sensor.report", ask.service, value->get<double>(),
                                     tesk::Props{{"unit", "Lux"}});
      break;
    default:
      return noAnswer(ask, "not a light");
  }
  report.CorrelationID = ask.corid;
  publish(ask.service, ask.serviceAddress, report);
}

void DeviceStates::noAnswer(const DeviceAsk& ask, const std::string& why) {
  spdlog::debug("No answer to {} on {}: {}", ask.type, ask.serviceAddress, why);
}

}  // namespace tarvel::router
