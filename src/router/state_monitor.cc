#include "src/router/state_monitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/thread_name.h"

namespace tarvel::router {
namespace {

using json = nlohmann::json;

// Longest pause the polling task takes, so that a huge configured interval cannot overflow
// the clock arithmetic of the wait.
constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24 * 365);

// The JSON kinds a bridge value can have; all numbers are one kind, as on the wire.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kOther };

Kind kindOf(const json& v) {
  if (v.is_null()) return Kind::kNull;
  if (v.is_boolean()) return Kind::kBool;
  // Covers signed, unsigned and floating-point values alike, so 1 and 1.0 are of the same kind.
  if (v.is_number()) return Kind::kNumber;
  if (v.is_string()) return Kind::kString;
  if (v.is_array()) return Kind::kArray;
  if (v.is_object()) return Kind::kObject;
  return Kind::kOther;
}

// The member `key` of an object, or nullptr.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Cuts the fraction off; values outside the 64-bit range are clamped to it.
int64_t truncated(double value) {
  // Casting a NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // are settled before the cast at the end.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first value out of range
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// A sensor state as key:value pairs for the log, e.g.
// "map[buttonevent:1002 lastupdated:2019-12-14T21:34:45]".
void describe(const json& v, std::string& out) {
  // Recurses through nested values and appends to one buffer; strings go in without quotes, unlike
  // the numbers and booleans that dump() writes as JSON.
  if (v.is_object()) {
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out.push_back(' ');
      first = false;
      out += key;
      out.push_back(':');
      describe(item, out);
    }
    out.push_back(']');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(' ');
      first = false;
      describe(item, out);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else {
    out += v.dump();
  }
}

std::string describe(const json& v) {
  std::string out;
  describe(v, out);
  return out;
}

// Light 3 becomes "l3_0" and sensor 3 "s3_0", so equal ids of the two kinds never share an
// address.
std::string lightAddress(int id) { return "l" + std::to_string(id) + "_0"; }
std::string sensorAddress(int id) { return "s" + std::to_string(id) + "_0"; }

}  // namespace

StateMonitor::StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                           hue::HueClient& client, std::string instanceId,
                           StateMonitorTimings timings)
    : mqt(std::move(mqt)),
      bridge(bridge),
      client(client),
      instanceId(std::move(instanceId)),
      timings(timings) {}

StateMonitor::~StateMonitor() {
  std::thread finishing;
  {
    std::scoped_lock lock(taskMu);
    shuttingDown = true;
    // The handle is moved out under the lock but joined after its release: the polling task takes
    // taskMu in its pauses and at the end of a cycle, so joining with it held would deadlock.
    finishing = std::move(task);
  }
  wake.notify_all();
  if (finishing.joinable()) finishing.join();
}

// The new interval counts from the next pause; one already in progress keeps its length.
void StateMonitor::SetPoolingInterval(int64_t seconds) { interval.store(seconds); }
// Stored lights keep their raw brightness, so a new scale applies from the next brightness change
// and causes no reports by itself.
void StateMonitor::SetDimmerMaxValue(int value) { dimmerMaxValue.store(value); }
int StateMonitor::DimmerMaxValue() const { return dimmerMaxValue.load(); }
bool StateMonitor::IsRunning() const { return isRunnning.load(); }
void StateMonitor::SetPublishForTest(PublishFn publish) { publishForTest = std::move(publish); }

void StateMonitor::SetPollFailureHandler(PollFailureFn handler) {
  std::scoped_lock lock(taskMu);
  pollFailureHandler = std::move(handler);
}

bool StateMonitor::handOverFailure(const std::string& reason) {
  // Called under the lock, so that a handler being removed is never called afterwards; the
  // handler only queues work for its owner.
  std::scoped_lock lock(taskMu);
  if (!pollFailureHandler) return false;
  // From here on Start begins a new task; this one only returns.
  taskActive = false;
  isRunnning.store(false);
  // Runs with taskMu held, and that mutex is not recursive: a handler calling Start or
  // SetPollFailureHandler from here would deadlock.
  pollFailureHandler(reason);
  return true;
}

void StateMonitor::Start() {
  std::scoped_lock lock(taskMu);
  if (shuttingDown) return;
  if (taskActive) {
    // Running, or stopped but still inside its last cycle: that task simply carries on.
    isRunnning.store(true);
    return;
  }
  // A previous task has decided to end under this lock and only returns now.
  if (task.joinable()) task.join();
  isRunnning.store(true);
  taskActive = true;
  task = std::thread([this] {
    NameThisThread("polling");
    monitor();
  });
}

// Does not wake a sleeping task: it finishes its pause and a successful cycle before it sees the
// flag. A Start before that check simply cancels the stop.
void StateMonitor::Stop() { isRunnning.store(false); }

tesk::Status StateMonitor::TestConnection() {
  auto lights = client.GetLights(*bridge.Load());
  if (!lights) return std::unexpected(lights.error());
  return {};
}

bool StateMonitor::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(taskMu);
  // The predicate is tested before any waiting, so even a zero pause returns false during
  // shutdown. Negative durations are clamped to zero.
  return !wake.wait_for(lock,
                        std::clamp(duration, std::chrono::milliseconds::zero(), kLongestPause),
                        [this] { return shuttingDown; });
}

std::chrono::milliseconds StateMonitor::intervalPause() const {
  const int64_t seconds = interval.load();
  const int64_t unit = timings.intervalUnit.count();
  if (seconds <= 0 || unit <= 0) return std::chrono::milliseconds::zero();
  // Dividing first keeps the product below from overflowing. With a unit of 1000 ms, any interval
  // above 31,536,000 seconds becomes the one-year cap.
  if (seconds > kLongestPause.count() / unit) return kLongestPause;
  return std::chrono::milliseconds(seconds * unit);
}

void StateMonitor::monitor() {
  int cycle = 0;
  while (true) {
    if (!pause(intervalPause())) return;
    const auto handle = bridge.Load();  // read at every cycle: a new pairing applies at once
    // The flag is cleared before the requests go out, so a stream change arriving during them sets
    // it again and is handled next cycle; clearing it afterwards could lose that change.
    if (storedStateChanged.exchange(false)) {
      // The stream changed what is stored: an answer identical to the last must be read.
      sensorsAnswer = {};
      lightsAnswer = {};
    }
    auto sensors = client.GetSensorsIfChanged(*handle, sensorsAnswer);
    ++cycle;
    if (!sensors) {
      spdlog::debug("Adapter can't get sensors from hue hub . Err {}", sensors.error().text);
      if (handOverFailure(sensors.error().text)) return;
      if (!pause(timings.errorPause)) return;
      continue;  // a failed cycle never ends the task, even when stopped
    }
    // Two levels of result: the outer one failed above, while an empty inner one means the answer
    // was identical to the last, leaving only the kept sensors to process.
    if (*sensors) {
      processSensors(**sensors);
      // Remembered across cycles because an unchanged answer brings no list to look at.
      sensorsAnswerEmpty = (*sensors)->empty();
      keepSensorsStillUpdated(**sensors);
    } else {
      processSensors(sensorsStillUpdated);
      // The vector is moved into a temporary because the callee clears sensorsStillUpdated before
      // filling it; passing the member itself would empty the input as well.
      keepSensorsStillUpdated(std::vector<hue::HueSensor>(std::move(sensorsStillUpdated)));
    }

    bool lightsRead = false;
    // Counts 1 to 3 read sensors only and count 4 also reads lights, then starts over. At the
    // default 2-second interval that is about every 8 seconds.
    if (cycle > 3) {
      auto lights = client.GetLightsIfChanged(*handle, lightsAnswer);
      if (!lights) {
        spdlog::debug("Adapter can't get lights from hue hub . Err {}", lights.error().text);
        if (handOverFailure(lights.error().text)) return;
        if (!pause(timings.errorPause)) return;
        // A failed light list also starts the count again, so the lights are next tried four
        // cycles later, not at once.
        cycle = 0;
        continue;
      }
      if (*lights) {
        processLights(**lights);
        lightsAnswerEmpty = (*lights)->empty();
      }
      // An identical answer still counts as read, provided the last full one held lights.
      lightsRead = !lightsAnswerEmpty;
      cycle = 0;
    }
    if (sensorsAnswerEmpty && !lightsRead) {
      if (!pause(timings.errorPause)) return;
    }

    std::scoped_lock lock(taskMu);
    // Checked under taskMu, so a concurrent Start either sets the flag in time for this task to
    // carry on or finds taskActive false and creates a new one.
    if (!isRunnning.load()) {
      taskActive = false;  // from here on Start begins a new task
      return;
    }
  }
}

// Must run after processSensors, since it compares against what that call stored. A sensor is kept
// if its record has no "lastupdated", was abandoned before being stored, or was skipped in favour
// of a stream read with another time stamp.
void StateMonitor::keepSensorsStillUpdated(const std::vector<hue::HueSensor>& sensors) {
  static const hue::HueSensor kUnseen;
  std::scoped_lock lock(statesMu);
  sensorsStillUpdated.clear();
  for (const hue::HueSensor& sensor : sensors) {
    const auto known = sensorStates.find(sensor.id);
    const hue::HueSensor& stored = known == sensorStates.end() ? kUnseen : known->second;
    if (isSensorUpdated(stored.state, sensor.state)) sensorsStillUpdated.push_back(sensor);
  }
}

// Only the time stamp counts: pressing the same button twice gives equal "buttonevent" values but
// is still seen as an update.
bool StateMonitor::isSensorUpdated(const json& previous, const json& current) {
  const json* before = member(previous, "lastupdated");
  const json* now = member(current, "lastupdated");
  if (before == nullptr || now == nullptr) return true;
  if (kindOf(*before) != kindOf(*now)) return true;
  return *before != *now;
}

void StateMonitor::processSensors(const std::vector<hue::HueSensor>& sensors) {
  std::scoped_lock lock(statesMu);
  for (const hue::HueSensor& sensor : sensors) {
    // This answer may have been produced before the stream's read; taking it would report the old
    // value and later the new one a second time.
    if (readByStreamLately(sensorStreamReads, sensor.id)) continue;
    processSensor(sensor);
  }
}

// Reports first and stores last, so an early return leaves the old record in place and the sensor
// counts as updated again. Needs statesMu held.
void StateMonitor::processSensor(const hue::HueSensor& sensor) {
  static const hue::HueSensor kUnseen;
  const auto known = sensorStates.find(sensor.id);
  const hue::HueSensor& previous = known == sensorStates.end() ? kUnseen : known->second;
  if (!isSensorUpdated(previous.state, sensor.state)) return;

  const json& state = sensor.state;
  if (const json* event = member(state, "buttonevent"); event && event->is_number()) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("Sensor name = {} , type = {} , state = {} ", sensor.name, sensor.type,
                    describe(state));
    }
    // Call this once per record read: besides answering, it clears the stream's list of events and
    // may note this one as reported by the poll.
    if (!buttonEventAlreadyReported(sensor.id, event->get<double>())) {
      sendButtonReport(event->get<double>(), sensor.id);
      // The first sight of a sensor is no change the stream would have announced, so it must not
      // count towards a missed one.
      if (known != sensorStates.end()) notePollFirst('s', sensor.id);
    }
  }
  if (const json* presence = member(state, "presence"); presence && presence->is_boolean()) {
    sendPresenceReport(presence->get<bool>(), sensor.id);
    const json* before = member(previous.state, "presence");
    // Presence is reported for every updated record, but only a changed value is something the
    // stream is expected to deliver.
    if (known != sensorStates.end() && before && *before != *presence) {
      notePollFirst('s', sensor.id);
    }
  }
  // An unreachable sensor sends null here: look at it again next cycle.
  if (const json* temperature = member(state, "temperature")) {
    if (!temperature->is_number()) return;
    // The bridge's number is in hundredths: 2150 is reported as 21.5.
    sendTemperatureReport(temperature->get<double>() / 100, sensor.id);
  }
  if (const json* level = member(state, "lightlevel")) {
    if (!level->is_number()) return;
    sendLightLevelReport(level->get<double>(), sensor.id);
  }
  if (const json* battery = member(sensor.config, "battery")) {
    // A value that is not a number counts as 0, as does a level never reported. A sensor with a
    // null battery therefore sends nothing, while one going from 40 to null reports 0.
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

void StateMonitor::processLights(const std::vector<hue::HueLight>& lights) {
  std::scoped_lock lock(statesMu);
  for (const hue::HueLight& light : lights) {
    if (readByStreamLately(lightStreamReads, light.id)) continue;
    processLight(light);
  }
}

void StateMonitor::processLight(const hue::HueLight& light) {
  const auto known = lightsStates.find(light.id);
  if (known == lightsStates.end()) {
    // Nothing is published here, so the first light list after start-up sets the baseline without
    // a burst of reports.
    lightsStates.emplace(light.id, light);  // a new light is only taken over
    return;
  }
  const hue::HueLightState& before = known->second.state;
  const hue::HueLightState& now = light.state;
  const bool onChanged = now.on != before.on;
  const bool briChanged = now.bri != before.bri;
  if (onChanged) {
    publish("out_lvl_switch", lightAddress(light.id),
            tesk::NewBoolMessage("evt.binary.report", "out_lvl_switch", now.on));
  }
  if (briChanged) {
    const int64_t level = LevelFromBrightness(now.bri, dimmerMaxValue.load());
    publish("out_lvl_switch", lightAddress(light.id),
            tesk::NewIntMessage("evt.lvl.report", "out_lvl_switch", level));
  }
  if (onChanged || briChanged) notePollFirst('l', light.id);
  // A change of reachability is stored but not published. The assignment comes last because
  // `before` refers into the record it overwrites.
  if (onChanged || briChanged || now.reachable != before.reachable) known->second = light;
}

int64_t StateMonitor::LevelFromBrightness(int brightness, int dimmerMaxValue) {
  // Any scale other than 100 passes the brightness through unchanged. On 100 the fraction is cut,
  // so 128 gives 50 and 1 gives 0.
  if (dimmerMaxValue != 100) return brightness;
  return truncated(brightness * 0.39215686274509803);  // 100/255
}

std::string StateMonitor::ButtonEventText(double value) {
  // Fixed notation with no precision gives the shortest digits that read back as the same
  // float; 64 bytes hold any float written this way (FLT_TRUE_MIN needs 48).
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

void StateMonitor::publish(const std::string& service, const std::string& serviceAddress,
                           const tesk::TeskMessage& msg) {
  tesk::Address address{.GlobalPrefix = "",
                        .PayloadType = "j1",
                        .MsgType = "evt",
                        .ResourceType = "dev",
                        .ResourceName = "hue",
                        .ResourceAddress = instanceId,
                        .ServiceName = service,
                        .ServiceAddress = serviceAddress};
  // Comes before the transport check, so tests receive reports without any transport.
  if (publishForTest) {
    publishForTest(address, msg);
    return;
  }
  if (!mqt) return;
  // A lost report is not retried: the next change of that value is reported again.
  (void)mqt->Publish(address, msg);
}

void StateMonitor::sendButtonReport(double value, int id) {
  publish("scene_ctrl", sensorAddress(id),
          tesk::NewStringMessage("evt.scene.report", "scene_ctrl", ButtonEventText(value)));
}

void StateMonitor::sendPresenceReport(bool value, int id) {
  publish("sensor_presence", sensorAddress(id),
          tesk::NewBoolMessage("evt.presence.report", "sensor_presence", value));
}

void StateMonitor::sendTemperatureReport(double value, int id) {
  publish(
      "sensor_temp", sensorAddress(id),
      tesk::NewFloatMessage("evt.sensor.report", "sensor_temp", value, tesk::Props{{"unit", "C"}}));
}

void StateMonitor::sendLightLevelReport(double value, int id) {
  publish("sensor_lumin", sensorAddress(id),
          tesk::NewFloatMessage("evt.sensor.report", "sensor_lumin", value,
                                tesk::Props{{"unit", "Lux"}}));
}

void StateMonitor::sendBatteryReport(double value, int id) {
  // The level goes out as an integer, with any fraction cut off.
  publish("battery", sensorAddress(id),
          tesk::NewIntMessage("evt.lvl.report", "battery", truncated(value)));
}

std::unique_ptr<StateMonitor> NewStateMonitor(std::shared_ptr<tesk::MqttTransport> mqt,
                                              const hue::BridgeSlot& bridge,
                                              hue::HueClient& client, std::string instanceId) {
  // Leaves the timings at their defaults; the monitor keeps references to `bridge` and `client`,
  // not copies.
  return std::make_unique<StateMonitor>(std::move(mqt), bridge, client, std::move(instanceId));
}

}  // namespace tarvel::router
