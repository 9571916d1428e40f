// StateMonitor: polls the bridge on a task of its own and hands what it reads to the device
// states it owns (DeviceStates), which report the changes. The event stream and the router
// reach those through Devices().
// Start/Stop/Set*/TestConnection: the start-up, main-loop, bridge session and routing tasks.
// monitor(): the polling task ("polling").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "hue/v2_events.h"
#include "src/devices/device_states.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::router {

// How long the polling task waits; the real values are the defaults.
struct StateMonitorTimings {
  // After a failed list, and added to a cycle that read neither a sensor nor a light.
  std::chrono::milliseconds errorPause = std::chrono::seconds(30);
  // Converts the configured interval (whole seconds) into the pause before each cycle.
  std::chrono::milliseconds intervalUnit = std::chrono::seconds(1);
  // How late the stream may bring an event a poll reported first.
  std::chrono::milliseconds streamLag = std::chrono::seconds(2);
  // The pace of light changes and their retries (streamLag above replaces its own).
  DeviceStatesOptions devices{};
};

class StateMonitor {
 public:
  // Receives every report instead of the transport (unit tests).
  using PublishFn = std::function<void(tesk::Address&, const tesk::TeskMessage&)>;

  // `bridge` and `client` must outlive the monitor.
  StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
               hue::HueClient& client, std::string instanceId, StateMonitorTimings timings = {});
  // Wakes the pauses, then ends and joins the polling task (a bridge request in progress runs
  // to its time-out first). The service never destroys its monitor; tests do.
  ~StateMonitor();
  StateMonitor(const StateMonitor&) = delete;
  StateMonitor& operator=(const StateMonitor&) = delete;

  void SetPoolingInterval(int64_t seconds);
  void SetDimmerMaxValue(int value);  // 255 or 100
  int DimmerMaxValue() const;

  // Starts the polling task unless one is alive. A task that was stopped but has not ended
  // yet (it is still inside a cycle) is kept and carries on polling, so there is never more
  // than one polling task.
  void Start();
  // Clears the running flag and wakes the task's pause: the task ends there, or after the
  // cycle in progress (a bridge request runs to its time-out first). Returns at once.
  void Stop();
  bool IsRunning() const;
  // A polling task runs and has not decided to end.
  bool TaskActiveForTest();

  // Lists the lights through the bridge slot's handle: success when the bridge answers.
  [[nodiscard]] tesk::Status TestConnection();

  // The device states: what the bridge last said, the changes still wanted, the reports.
  DeviceStates& Devices() { return devices; }

  // Pure steps, public so tests and the benchmark can drive a cycle without a task.
  static bool isSensorUpdated(const nlohmann::json& previous, const nlohmann::json& current);
  // Hand a poll's answers to the device states, read now.
  void processSensors(const std::vector<hue::HueSensor>& sensors);
  void processLights(const std::vector<hue::HueLight>& lights);
  void processGroups(const std::vector<hue::HueGroup>& groups,
                     const std::vector<hue::HueScene>& scenes);
  static int64_t LevelFromBrightness(int brightness, int dimmerMaxValue);
  static std::string ButtonEventText(double value);

  // Set before Start and before any process* call.
  void SetPublishForTest(PublishFn publish);

  // With a handler set, a failed list ends the polling task at once and hands the error to
  // the handler (on the polling task), whose owner then tests and reconnects the bridge.
  // Without one the task rests and polls again. Any task; null removes it, and once that
  // returns the old handler is not called any more. The handler must not call back here.
  using PollFailureFn = std::function<void(const std::string& reason)>;
  void SetPollFailureHandler(PollFailureFn handler);

 private:
  using SteadyClock = std::chrono::steady_clock;

  void monitor();
  void pollUntilStopped();
  // A list failed: true when the task must end (a failure handler took the error).
  bool handOverFailure(const std::string& reason);
  // Sleeps, waking early when stopped or destroyed; false then, and the task must end.
  bool pause(std::chrono::milliseconds duration);
  std::chrono::milliseconds intervalPause() const;
  // At each light poll: the rooms and zones and their scenes. A failure is logged and leaves
  // them as they were; the lights were read, so the bridge is there.
  void readGroups(const hue::HueBridge& handle);

  // Set at construction, read-only after.
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const StateMonitorTimings timings;
  DeviceStates devices;

  std::atomic<int64_t> interval{2};  // seconds
  std::atomic<bool> isRunnning{false};

  // Polling task only. The last list answers, so that one identical byte for byte is not read
  // again. An identical light answer changes nothing; an identical sensor answer reports
  // again only the sensors kept in sensorsStillUpdated (no "lastupdated", or a value the cycle
  // could not take). When the device states changed outside a poll, both are forgotten.
  hue::ListAnswerMemo sensorsAnswer;
  hue::ListAnswerMemo lightsAnswer;
  // The groups and scenes are handed over whole at every light poll, read again or not, so
  // that a light gaining a colour temperature or a failed read in between is caught up.
  hue::ListAnswerMemo groupsAnswer;
  hue::ListAnswerMemo scenesAnswer;
  std::vector<hue::HueGroup> lastGroups;
  std::vector<hue::HueScene> lastScenes;
  std::vector<hue::HueSensor> sensorsStillUpdated;
  int lightPolls = 0;  // light polls without the event stream, for the v2 reads
  bool sensorsAnswerEmpty = false;
  bool lightsAnswerEmpty = false;

  // Guards the task handle, its liveness and the shutdown wake-up.
  std::mutex taskMu;
  std::condition_variable wake;
  bool shuttingDown = false;  // guarded by taskMu
  bool taskActive = false;    // guarded by taskMu: a polling task runs and has not decided to end
  PollFailureFn pollFailureHandler;  // guarded by taskMu
  std::thread task;                  // guarded by taskMu
};

}  // namespace tarvel::router
