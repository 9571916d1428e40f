#include "src/bridge/state_monitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "src/devices/device_rules.h"

namespace tarvel::router {
namespace {

// Longest pause polling takes, so that a huge configured interval cannot overflow the clock
// arithmetic of the timer.
constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24 * 365);

}  // namespace

StateMonitor::StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                           hue::HueClient& client, std::string instanceId,
                           StateMonitorTimings timings)
    : bridge(bridge),
      client(client),
      timings(timings),
      devices(std::move(mqt), bridge, client, std::move(instanceId), timings.devices, &task) {}

StateMonitor::~StateMonitor() { task.Stop(); }

void StateMonitor::SetPoolingInterval(int64_t seconds) {
  task.Run([&] { interval = seconds; });
}
int StateMonitor::DimmerMaxValue() const { return devices.DimmerMaxValue(); }
bool StateMonitor::IsRunning() {
  return task.Run([this] { return running; });
}
bool StateMonitor::TaskActiveForTest() {
  return task.Run([this] { return running && cycleTimer != 0; });
}
void StateMonitor::SetPublishForTest(PublishFn publish) {
  devices.SetPublishForTest(std::move(publish));
}

bool StateMonitor::isSensorUpdated(const nlohmann::json& previous, const nlohmann::json& current) {
  return IsSensorUpdated(previous, current);
}
int64_t StateMonitor::LevelFromBrightness(int brightness, int dimmerMaxValue) {
  return router::LevelFromBrightness(brightness, dimmerMaxValue);
}
std::string StateMonitor::ButtonEventText(double value) { return router::ButtonEventText(value); }

void StateMonitor::processSensors(const std::vector<hue::HueSensor>& sensors) {
  devices.TakeSensors(sensors, SteadyClock::now());
}

void StateMonitor::processLights(const std::vector<hue::HueLight>& lights) {
  devices.TakeLights(lights, SteadyClock::now());
}

void StateMonitor::processGroups(const std::vector<hue::HueGroup>& groups,
                                 const std::vector<hue::HueScene>& scenes) {
  devices.TakeGroups(groups, scenes, SteadyClock::now());
}

void StateMonitor::readGroups(const hue::HueBridge& handle) {
  const auto readAt = SteadyClock::now();
  auto groups = client.GetGroupsIfChanged(handle, groupsAnswer);
  if (!groups) {
    spdlog::debug("Adapter can't get groups from hue hub . Err {}", groups.error().text);
    return;
  }
  if (*groups) lastGroups = std::move(**groups);
  auto scenes = client.GetScenesIfChanged(handle, scenesAnswer);
  if (!scenes) {
    // Without its scenes a room would seem to have lost them all.
    spdlog::debug("Adapter can't get scenes from hue hub . Err {}", scenes.error().text);
    return;
  }
  if (*scenes) lastScenes = std::move(**scenes);
  devices.TakeGroups(lastGroups, lastScenes, readAt);
}

void StateMonitor::SetPollFailureHandler(PollFailureFn handler) {
  task.Run([&] { pollFailureHandler = std::move(handler); });
}

bool StateMonitor::handOverFailure(const std::string& reason) {
  if (!pollFailureHandler) return false;
  running = false;
  ++pollGeneration;
  pollFailureHandler(reason);
  return true;
}

void StateMonitor::Start() {
  task.Run([this] {
    if (running) return;
    running = true;
    cycle = 0;
    scheduleCycle(++pollGeneration, intervalPause());
  });
}

void StateMonitor::Stop() {
  task.Run([this] {
    if (!running) return;
    running = false;
    ++pollGeneration;  // a step of the cycle in progress makes no further request
    task.Cancel(cycleTimer);
    cycleTimer = 0;
    spdlog::debug("Polling ended");
  });
}

tesk::Status StateMonitor::TestConnection() {
  return task.Run([this]() -> tesk::Status {
    auto lights = client.GetLights(*bridge.Load());
    if (!lights) return std::unexpected(lights.error());
    return {};
  });
}

std::chrono::milliseconds StateMonitor::intervalPause() const {
  const int64_t seconds = interval;
  const int64_t unit = timings.intervalUnit.count();
  if (seconds <= 0 || unit <= 0) return std::chrono::milliseconds::zero();
  if (seconds > kLongestPause.count() / unit) return kLongestPause;
  return std::chrono::milliseconds(seconds * unit);
}

void StateMonitor::scheduleCycle(uint64_t generation, std::chrono::milliseconds pause) {
  task.Cancel(cycleTimer);
  cycleTimer =
      task.ScheduleAfter(std::clamp(pause, std::chrono::milliseconds::zero(), kLongestPause),
                         [this, generation] { pollSensors(generation); });
}

void StateMonitor::pollSensors(uint64_t generation) {
  cycleTimer = 0;
  if (generation != pollGeneration) return;
  cycleHandle = bridge.Load();  // read at every cycle: a new pairing applies at once
  if (devices.TakeChangedOutsidePolls()) {
    // What is held changed since: an answer identical to the last must be read.
    sensorsAnswer = {};
    lightsAnswer = {};
    groupsAnswer = {};
    scenesAnswer = {};
  }
  const auto sensorsReadAt = SteadyClock::now();
  auto sensors = client.GetSensorsIfChanged(*cycleHandle, sensorsAnswer);
  ++cycle;
  if (generation != pollGeneration) return;  // stopped during the request
  if (!sensors) {
    spdlog::debug("Adapter can't get sensors from hue hub . Err {}", sensors.error().text);
    if (handOverFailure(sensors.error().text)) return;
    scheduleCycle(generation, timings.errorPause + intervalPause());
    return;
  }
  if (*sensors) {
    devices.TakeSensors(**sensors, sensorsReadAt);
    sensorsAnswerEmpty = (*sensors)->empty();
    sensorsStillUpdated = devices.SensorsStillUpdated(**sensors);
  } else {
    devices.TakeSensors(sensorsStillUpdated, sensorsReadAt);
    sensorsStillUpdated = devices.SensorsStillUpdated(sensorsStillUpdated);
  }
  if (cycle <= 3) return endCycle(generation, /*lightsRead=*/false);
  // Behind the jobs waiting now (a light change, say): they get the bridge first.
  task.Post([this, generation] { pollLights(generation); });
}

void StateMonitor::pollLights(uint64_t generation) {
  // Stopped meanwhile (the bridge forgotten, say): no further request with this handle.
  if (generation != pollGeneration) return;
  const auto lightsReadAt = SteadyClock::now();
  auto lights = client.GetLightsIfChanged(*cycleHandle, lightsAnswer);
  if (generation != pollGeneration) return;
  cycle = 0;
  if (!lights) {
    spdlog::debug("Adapter can't get lights from hue hub . Err {}", lights.error().text);
    if (handOverFailure(lights.error().text)) return;
    scheduleCycle(generation, timings.errorPause + intervalPause());
    return;
  }
  if (*lights) {
    devices.TakeLights(**lights, lightsReadAt);
    lightsAnswerEmpty = (*lights)->empty();
  }
  readGroups(*cycleHandle);
  // Without the event stream nothing tells of new v2 devices: every fourth light poll reads
  // them (the first at once).
  if (cycleHandle->httpsPort != 0 && !devices.V2StreamOpen() && lightPolls++ % 4 == 0) {
    (void)devices.ReadV2(*cycleHandle);  // a failure keeps what is held
  }
  endCycle(generation, !lightsAnswerEmpty);
}

void StateMonitor::endCycle(uint64_t generation, bool lightsRead) {
  if (generation != pollGeneration) return;
  // A bridge without sensors that read no light either rests longer.
  const auto rest =
      sensorsAnswerEmpty && !lightsRead ? timings.errorPause : std::chrono::milliseconds::zero();
  scheduleCycle(generation, rest + intervalPause());
}

}  // namespace tarvel::router
