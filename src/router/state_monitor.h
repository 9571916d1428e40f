// StateMonitor: polls the bridge on a task of its own ("polling") and turns changes of light and
// sensor states into event reports on the bus.
// Start/Stop/TestConnection/SetPollFailureHandler: the bridge session's task (Stop also the
// signal task, at shutdown). Set*: the start-up and routing tasks. monitor(): the polling task.
// Apply*/KnownDevices: the event stream's task. The state maps: under statesMu.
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
#include "tesk/address.h"
#include "tesk/message.h"
#include "tesk/mqtt_transport.h"

namespace tarvel::router {

// How long the polling task waits; the real values are the defaults.
struct StateMonitorTimings {
  // After a failed list, and added to a cycle that read neither a sensor nor a light.
  std::chrono::milliseconds errorPause = std::chrono::seconds(30);
  // Converts the configured interval (whole seconds) into the pause before each cycle.
  std::chrono::milliseconds intervalUnit = std::chrono::seconds(1);
  // How long a record read because of the event stream outranks the polls, whose answers
  // may be older; and how late the stream may bring an event a poll reported first.
  std::chrono::milliseconds streamLag = std::chrono::seconds(2);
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

  // With a handler set, a failed list ends the polling task at once and hands the error to
  // the handler (on the polling task), whose owner then tests and reconnects the bridge.
  // Without one the task rests and polls again. Any task; null removes it, and once that
  // returns the old handler is not called any more. The handler must not call back here.
  using PollFailureFn = std::function<void(const std::string& reason)>;
  void SetPollFailureHandler(PollFailureFn handler);
  // Changes pushed by the bridge's event stream (state_monitor_events.cc). Any task; they take
  // statesMu as the poll cycle does, so each change is reported once, by whichever sees it
  // first. Reports a button event at once; the poll that then reads it does not report it
  // again, so two presses between two polls give two reports.
  void ApplyButtonEvent(int sensorId, int buttonEvent);
  // Runs the poll's rules on one record read because the stream announced a change. For
  // timings.streamLag after, polls leave that record alone: their answer may be older.
  void ApplySensorRecord(const hue::HueSensor& sensor);
  void ApplyLightRecord(const hue::HueLight& light);
  // The sensors and lights known so far, for translating stream events.
  hue::V1Devices KnownDevices() const;
  // True when a poll since `since` reported a button event, a presence change or a light
  // change that the stream has not delivered within timings.streamLag: a stream opened at
  // `since` that does this has died without closing.
  bool StreamMissedAChange(std::chrono::steady_clock::time_point since) const;

 private:
  using SteadyClock = std::chrono::steady_clock;

  void monitor();
  // A list failed: true when the task must end (a failure handler took the error).
  bool handOverFailure(const std::string& reason);
  // One record through the poll's rules; statesMu held.
  void processSensor(const hue::HueSensor& sensor);
  void processLight(const hue::HueLight& light);
  // statesMu held. True when the stream already reported this button event; otherwise notes
  // that the poll reports it, so the stream's late copy is not reported again.
  bool buttonEventAlreadyReported(int sensorId, double value);
  bool readByStreamLately(const std::map<int, SteadyClock::time_point>& reads, int id) const;
  // statesMu held. The poll reported a change of sensor ('s') or light ('l') `id` that the
  // stream, when alive, delivers too; the stream's delivery clears it.
  void notePollFirst(char kind, int id);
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
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const std::string instanceId;
  const StateMonitorTimings timings;
  PublishFn publishForTest;  // set before the task starts

  std::atomic<int64_t> interval{2};  // seconds
  std::atomic<bool> isRunnning{false};
  std::atomic<int> dimmerMaxValue{255};

  // Button events one side reported and the other has not seen yet.
  struct ButtonEchoes {
    std::vector<double> fromStream;  // since the last poll of the sensor, oldest first
    std::optional<double> fromPoll;
    SteadyClock::time_point polledAt;
  };

  // Guards the maps below: the poll cycle and the stream's Apply* calls. Reports are published
  // with it held; no bridge request is made with it held.
  mutable std::mutex statesMu;
  std::map<int, hue::HueSensor> sensorStates;
  std::map<int, hue::HueLight> lightsStates;
  std::map<int, double> batteryLevels;
  std::map<int, ButtonEchoes> buttonEchoes;
  std::map<int, SteadyClock::time_point> sensorStreamReads;  // when Apply*Record took them
  std::map<int, SteadyClock::time_point> lightStreamReads;
  std::map<std::pair<char, int>, SteadyClock::time_point> pollFirst;  // oldest report kept
  // The last list answers, so that one identical byte for byte is not read again. An identical
  // light answer changes nothing (every light in it is stored with that "on" and "bri"); an
  // identical sensor answer reports again only the sensors kept in sensorsStillUpdated (no
  // "lastupdated", or a value the cycle could not take). Whatever changes the three maps
  // outside a poll cycle must clear both memos.
  // Set when the stream's records changed the stored state; the polling task then forgets
  // both answers.
  std::atomic<bool> storedStateChanged{false};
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
  PollFailureFn pollFailureHandler;  // guarded by taskMu
  std::thread task;           // guarded by taskMu
};

std::unique_ptr<StateMonitor> NewStateMonitor(std::shared_ptr<tesk::MqttTransport> mqt,
                                              const hue::BridgeSlot& bridge,
                                              hue::HueClient& client, std::string instanceId);

}  // namespace tarvel::router
