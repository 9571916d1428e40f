#include "src/bridge/state_monitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "common/thread_name.h"
#include "src/devices/device_rules.h"

namespace tarvel::router {
namespace {

// Longest pause the polling task takes, so that a huge configured interval cannot overflow
// the clock arithmetic of the wait.
constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24 * 365);

DeviceStatesOptions devicesOptions(const StateMonitorTimings& timings) {
  DeviceStatesOptions options = timings.devices;
  options.streamLag = timings.streamLag;
  return options;
}

}  // namespace

StateMonitor::StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                           hue::HueClient& client, std::string instanceId,
                           StateMonitorTimings timings)
    : bridge(bridge),
      client(client),
      timings(timings),
      devices(std::move(mqt), bridge, client, std::move(instanceId), devicesOptions(timings)) {}

StateMonitor::~StateMonitor() {
  std::thread finishing;
  {
    std::scoped_lock lock(taskMu);
    shuttingDown = true;
    finishing = std::move(task);
  }
  wake.notify_all();
  if (finishing.joinable()) finishing.join();
}

void StateMonitor::SetPoolingInterval(int64_t seconds) { interval.store(seconds); }
void StateMonitor::SetDimmerMaxValue(int value) { devices.SetDimmerMaxValue(value); }
int StateMonitor::DimmerMaxValue() const { return devices.DimmerMaxValue(); }
bool StateMonitor::IsRunning() const { return isRunnning.load(); }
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
  task = std::thread(&StateMonitor::monitor, this);
}

void StateMonitor::Stop() {
  {
    std::scoped_lock lock(taskMu);
    isRunnning.store(false);
  }
  wake.notify_all();
}

bool StateMonitor::TaskActiveForTest() {
  std::scoped_lock lock(taskMu);
  return taskActive;
}

tesk::Status StateMonitor::TestConnection() {
  auto lights = client.GetLights(*bridge.Load());
  if (!lights) return std::unexpected(lights.error());
  return {};
}

bool StateMonitor::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(taskMu);
  const auto ended = [this] { return shuttingDown || !isRunnning.load(); };
  if (wake.wait_for(lock, std::clamp(duration, std::chrono::milliseconds::zero(), kLongestPause),
                    ended)) {
    taskActive = false;  // decided under the lock: from here on Start begins a new task
    return false;
  }
  return true;
}

std::chrono::milliseconds StateMonitor::intervalPause() const {
  const int64_t seconds = interval.load();
  const int64_t unit = timings.intervalUnit.count();
  if (seconds <= 0 || unit <= 0) return std::chrono::milliseconds::zero();
  if (seconds > kLongestPause.count() / unit) return kLongestPause;
  return std::chrono::milliseconds(seconds * unit);
}

void StateMonitor::monitor() {
  NameThisThread("polling");
  pollUntilStopped();
  spdlog::debug("Polling ended");
}

void StateMonitor::pollUntilStopped() {
  int cycle = 0;
  while (true) {
    if (!pause(intervalPause())) return;
    const auto handle = bridge.Load();  // read at every cycle: a new pairing applies at once
    if (devices.TakeChangedOutsidePolls()) {
      // What is held changed since: an answer identical to the last must be read.
      sensorsAnswer = {};
      lightsAnswer = {};
      groupsAnswer = {};
      scenesAnswer = {};
    }
    const auto sensorsReadAt = SteadyClock::now();
    auto sensors = client.GetSensorsIfChanged(*handle, sensorsAnswer);
    ++cycle;
    if (!sensors) {
      spdlog::debug("Adapter can't get sensors from hue hub . Err {}", sensors.error().text);
      if (handOverFailure(sensors.error().text)) return;
      if (!pause(timings.errorPause)) return;
      continue;
    }
    if (*sensors) {
      devices.TakeSensors(**sensors, sensorsReadAt);
      sensorsAnswerEmpty = (*sensors)->empty();
      sensorsStillUpdated = devices.SensorsStillUpdated(**sensors);
    } else {
      devices.TakeSensors(sensorsStillUpdated, sensorsReadAt);
      sensorsStillUpdated = devices.SensorsStillUpdated(sensorsStillUpdated);
    }

    bool lightsRead = false;
    // Stopped meanwhile (the bridge forgotten, say): no further request with this handle.
    if (cycle > 3 && isRunnning.load()) {
      const auto lightsReadAt = SteadyClock::now();
      auto lights = client.GetLightsIfChanged(*handle, lightsAnswer);
      if (!lights) {
        spdlog::debug("Adapter can't get lights from hue hub . Err {}", lights.error().text);
        if (handOverFailure(lights.error().text)) return;
        if (!pause(timings.errorPause)) return;
        cycle = 0;
        continue;
      }
      if (*lights) {
        devices.TakeLights(**lights, lightsReadAt);
        lightsAnswerEmpty = (*lights)->empty();
      }
      readGroups(*handle);
      // Without the event stream nothing tells of new v2 devices: every fourth light poll
      // reads them (the first at once).
      if (handle->httpsPort != 0 && !devices.V2StreamOpen() && lightPolls++ % 4 == 0) {
        (void)devices.ReadV2(*handle);  // a failure keeps what is held
      }
      lightsRead = !lightsAnswerEmpty;
      cycle = 0;
    }
    if (sensorsAnswerEmpty && !lightsRead) {
      if (!pause(timings.errorPause)) return;
    }

    std::scoped_lock lock(taskMu);
    if (!isRunnning.load()) {
      taskActive = false;  // from here on Start begins a new task
      return;
    }
  }
}

}  // namespace tarvel::router
