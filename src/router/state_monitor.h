// StateMonitor: polls the bridge on a task of its own and turns changes of light and sensor
// states into event reports on the bus.
// Start/Stop/Set*/TestConnection: the start-up, main-loop and routing tasks. monitor() and the
// process*/send* steps: the polling task only, which alone owns the three state maps.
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
#include <string>
#include <thread>
#include <vector>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "tesk/address.h"
#include "tesk/error.h"
#include "tesk/message.h"
#include "tesk/mqtt_transport.h"

namespace tarvel::router {

// How long the polling task waits; the real values are the defaults.
struct StateMonitorTimings {
  // After a failed list, and added to a cycle that read neither a sensor nor a light.
  std::chrono::milliseconds errorPause = std::chrono::seconds(30);
  // Converts the configured interval (whole seconds) into the pause before each cycle.
  std::chrono::milliseconds intervalUnit = std::chrono::seconds(1);
};

class StateMonitor {
 public:
  // Receives every report instead of the transport (unit tests).
  using PublishFn = std::function<void(tesk::Address&, const tesk::TeskMessage&)>;

  // `bridge` and `client` must outlive the monitor.
  StateMonitor(std::shared_ptr<tesk::MqttTransport> mqt, hue::BridgeSlot& bridge,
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
  // yet (it ends only after a successful cycle) is kept and carries on polling, so there is
  // never more than one polling task.
  void Start();
  // Clears the running flag; the task ends after its next successful poll cycle.
  void Stop();
  bool IsRunning() const;

  // Lists the lights through the bridge slot's handle: success when the bridge answers.
  [[nodiscard]] tesk::Status TestConnection();

  // Pure steps, public so tests and the benchmark can drive a cycle without a task.
  // False only when both states hold "lastupdated" of the same JSON kind and equal value.
  static bool isSensorUpdated(const nlohmann::json& previous, const nlohmann::json& current);
  void processSensors(const std::vector<hue::HueSensor>& sensors);
  void processLights(const std::vector<hue::HueLight>& lights);
  // The level reported for a brightness on the given dimmer scale (254 -> 99 on 100).
  static int64_t LevelFromBrightness(int brightness, int dimmerMaxValue);
  // A button event as the hub wants it: the shortest decimal text of the 32-bit float, never
  // with an exponent (1002 -> "1002").
  static std::string ButtonEventText(double value);

  // Set before Start and before any process* call.
  void SetPublishForTest(PublishFn publish);

 private:
  void monitor();
  // Keeps those of `sensors` that reading the same answer again would still report.
  void keepSensorsStillUpdated(const std::vector<hue::HueSensor>& sensors);
  // Sleeps, waking early when the object is being destroyed; false then.
  bool pause(std::chrono::milliseconds duration);
  std::chrono::milliseconds intervalPause() const;
  void publish(const std::string& service, const std::string& serviceAddress,
               const tesk::TeskMessage& msg);
  void sendButtonReport(double value, int id);
  void sendPresenceReport(bool value, int id);
  void sendTemperatureReport(double value, int id);
  void sendLightLevelReport(double value, int id);
  void sendBatteryReport(double value, int id);

  // Set at construction, read-only after.
  const std::shared_ptr<tesk::MqttTransport> mqt;
  hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const std::string instanceId;
  const StateMonitorTimings timings;
  PublishFn publishForTest;  // set before the task starts

  std::atomic<int64_t> interval{2};  // seconds
  std::atomic<bool> isRunnning{false};
  std::atomic<int> dimmerMaxValue{255};

  // Owned by the polling task (or by the caller of process* when no task runs).
  std::map<int, hue::HueSensor> sensorStates;
  std::map<int, hue::HueLight> lightsStates;
  std::map<int, double> batteryLevels;
  // The last list answers, so that one identical byte for byte is not read again. An identical
  // light answer changes nothing (every light in it is stored with that "on" and "bri"); an
  // identical sensor answer reports again only the sensors kept in sensorsStillUpdated (no
  // "lastupdated", or a value the cycle could not take). Whatever changes the three maps
  // outside a poll cycle must clear both memos.
  hue::ListAnswerMemo sensorsAnswer;
  hue::ListAnswerMemo lightsAnswer;
  std::vector<hue::HueSensor> sensorsStillUpdated;
  bool sensorsAnswerEmpty = false;
  bool lightsAnswerEmpty = false;

  // Guards the task handle, its liveness and the shutdown wake-up.
  std::mutex taskMu;
  std::condition_variable wake;
  bool shuttingDown = false;  // guarded by taskMu
  bool taskActive = false;    // guarded by taskMu: a polling task runs and has not decided to end
  std::thread task;           // guarded by taskMu
};

std::unique_ptr<StateMonitor> NewStateMonitor(std::shared_ptr<tesk::MqttTransport> mqt,
                                              hue::BridgeSlot& bridge, hue::HueClient& client,
                                              std::string instanceId);

}  // namespace tarvel::router
