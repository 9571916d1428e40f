// The state monitor's side of the bridge's event stream: changes the stream announced are
// reported at once and taken into the stored states, so the next poll does not repeat them.
#include <algorithm>

#include "src/router/state_monitor.h"

namespace tarvel::router {
namespace {

// Button events the stream may report between two polls of one sensor that are kept for the
// poll to recognise; a person cannot press faster than this fills within a poll interval.
constexpr size_t kMaxStreamEchoes = 32;

}  // namespace

void StateMonitor::ApplyButtonEvent(int sensorId, int buttonEvent) {
  const double value = buttonEvent;
  std::scoped_lock lock(statesMu);
  pollFirst.erase({'s', sensorId});
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // A poll that ran between the press and its stream event reported it already.
  const bool polledFirst = echoes.fromPoll == value &&
                           SteadyClock::now() - echoes.polledAt <= timings.streamLag;
  echoes.fromPoll.reset();
  if (polledFirst) return;
  sendButtonReport(value, sensorId);
  if (echoes.fromStream.size() >= kMaxStreamEchoes) echoes.fromStream.erase(echoes.fromStream.begin());
  echoes.fromStream.push_back(value);
}

void StateMonitor::ApplySensorRecord(const hue::HueSensor& sensor) {
  std::scoped_lock lock(statesMu);
  storedStateChanged.store(true);
  sensorStreamReads[sensor.id] = SteadyClock::now();
  processSensor(sensor);
  pollFirst.erase({'s', sensor.id});  // the stream delivered this record's change
}

void StateMonitor::ApplyLightRecord(const hue::HueLight& light) {
  std::scoped_lock lock(statesMu);
  storedStateChanged.store(true);
  lightStreamReads[light.id] = SteadyClock::now();
  processLight(light);
  pollFirst.erase({'l', light.id});
}

hue::V1Devices StateMonitor::KnownDevices() const {
  hue::V1Devices devices;
  std::scoped_lock lock(statesMu);
  for (const auto& [id, sensor] : sensorStates) {
    devices.sensors[id] = hue::V1SensorKind{sensor.type, sensor.modelid};
  }
  for (const auto& [id, light] : lightsStates) devices.lights.insert(id);
  return devices;
}

bool StateMonitor::buttonEventAlreadyReported(int sensorId, double value) {
  ButtonEchoes& echoes = buttonEchoes[sensorId];
  // The record shows the latest event; the stream reports them in order, so if the stream
  // reported this one since the last poll it was this event, or one the stream is about to
  // deliver (and will report then).
  const bool reported =
      std::find(echoes.fromStream.begin(), echoes.fromStream.end(), value) !=
      echoes.fromStream.end();
  echoes.fromStream.clear();
  if (!reported) {
    echoes.fromPoll = value;
    echoes.polledAt = SteadyClock::now();
  }
  return reported;
}

bool StateMonitor::StreamMissedAChange(SteadyClock::time_point since) const {
  const auto now = SteadyClock::now();
  std::scoped_lock lock(statesMu);
  return std::any_of(pollFirst.begin(), pollFirst.end(), [&](const auto& entry) {
    return entry.second >= since && now - entry.second >= timings.streamLag;
  });
}

void StateMonitor::notePollFirst(char kind, int id) {
  // The oldest undelivered change counts; one already past the lag (then reported as missed,
  // or from before the stream was last opened) gives way to the new one.
  const auto now = SteadyClock::now();
  const auto [entry, added] = pollFirst.try_emplace({kind, id}, now);
  if (!added && now - entry->second >= timings.streamLag) entry->second = now;
}

bool StateMonitor::readByStreamLately(const std::map<int, SteadyClock::time_point>& reads,
                                      int id) const {
  const auto read = reads.find(id);
  return read != reads.end() && SteadyClock::now() - read->second < timings.streamLag;
}

}  // namespace tarvel::router
