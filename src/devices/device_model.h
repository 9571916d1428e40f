// DeviceModel: what the bridge last said about each light, sensor, room and zone (and the
// contact sensors, effects and smart scenes only its v2 API shows), and the rules that turn
// what it says now into reports. Each Take* call returns the reports and the
// room and zone changes it decided on; the caller publishes them. Pure: no client, transport,
// lock or thread, and the caller passes the read time (and the time now where it matters).
// Used by one task at a time (the bridge task).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hue/records.h"
#include "hue/v2_events.h"
#include "hue/v2_view.h"
#include "src/devices/change_queue.h"
#include "src/devices/device_options.h"
#include "src/devices/light_change.h"
#include "src/things/contact_things.h"
#include "src/things/group_things.h"
#include "src/things/v2_things.h"
#include "tesk/codec/message.h"

namespace tarvel::router {

// One report for the device event topic of `service` at `serviceAddress`.
struct DeviceReport {
  std::string service;
  std::string serviceAddress;
  tesk::TeskMessage message;
};

// Rooms and zones whose description the hub must be given (again), and those gone.
struct GroupThingChanges {
  std::vector<model::GroupThingInfo> included;
  std::vector<int> excluded;
  bool empty() const { return included.empty() && excluded.empty(); }
};

// Contact sensors that appeared, changed their description or went, and lights whose
// effects changed (with their record as held), since the last v2 read.
struct V2ThingChanges {
  std::vector<model::ContactThingInfo> included;
  std::vector<int> excluded;  // the numbers of contact sensors gone
  std::vector<std::pair<hue::HueLight, hue::LightEffects>> lightsChanged;
  bool empty() const { return included.empty() && excluded.empty() && lightsChanged.empty(); }
};

// What one step of the model decided: the reports, in order, and the things to describe
// again or remove.
struct DeviceUpdates {
  std::vector<DeviceReport> reports;
  GroupThingChanges groupThings;
  V2ThingChanges v2Things;
  bool empty() const { return reports.empty() && groupThings.empty() && v2Things.empty(); }
  void Append(DeviceUpdates&& more);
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
    kRoomColour,      // a room's or zone's "evt.color.report", from its last action
    kRoomScene,       // the scene last recalled on it by name, else "none"
    kContactOpen,     // a contact sensor's "evt.open.report"; `id` is its number N of "c" N
    kContactBattery,  // a contact sensor's battery
  } kind = Kind::kColour;
  int id = 0;        // the bridge's light, sensor or group number
  std::string type;  // the request's, for the log
  std::string service;
  std::string serviceAddress;
  std::string corid;
  bool ofLight() const { return kind == Kind::kColour || kind == Kind::kLightScene; }
  bool ofGroup() const { return kind == Kind::kRoomColour || kind == Kind::kRoomScene; }
  bool ofContact() const { return kind == Kind::kContactOpen || kind == Kind::kContactBattery; }
};

class DeviceModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeviceModel(std::chrono::milliseconds streamLag = std::chrono::seconds(2));

  // The scale levels are reported on (255 or 100): the configuration's, which the model's
  // owner hands in before each step.
  void SetDimmerMaxValue(int value) { dimmerMaxValue = value; }
  int DimmerMaxValue() const { return dimmerMaxValue; }

  // --- What the bridge says (device_reads.cc) ---
  // A connection was made (start, reconnection, pairing): the next read of each switch is its
  // baseline, not a press, and the lists count as unread.
  void Rebaseline();
  // Which lists were not read since the last Rebaseline.
  struct Unread {
    bool lights = false;
    bool sensors = false;
    bool groups = false;
  };
  Unread UnreadLists() const { return {!lightsRead, !sensorsRead, !groupsRead}; }
  // A poll's answers; `readAt` is when the request went out. A record older than what is held
  // (the stream's, or a change the bridge accepted since) is skipped.
  [[nodiscard]] DeviceUpdates TakeSensors(const std::vector<hue::HueSensor>& sensors,
                                          Clock::time_point readAt);
  [[nodiscard]] DeviceUpdates TakeLights(const std::vector<hue::HueLight>& lights,
                                         Clock::time_point readAt);
  // Of `sensors` (a poll answer identical to the last), those that reading it again reports.
  std::vector<hue::HueSensor> SensorsStillUpdated(const std::vector<hue::HueSensor>& sensors) const;
  // True once after anything but a poll changed what is held: the poller then reads an answer
  // identical to its last one again.
  bool TakeChangedOutsidePolls() { return std::exchange(changedOutsidePolls, false); }
  void NoteChangedOutsidePolls() { changedOutsidePolls = true; }

  // The event stream's changes. A button event is reported at once; the poll that then reads
  // it does not report it again, so two presses between two polls give two reports.
  [[nodiscard]] DeviceUpdates TakeButtonEvent(int sensorId, int buttonEvent, Clock::time_point now);
  [[nodiscard]] DeviceUpdates TakeSensorRecord(const hue::HueSensor& sensor,
                                               Clock::time_point readAt);
  [[nodiscard]] DeviceUpdates TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt);
  hue::V1Devices KnownDevices() const;
  // True when a poll since `since` reported a button event, a presence change or a light
  // change that the stream has not delivered within streamLag: a stream opened at `since`
  // that does this has died without closing.
  bool StreamMissedAChange(Clock::time_point since, Clock::time_point now) const;

  // --- Rooms and zones (device_groups.cc) ---
  // A light poll's groups and scenes, after its lights (a room offers colour temperature when
  // one of its lights has one). Reports changed on/off and level, and returns the rooms and
  // zones that appeared, changed or went since the last read; the first read after the start
  // only takes them over.
  [[nodiscard]] DeviceUpdates TakeGroups(const std::vector<hue::HueGroup>& groups,
                                         const std::vector<hue::HueScene>& scenes,
                                         Clock::time_point readAt);
  // One group's record, read for a stream event: its on/off and level only.
  [[nodiscard]] DeviceUpdates TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt);
  // True when `group` is a room or zone as last read: the only groups the hub is offered.
  bool IsKnownRoomOrZone(int group) const { return groupStates.contains(group); }
  // The id of the scene room or zone `group` offers under `name`, as last read.
  std::optional<std::string> GroupSceneId(int group, std::string_view name) const;

  // --- Commands and the changes the bridge took (device_changes.cc) ---
  bool KnowsLight(int light) const { return lightsStates.contains(light); }
  // A "scene_ctrl" command's `sceneName` made into the change it asks for, from what was last
  // read: for a light one of its v2 effects (reported once taken), "colorloop", "none" (which
  // ends a v2 effect too) or an alert; for a room or zone the scene or smart scene it offers
  // by that name (reported once taken). False, logged, for a room that offers no such scene.
  bool ResolveScene(const ChangeTarget& target, LightCommand& command) const;
  // A temperature asked becomes "ct" inside the light's range; an xy for a bulb with only a
  // colour temperature becomes the nearest one.
  void ResolveColour(const ChangeTarget& target, PendingChange& change) const;
  // The bridge took `change`: the reports it owed, and the held record follows it, so that a
  // poll or stream event that shows it reports nothing and an answer read before is skipped.
  [[nodiscard]] DeviceUpdates Accepted(const ChangeTarget& target, const PendingChange& change,
                                       Clock::time_point now);

  // --- State questions (device_answers.cc) ---
  // The answer from what is held; none when the light or sensor is not known (the caller
  // reads it and calls AnswerFrom), or an empty one, logged, when the device has no such value
  // (a room, zone or contact sensor not held among them).
  std::optional<DeviceUpdates> Answer(const DeviceAsk& ask) const;
  DeviceUpdates AnswerFrom(const DeviceAsk& ask, const hue::HueLight& light) const;
  DeviceUpdates AnswerFrom(const DeviceAsk& ask, const hue::HueSensor& sensor) const;

  // --- The devices only the bridge's v2 API shows (device_v2.cc) ---
  // A whole read, its contact sensors numbered in `numbers` (by v2 device id): contact states
  // are reported once after a connection, then on change; battery changes like a sensor's; a
  // tamper report is a warning. The first read after the start takes the contact sensors over
  // silently; later ones return the new and the gone.
  [[nodiscard]] DeviceUpdates TakeV2View(hue::V2View view,
                                         const std::map<std::string, int>& numbers);
  // One stream message: contact changes are reported at once.
  [[nodiscard]] DeviceUpdates TakeV2Events(const hue::V2DeviceEvents& events);
  // The contact sensors as described to the hub, the lights' effects and the smart scenes.
  model::V2Things V2Now() const;
  // The effects light `light` offers besides its own scenes, as last read.
  std::optional<hue::LightEffects> LightEffectsOf(int light) const;

 private:
  // device_reads.cc
  void processSensor(const hue::HueSensor& sensor, Clock::time_point at, DeviceUpdates& out);
  // `levelCorid`: the level is reported whether it changed or not, with this corid.
  void processLight(const hue::HueLight& light, Clock::time_point at, DeviceUpdates& out,
                    const std::string* levelCorid = nullptr);
  bool buttonEventAlreadyReported(int sensorId, double value, Clock::time_point at);
  void notePollFirst(char kind, int id, Clock::time_point at);
  static bool olderThanHeld(const std::map<int, Clock::time_point>& heldAt, int id,
                            Clock::time_point readAt);
  void reportBatteryChange(int sensorId, double level, DeviceUpdates& out);
  // device_groups.cc: reports what changed from `held` to `now` and stores `now`; no level
  // while a sweep of the group runs (its brightness is the one before the sweep until it
  // stops).
  void processGroup(hue::HueGroup& held, const hue::HueGroup& now, DeviceUpdates& out) const;
  // A change the bridge took for a room or zone: reports what it switched (on/off, unless a
  // switch report is owed already) and the scene recalled by name, and holds what it set.
  void groupAccepted(int id, const PendingChange& change, DeviceUpdates& out);
  // The group read after a sweep's stop: its level reported with `corid`.
  void groupStopped(const hue::HueGroup& group, const std::string& corid, DeviceUpdates& out);
  // device_answers.cc: the answers from a record.
  DeviceUpdates answerGroup(const DeviceAsk& ask) const;
  DeviceUpdates answerContact(const DeviceAsk& ask) const;
  // device_v2.cc
  // A room's or zone's description with its smart scenes.
  void addSmartScenes(model::GroupThingInfo& thing) const;

  // Set at construction, read-only after.
  const std::chrono::milliseconds streamLag;

  int dimmerMaxValue = 255;
  bool changedOutsidePolls = false;

  // Button events one side reported and the other has not seen yet.
  struct ButtonEchoes {
    std::vector<double> fromStream;  // since the last poll of the sensor, oldest first
    std::optional<double> fromPoll;
    Clock::time_point polledAt;
  };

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
    std::string scene = "none";  // the scene or effect last set on it through the hub
  };
  std::map<int, HeldGroup> groupStates;
  std::map<int, Clock::time_point> groupHeldAt;
  bool groupsRead = false;       // since Rebaseline
  bool groupsTakenOver = false;  // since the start: later appearances are told to the hub
  std::set<int> groupsSweeping;  // rooms and zones whose sweep the bridge took, not yet stopped

  // The devices only the v2 API shows.
  struct HeldContact {
    model::ContactThingInfo thing;
    std::optional<bool> reportedOpen;  // since Rebaseline
    std::optional<int> reportedBattery;
  };
  std::map<std::string, HeldContact> contactStates;  // by v2 device id
  hue::V2View v2View;
  bool v2TakenOver = false;  // since the start: later appearances are told to the hub
};

// The device reports as the hub wants them (device_reports.cc).
DeviceReport ButtonReport(double value, int sensorId);
DeviceReport PresenceReport(bool value, int sensorId);
DeviceReport TemperatureReport(double celsius, int sensorId);
DeviceReport LightLevelReport(double lux, int sensorId);
DeviceReport BatteryReport(double value, int sensorId);
DeviceReport ContactReport(int number, bool open, const std::string* corid = nullptr);
DeviceReport ContactBatteryReport(int number, int level, const std::string* corid = nullptr);

}  // namespace tarvel::router
