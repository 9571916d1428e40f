// DeviceStates: the one owner of the state of the bridge's lights, sensors, rooms and zones.
// For every light, sensor, room and zone it holds what the bridge last said, and for every
// light and group the change still wanted. The poller and the event stream hand it what they
// read; the router hands it light and group commands and goes on at once. It alone sends
// those changes (paced, merged and retried on a task of its own, "light-changes"), decides
// and publishes the device reports, answers the hub's requests for a device's state, and
// decides when a room's or zone's description must be sent again.
// Take*/KnownDevices/StreamMissedAChange: the polling and event stream tasks. Want, Ask,
// IsKnownRoomOrZone and GroupSceneId: the routing task. The sender: its own task. Everything
// else: any task. Lock rules: statesMu guards the stored states, the pending changes and
// requests; reports are published and the group things handler is called with it held; no
// bridge request is made with it held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "hue/v2_events.h"
#include "src/things/group_things.h"
#include "src/devices/change_pacer.h"
#include "src/devices/light_change.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::router {

struct DeviceStatesOptions {
  // Light changes the bridge is sent in any one second; 0: unpaced, every command sent as it
  // comes, none merged.
  int lightChangesPerSecond = 10;
  // Group changes, paced apart from light changes: each is a broadcast to all the group's
  // lights, and the bridge takes about one a second. 0: unpaced, none merged.
  int groupChangesPerSecond = 1;
  PacerTimings refusedPause{};
  // A change the bridge keeps refusing (overloaded, unreachable) is dropped after this long.
  std::chrono::milliseconds giveUpAfter = std::chrono::seconds(10);
  // How late the event stream may bring an event a poll reported first.
  std::chrono::milliseconds streamLag = std::chrono::seconds(2);
};

// One hub command for a light or group, and what the hub is told once the bridge takes it.
struct LightCommand {
  LightChange change{};
  std::string serviceAddress{};  // "l3_0" or "g1_0": where the report goes
  std::string corid{};           // the command's uid
  enum class Report { kNone, kBinary, kLevel, kColour } report = Report::kNone;
  int64_t level = 0;  // kLevel: on the hub's scale
  // kColour: the components reported once the bridge takes the change, as sent.
  tesk::IntMap colour{};
  // kColour: a colour temperature asked in Kelvin. It becomes "ct" when the change is sent,
  // held inside the light's own range, and is reported as "temp".
  std::optional<int64_t> kelvin{};
  // Hold-to-dim. A start or a stop never merges with another command. A stop while no sweep
  // runs changes nothing; after one the light is read and its level reported.
  enum class Sweep { kNone, kStart, kStop } sweep = Sweep::kNone;
  // Colour and scene commands: a light the bridge does not know is not changed, and logged
  // as "Can't find light with id = %d".
  bool mustExist = false;
};

// Rooms and zones whose description the hub must be given (again), and those gone.
struct GroupThingChanges {
  std::vector<model::GroupThingInfo> included;
  std::vector<int> excluded;
  bool empty() const { return included.empty() && excluded.empty(); }
};

// A hub's request for a device's state ("cmd.*.get_report"). The answer goes to the device
// event topic of `service` and `serviceAddress`, with `corid`.
struct DeviceAsk {
  enum class Kind {
    kColour,       // a light's "evt.color.report"
    kLightScene,   // a light's effect or alert, "evt.scene.report"
    kSwitchScene,  // a switch's last button event, "evt.scene.report"
    kBattery,
    kPresence,
    kTemperature,
    kLightLevel,
  } kind = Kind::kColour;
  int id = 0;        // the bridge's light or sensor number
  std::string type;  // the request's, for the log
  std::string service;
  std::string serviceAddress;
  std::string corid;
  bool ofLight() const { return kind == Kind::kColour || kind == Kind::kLightScene; }
};

class DeviceStates {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives every report instead of the transport (unit tests).
  using PublishFn = std::function<void(tesk::Address&, const tesk::TeskMessage&)>;

  // `bridge` and `client` must outlive the object. Starts the sender task.
  DeviceStates(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
               hue::HueClient& client, std::string instanceId, DeviceStatesOptions options = {});
  // Ends the sender task after the request in flight; pending changes are dropped.
  ~DeviceStates();
  DeviceStates(const DeviceStates&) = delete;
  DeviceStates& operator=(const DeviceStates&) = delete;

  void SetDimmerMaxValue(int value);  // 255 or 100
  int DimmerMaxValue() const { return dimmerMaxValue.load(); }
  void SetPublishForTest(PublishFn publish);  // before any other call
  // Receives the rooms and zones that appeared, changed or went, with statesMu held; it must
  // not call back here. Null removes it; once that returns it is not called any more.
  using GroupThingsFn = std::function<void(const GroupThingChanges&)>;
  void SetGroupThingsHandler(GroupThingsFn handler);

  // --- Commands (change_queue.cc) ---
  // Queues the change; merges it into the target's change that has not left yet. Light and
  // group changes each keep their own pace.
  void Want(ChangeTarget target, LightCommand command);
  void Want(int light, LightCommand command) {
    Want(ChangeTarget::Light(light), std::move(command));
  }
  // Answers from the state held. A device not known yet, or a light with changes still to
  // send, is answered by the sender task after reading it or sending them.
  void Ask(DeviceAsk ask);
  // Test hook: waits until no change or request is pending or in flight; false on time-out.
  bool WaitIdleForTest(std::chrono::milliseconds timeout);

  // --- What the bridge says (device_reads.cc) ---
  // A connection was made (start, reconnection, pairing): the next read of each switch is its
  // baseline, not a press.
  void Rebaseline();
  // A poll's answers; `readAt` is when the request went out. A record older than what is held
  // (the stream's, or a change the bridge accepted since) is skipped.
  void TakeSensors(const std::vector<hue::HueSensor>& sensors, Clock::time_point readAt);
  void TakeLights(const std::vector<hue::HueLight>& lights, Clock::time_point readAt);
  // Of `sensors` (a poll answer identical to the last), those that reading it again reports.
  std::vector<hue::HueSensor> SensorsStillUpdated(const std::vector<hue::HueSensor>& sensors);
  // True once after anything but a poll changed what is held: the poller then reads an answer
  // identical to its last one again.
  bool TakeChangedOutsidePolls();

  // The event stream's changes. A button event is reported at once; the poll that then reads
  // it does not report it again, so two presses between two polls give two reports.
  void TakeButtonEvent(int sensorId, int buttonEvent);
  void TakeSensorRecord(const hue::HueSensor& sensor, Clock::time_point readAt = Clock::now());
  void TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt = Clock::now());
  // Reads the lights and sensors when none were read since the last Rebaseline (the stream
  // opens before the first poll). On the calling task.
  void ReadUnknown(const hue::HueBridge& handle);
  hue::V1Devices KnownDevices() const;

  // --- Rooms and zones (device_groups.cc) ---
  // A light poll's groups and scenes, after its lights (a room offers colour temperature when
  // one of its lights has one). Reports changed on/off and level, and hands the rooms and
  // zones that appeared, changed or went since the last read to the group things handler;
  // the first read after the start only takes them over.
  void TakeGroups(const std::vector<hue::HueGroup>& groups,
                  const std::vector<hue::HueScene>& scenes, Clock::time_point readAt);
  // One group's record, read for a stream event: its on/off and level only.
  void TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt = Clock::now());
  // True when `group` is a room or zone as last read: the only groups the hub is offered.
  bool IsKnownRoomOrZone(int group) const;
  // The id of the scene room or zone `group` offers under `name`, as last read.
  std::optional<std::string> GroupSceneId(int group, std::string_view name) const;
  // True when a poll since `since` reported a button event, a presence change or a light
  // change that the stream has not delivered within streamLag: a stream opened at `since`
  // that does this has died without closing.
  bool StreamMissedAChange(Clock::time_point since) const;

 private:
  // A report the hub is owed once the bridge takes the change: the value and the uid of the
  // last command merged into it.
  struct Owed {
    int64_t value = 0;  // the on/off state as 0 or 1, or the level on the hub's scale
    std::string corid;
  };
  // "evt.color.report" once the bridge takes the change.
  struct OwedColour {
    tesk::IntMap components;        // as sent; filled in when sent for a temperature
    std::optional<int64_t> kelvin;  // a temperature asked, turned into "ct" when sent
    std::string corid;
  };
  // A change waiting for the sender.
  struct Pending {
    LightChange change;
    std::string serviceAddress;
    std::optional<Owed> binary;  // "evt.binary.report"
    std::optional<Owed> level;   // "evt.lvl.report"
    std::optional<OwedColour> colour;
    // A sweep's start or stop: nothing merges into it and it merges into nothing.
    LightCommand::Sweep sweep = LightCommand::Sweep::kNone;
    std::string stopCorid;                   // kStop: the uid its level report carries
    std::optional<hue::HueLight> readAfter;  // kStop: the light read once the bridge took it
    bool mustExist = false;
    std::optional<Clock::time_point> failingSince;
  };

  // --- change_queue.cc ---
  // Commands merge while they wait for the pace; unpaced, each is a request of its own, as
  // it would be on a bridge that keeps up.
  bool merging(const ChangeTarget& target) const;
  void senderLoop();
  // statesMu held: the target to serve now (the first in line whose pace allows), or when to
  // look again.
  std::optional<ChangeTarget> nextDue(Clock::time_point now,
                                      std::optional<Clock::time_point>& wakeAt);
  ChangePacer& pacerFor(const ChangeTarget& target);
  // Sends `pending`, with its colour made fit for the target first (resolveColour).
  [[nodiscard]] hue::Status send(const ChangeTarget& target, Pending& pending);
  // A temperature asked becomes "ct" inside the light's range; an xy for a bulb with only a
  // colour temperature becomes the nearest one. Takes statesMu.
  void resolveColour(const ChangeTarget& target, Pending& pending);
  // statesMu held: what the bridge's answer to `pending` means.
  void settle(const ChangeTarget& target, Pending pending, const hue::Status& sent);
  void accepted(const ChangeTarget& target, const Pending& pending);
  // Takes `later` into `into`: its fields and its reports; a report the merged change no
  // longer bears out (an "off" undone by a later "on", a level to a light switched off) is
  // dropped.
  static void merge(Pending& into, Pending later);

  // --- device_answers.cc ---
  // statesMu held: serves the first request that can be answered now; false when none. May
  // unlock around a bridge read.
  bool serveAsk(std::unique_lock<std::mutex>& lock);
  // statesMu held: publishes the answer, or logs why there is none.
  void answer(const DeviceAsk& ask, const hue::HueLight& light);
  void answer(const DeviceAsk& ask, const hue::HueSensor& sensor);
  void noAnswer(const DeviceAsk& ask, const std::string& why);

  // --- device_reads.cc; statesMu held ---
  void processSensor(const hue::HueSensor& sensor);
  // `levelCorid`: the level is reported whether it changed or not, with this corid.
  void processLight(const hue::HueLight& light, const std::string* levelCorid = nullptr);
  bool buttonEventAlreadyReported(int sensorId, double value);
  void notePollFirst(char kind, int id);
  bool olderThanHeld(const std::map<int, Clock::time_point>& heldAt, int id,
                     Clock::time_point readAt) const;

  // --- device_groups.cc; statesMu held ---
  // Reports what changed from `held` to `now` and stores `now`.
  void processGroup(hue::HueGroup& held, const hue::HueGroup& now);
  void readUnknownGroups(const hue::HueBridge& handle);

  // --- device_reports.cc ---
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
  const DeviceStatesOptions options;
  PublishFn publishForTest;  // set before use

  std::atomic<int> dimmerMaxValue{255};
  std::atomic<bool> changedOutsidePolls{false};

  // Button events one side reported and the other has not seen yet.
  struct ButtonEchoes {
    std::vector<double> fromStream;  // since the last poll of the sensor, oldest first
    std::optional<double> fromPoll;
    Clock::time_point polledAt;
  };

  mutable std::mutex statesMu;
  std::condition_variable changed;  // a change queued, settled, or shutting down
  // What the bridge last said.
  std::map<int, hue::HueSensor> sensorStates;
  std::map<int, hue::HueLight> lightsStates;
  std::map<int, double> batteryLevels;
  std::map<int, double> buttonEvents;  // the last of each switch, from polls and the stream
  std::set<int> switchesBaselined;     // switches whose button event was read since Rebaseline
  bool lightsRead = false;             // since Rebaseline
  bool sensorsRead = false;
  // When the record held was read (or a change was accepted): older answers are skipped.
  std::map<int, Clock::time_point> sensorHeldAt;
  std::map<int, Clock::time_point> lightHeldAt;
  std::map<int, ButtonEchoes> buttonEchoes;
  std::map<std::pair<char, int>, Clock::time_point> pollFirst;  // oldest report kept
  // Rooms and zones: the record and the description the hub was last given.
  struct HeldGroup {
    hue::HueGroup group;
    model::GroupThingInfo thing;
  };
  std::map<int, HeldGroup> groupStates;
  std::map<int, Clock::time_point> groupHeldAt;
  bool groupsRead = false;       // since Rebaseline
  bool groupsTakenOver = false;  // since the start: later appearances are told to the hub
  GroupThingsFn groupThingsHandler;
  // The changes still wanted, by light or group; served in the order of their first command.
  std::map<ChangeTarget, std::deque<Pending>> pending;
  std::deque<ChangeTarget> order;
  std::optional<ChangeTarget> inFlight;
  std::set<ChangeTarget> sweeping;  // targets whose sweep the bridge took, no stop ended yet
  std::deque<DeviceAsk> asks;       // for the sender, in arrival order
  bool askInFlight = false;         // the sender reads a device to answer a request
  ChangePacer lightPacer;
  ChangePacer groupPacer;
  bool shuttingDown = false;

  std::thread sender;  // last: starts once everything above exists
};

}  // namespace tarvel::router
