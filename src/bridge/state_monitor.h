// StateMonitor: polls the bridge on the bridge task and hands what it reads to the device
// states it owns (DeviceStates), which report the changes. It holds the bridge task
// ("bridge"), the one task of the bridge side: the polls, the light changes and device reads
// of the device states, the session's jobs, the stream's checks and the light search all run
// on it, one at a time, as the bridge's one kept-alive connection would have them anyway.
// The event stream and the router reach the devices through Devices().
// Every operation runs on the bridge task; called from another task it is handed over and
// waited for. The poll cycles are scheduled jobs of that task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "hue/v2_events.h"
#include "src/devices/device_states.h"
#include "src/devices/task_queue.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::router {

// How long polling waits; the real values are the defaults.
struct StateMonitorTimings {
  // After a failed list, and added to a cycle that read neither a sensor nor a light.
  std::chrono::milliseconds errorPause = std::chrono::seconds(30);
  // Converts the configured interval (whole seconds) into the pause before each cycle.
  std::chrono::milliseconds intervalUnit = std::chrono::seconds(1);
  // The pace of light changes, their retries, and how late the stream may be.
  DeviceStatesOptions devices{};
};

class StateMonitor {
 public:
  // Receives every report instead of the transport (unit tests).
  using PublishFn = std::function<void(tesk::Address&, const tesk::TeskMessage&)>;

  // `bridge` and `client` must outlive the monitor. Starts the bridge task.
  StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
               hue::HueClient& client, std::string instanceId, StateMonitorTimings timings = {});
  // Stops the bridge task (a bridge request in progress runs to its time-out first).
  ~StateMonitor();
  StateMonitor(const StateMonitor&) = delete;
  StateMonitor& operator=(const StateMonitor&) = delete;

  // The bridge task. Whoever uses it must be freed before the monitor, or stop it first.
  TaskQueue& Task() { return task; }

  void SetPoolingInterval(int64_t seconds);
  int DimmerMaxValue() const;  // as the device states read it

  // Polling begins after the interval's pause, unless it runs already.
  void Start();
  // Polling ends: the next cycle is not run, and a cycle in progress makes no further request
  // (the request in flight runs to its time-out).
  void Stop();
  bool IsRunning();
  // A cycle is scheduled or under way.
  bool TaskActiveForTest();

  // Lists the lights through the bridge slot's handle: success when the bridge answers.
  [[nodiscard]] tesk::Status TestConnection();

  // The device states: what the bridge last said, the changes still wanted, the reports.
  DeviceStates& Devices() { return devices; }

  // Pure steps, public so tests and the benchmark can drive a cycle without polling.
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

  // With a handler set, a failed list ends polling at once and hands the error to the
  // handler (on the bridge task), whose owner then tests and reconnects the bridge. Without
  // one polling rests and goes on. Null removes it.
  using PollFailureFn = std::function<void(const std::string& reason)>;
  void SetPollFailureHandler(PollFailureFn handler);

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The steps of one cycle, each a job of its own so that light changes and other jobs get
  // the bridge between them. Each ends when `generation` is no longer the current one.
  void pollSensors(uint64_t generation);
  void pollLights(uint64_t generation);
  void endCycle(uint64_t generation, bool lightsRead);
  // Polling rests `pause`, then the next cycle begins.
  void scheduleCycle(uint64_t generation, std::chrono::milliseconds pause);
  // A list failed: true when polling ends (a failure handler took the error).
  bool handOverFailure(const std::string& reason);
  std::chrono::milliseconds intervalPause() const;
  // At each light poll: the rooms and zones and their scenes. A failure is logged and leaves
  // them as they were; the lights were read, so the bridge is there.
  void readGroups(const hue::HueBridge& handle);

  // Set at construction, read-only after.
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const StateMonitorTimings timings;
  TaskQueue task{"bridge"};
  DeviceStates devices;  // on `task`

  // Bridge task only.
  int64_t interval = 2;  // seconds
  bool running = false;
  uint64_t pollGeneration = 0;  // each Start and Stop makes a new one
  TaskQueue::TimerId cycleTimer = 0;
  int cycle = 0;
  std::shared_ptr<const hue::HueBridge> cycleHandle;  // read at each cycle's start
  PollFailureFn pollFailureHandler;

  // Bridge task only. The last list answers, so that one identical byte for byte is not read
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
};

}  // namespace tarvel::router
