// DeviceStates: the bridge task's hands for the device model. It holds the model (what the
// bridge last said) and the change queue (the changes still wanted), hands them what the
// polls and the event stream read, makes the bridge requests the queue, the state questions
// and the v2 reads call for, and publishes what the model returns: the device reports, and
// the things to describe again or withdraw, through the group and v2 things handlers.
// Everything runs on the bridge task, so nothing here is locked. Want, Ask and AskContact,
// called from the routing task, hand the command over and return at once; every other call
// made off the task is handed to it and waited for (tests, start-up, a sync's descriptions).
// SetV2StreamOpen: the event stream's reader; V2StreamOpen: any task.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/records.h"
#include "hue/v2_events.h"
#include "hue/v2_view.h"
#include "src/devices/change_queue.h"
#include "src/devices/device_model.h"
#include "src/devices/device_options.h"
#include "src/devices/task_queue.h"
#include "src/things/contact_numbers.h"
#include "src/things/v2_things.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tarvel::router {

class DeviceStates {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives every report instead of the transport (unit tests).
  using PublishFn = std::function<void(tesk::Address&, const tesk::TeskMessage&)>;

  // `bridge`, `client` and `task` must outlive the object; without a task it runs one of its
  // own ("bridge").
  DeviceStates(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
               hue::HueClient& client, std::string instanceId, DeviceStatesOptions options = {},
               TaskQueue* task = nullptr);
  // Stops the bridge task first (after the request in flight); pending changes are dropped.
  ~DeviceStates();
  DeviceStates(const DeviceStates&) = delete;
  DeviceStates& operator=(const DeviceStates&) = delete;

  TaskQueue& Task() { return task; }
  // The scale levels are reported on, as the options' source says now.
  int DimmerMaxValue() const;
  void SetPublishForTest(PublishFn publish);  // before any other call
  // Receives the rooms and zones that appeared, changed or went, on the bridge task.
  using GroupThingsFn = std::function<void(const GroupThingChanges&)>;
  void SetGroupThingsHandler(GroupThingsFn handler);

  // --- Commands: from any task, handed over at once ---
  // Queues the change (see ChangeQueue::Want); it is sent at its pace. A command for a group
  // that is no room or zone as last read is dropped with a warning; a scene named in
  // `sceneName` becomes its change (DeviceModel::ResolveScene), or the command is dropped
  // when the room offers none by that name.
  void Want(ChangeTarget target, LightCommand command);
  void Want(int light, LightCommand command) {
    Want(ChangeTarget::Light(light), std::move(command));
  }
  // Answers from the state held. A device not known yet, or a light with changes still to
  // send, is answered after reading it or sending them.
  void Ask(DeviceAsk ask);
  // Test hook: waits until no change or question is pending or in flight; false on time-out.
  bool WaitIdleForTest(std::chrono::milliseconds timeout);

  // --- What the bridge says (see DeviceModel) ---
  void Rebaseline();
  void TakeSensors(const std::vector<hue::HueSensor>& sensors, Clock::time_point readAt);
  void TakeLights(const std::vector<hue::HueLight>& lights, Clock::time_point readAt);
  std::vector<hue::HueSensor> SensorsStillUpdated(const std::vector<hue::HueSensor>& sensors);
  bool TakeChangedOutsidePolls();
  void TakeButtonEvent(int sensorId, int buttonEvent);
  void TakeSensorRecord(const hue::HueSensor& sensor, Clock::time_point readAt = Clock::now());
  void TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt = Clock::now());
  void TakeGroups(const std::vector<hue::HueGroup>& groups,
                  const std::vector<hue::HueScene>& scenes, Clock::time_point readAt);
  void TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt = Clock::now());
  // Reads the lists not read since the last Rebaseline (the stream opens before the first
  // poll; a room's scene names are wanted from the connection on).
  void ReadUnknown(const hue::HueBridge& handle);
  hue::V1Devices KnownDevices();
  bool IsKnownRoomOrZone(int group);
  std::optional<std::string> GroupSceneId(int group, std::string_view name);
  bool StreamMissedAChange(Clock::time_point since);

  // --- The devices only the bridge's v2 API shows (see DeviceModel) ---
  // Where contact sensors' numbers are kept; before the first v2 read. Without one they are
  // numbered in memory.
  void SetContactNumbers(model::ContactNumbers& numbers);
  // Receives the contact sensors and lights to describe again or withdraw, on the bridge
  // task. Null removes it.
  using V2ThingsFn = std::function<void(const V2ThingChanges&)>;
  void SetV2ThingsHandler(V2ThingsFn handler);
  // Reads the v2 resources on the bridge task and takes them (TakeV2View); false when the
  // bridge could not be read (what is held stays). HTTPS bridges only.
  bool ReadV2(const hue::HueBridge& handle);
  void TakeV2View(hue::V2View view);
  void TakeV2Events(const hue::V2DeviceEvents& events);
  // Whether the event stream is open now; without it the poller reads the v2 resources.
  void SetV2StreamOpen(bool open) { v2StreamOpen.store(open); }
  bool V2StreamOpen() const { return v2StreamOpen.load(); }
  model::V2Things V2Now();
  // A contact sensor's "cmd.open.get_report" or battery "cmd.lvl.get_report": handed over at
  // once, answered from what is held.
  void AskContact(DeviceAsk ask);
  std::optional<hue::LightEffects> LightEffectsOf(int light);

 private:
  // Bridge task: hands the model the dimmer scale, runs `decide`, publishes what it returned.
  template <typename Decide>
  void decideAndPublish(Decide&& decide);
  void publish(const DeviceUpdates& updates);
  void want(ChangeTarget target, LightCommand command);
  // Sends the changes due, then schedules itself for when the next may leave.
  void serveChanges();
  // Sends `due` (a light that must exist is read first) and returns the bridge's answer.
  [[nodiscard]] hue::Status send(ChangeQueue::Due& due);
  // Answers the state questions that no longer wait for a change.
  void serveAsks();
  // Sends the v2 part of a change (an effect, a smart scene's recall).
  [[nodiscard]] hue::Status sendV2(const ChangeTarget& target, const PendingChange& change,
                                   const hue::HueBridge& handle);
  void takeV2View(hue::V2View view);

  // Set at construction, read-only after.
  const std::shared_ptr<tesk::MqttTransport> mqt;
  const hue::BridgeSlot& bridge;
  hue::HueClient& client;
  const std::string instanceId;
  const std::function<int()> dimmerMaxValue;  // never empty
  std::unique_ptr<TaskQueue> ownTask;         // when none was given
  TaskQueue& task;
  PublishFn publishForTest;  // set before use

  // Bridge task only.
  DeviceModel model;
  ChangeQueue changes;
  std::deque<DeviceAsk> asks;          // waiting for a change or a read, in arrival order
  bool servePosted = false;            // a serveChanges is posted and has not run yet
  TaskQueue::TimerId senderTimer = 0;  // a serveChanges scheduled for the next slot
  GroupThingsFn groupThingsHandler;
  V2ThingsFn v2ThingsHandler;
  model::ContactNumbers ownContactNumbers{""};
  model::ContactNumbers* contactNumbers = &ownContactNumbers;

  std::atomic<bool> v2StreamOpen{false};  // written by the stream's reader, read anywhere
};

template <typename Decide>
void DeviceStates::decideAndPublish(Decide&& decide) {
  model.SetDimmerMaxValue(dimmerMaxValue());
  const DeviceUpdates updates = decide();
  if (!updates.empty()) publish(updates);
}

}  // namespace tarvel::router
