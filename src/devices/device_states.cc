// The device model's hands on the bridge task: what the polls and the stream read goes into
// the model, the changes the queue lets out and the reads state questions need go to the
// bridge, and what the model decides is published. The v2 reads and changes: device_v2_io.cc.
#include "src/devices/device_states.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace tarvel::router {

DeviceStates::DeviceStates(std::shared_ptr<tesk::MqttTransport> mqt, const hue::BridgeSlot& bridge,
                           hue::HueClient& client, std::string instanceId,
                           DeviceStatesOptions options, TaskQueue* givenTask)
    : mqt(std::move(mqt)),
      bridge(bridge),
      client(client),
      instanceId(std::move(instanceId)),
      dimmerMaxValue(options.dimmerMaxValue ? options.dimmerMaxValue : [] { return 255; }),
      ownTask(givenTask ? nullptr : std::make_unique<TaskQueue>("bridge")),
      task(givenTask ? *givenTask : *ownTask),
      model(options.streamLag),
      changes(options) {}

DeviceStates::~DeviceStates() { task.Stop(); }

int DeviceStates::DimmerMaxValue() const { return dimmerMaxValue(); }

void DeviceStates::SetPublishForTest(PublishFn publish) { publishForTest = std::move(publish); }

void DeviceStates::SetGroupThingsHandler(GroupThingsFn handler) {
  task.Run([&] { groupThingsHandler = std::move(handler); });
}

void DeviceStates::publish(const DeviceUpdates& updates) {
  for (const DeviceReport& report : updates.reports) {
    tesk::Address address{.GlobalPrefix = "",
                          .PayloadType = "j1",
                          .MsgType = "evt",
                          .ResourceType = "dev",
                          .ResourceName = "hue",
                          .ResourceAddress = instanceId,
                          .ServiceName = report.service,
                          .ServiceAddress = report.serviceAddress};
    if (publishForTest) {
      publishForTest(address, report.message);
    } else if (mqt) {
      // A lost report is not retried: the next change of that value is reported again.
      (void)mqt->Publish(address, report.message);
    }
  }
  if (!updates.groupThings.empty() && groupThingsHandler) groupThingsHandler(updates.groupThings);
  if (!updates.v2Things.empty() && v2ThingsHandler) v2ThingsHandler(updates.v2Things);
}

// --- Commands ---

void DeviceStates::Want(ChangeTarget target, LightCommand command) {
  task.Post(
      [this, target, command = std::move(command)]() mutable { want(target, std::move(command)); });
}

void DeviceStates::want(ChangeTarget target, LightCommand command) {
  if (target.isGroup()) {
    // Only rooms and zones are offered; group 0 would be every light of the house.
    if (!model.IsKnownRoomOrZone(target.id)) {
      spdlog::warn("Group {} is no room or zone; {} dropped", target.id, command.type);
      return;
    }
  }
  // A scene by name becomes its change from what was last read.
  if (!model.ResolveScene(target, command)) return;
  changes.Want(target, std::move(command));
  // Served after the jobs already waiting, so that commands queued meanwhile merge.
  if (servePosted) return;
  servePosted = true;
  task.Post([this] { serveChanges(); });
}

void DeviceStates::serveChanges() {
  servePosted = false;
  serveAsks();
  for (;;) {
    ChangeQueue::Next next = changes.TakeNext(Clock::now());
    if (!next.due) {
      task.Cancel(senderTimer);
      senderTimer = next.wakeAt ? task.ScheduleAt(*next.wakeAt, [this] { serveChanges(); }) : 0;
      return;
    }
    ChangeQueue::Due due = std::move(*next.due);
    const hue::Status sent = [&]() -> hue::Status {
      try {
        return send(due);
      } catch (const std::exception& e) {
        // Our own fault, not the bridge's: the change is given up, the task goes on.
        return hue::Fail(std::string("change not sent: ") + e.what());
      }
    }();
    if (sent && due.change.sweep == LightCommand::Sweep::kStop) {
      // Where the sweep stopped.
      if (!due.target.isGroup()) {
        if (auto read = client.GetLight(*bridge.Load(), due.target.id)) {
          due.change.readAfter = std::move(*read);
        } else {
          spdlog::debug("Light {}: can't read its level after the stop: {}", due.target.id,
                        read.error().text);
        }
      } else if (auto read = client.GetGroup(*bridge.Load(), due.target.id)) {
        due.change.groupAfter = std::move(*read);
      } else {
        spdlog::debug("Group {}: can't read its level after the stop: {}", due.target.id,
                      read.error().text);
      }
    }
    const ChangeTarget target = due.target;
    decideAndPublish([&] {
      const auto now = Clock::now();
      std::optional<PendingChange> taken = changes.Settle(std::move(due), sent, now);
      return taken ? model.Accepted(target, *taken, now) : DeviceUpdates{};
    });
    serveAsks();  // a question may have waited for this change
    if (task.StopToken().stop_requested()) return;
  }
}

hue::Status DeviceStates::send(ChangeQueue::Due& due) {
  const auto handle = bridge.Load();
  if (handle->user.empty()) return hue::Fail("no bridge is paired");
  const ChangeTarget target = due.target;
  PendingChange& change = due.change;
  if (target.isGroup()) {
    model.ResolveColour(target, change);
    if (change.change.smartScene) {
      if (auto recalled = sendV2(target, change, *handle); !recalled) return recalled;
      if (ChangeBody(change.change).empty()) return {};  // the recall alone
    }
    return client.ChangeGroupAction(*handle, target.id, ChangeBody(change.change));
  }
  if (change.mustExist && !model.KnowsLight(target.id)) {
    const auto readAt = Clock::now();
    auto read = client.GetLight(*handle, target.id);
    if (!read) return std::unexpected(read.error());
    decideAndPublish([&] { return model.TakeLightRecord(*read, readAt); });
  }
  // After the read above: the light's own record tells what it can show.
  model.ResolveColour(target, change);
  if (change.change.v2Effect) {
    if (auto set = sendV2(target, change, *handle); !set) return set;
  }
  const nlohmann::ordered_json body = ChangeBody(change.change);
  if (body.empty()) return {};  // the effect alone, or nothing of it the light can take
  return client.ChangeLightState(*handle, target.id, body);
}

void DeviceStates::Ask(DeviceAsk ask) {
  task.Post([this, ask = std::move(ask)]() mutable {
    if (ask.ofGroup() && !model.IsKnownRoomOrZone(ask.id)) {
      // Only rooms and zones are offered; group 0 would be every light of the house.
      spdlog::warn("Group {} is no room or zone; {} dropped", ask.id, ask.type);
      return;
    }
    asks.push_back(std::move(ask));
    serveAsks();
  });
}

void DeviceStates::AskContact(DeviceAsk ask) {
  task.Post([this, ask = std::move(ask)] {
    if (std::optional<DeviceUpdates> answer = model.Answer(ask)) publish(*answer);
  });
}

void DeviceStates::serveAsks() {
  for (;;) {
    // Changes still to send come first, so the answer tells what they made.
    const auto ready = std::find_if(asks.begin(), asks.end(), [this](const DeviceAsk& ask) {
      if (ask.ofGroup()) return !changes.Busy(ChangeTarget::Group(ask.id));
      return !ask.ofLight() || !changes.Busy(ChangeTarget::Light(ask.id));
    });
    if (ready == asks.end()) return;
    const DeviceAsk ask = std::move(*ready);
    asks.erase(ready);
    if (std::optional<DeviceUpdates> answer = model.Answer(ask)) {
      publish(*answer);
      continue;
    }
    // Read for this answer only: the poll takes the device over as it always does, so a first
    // read reports nothing here.
    const auto handle = bridge.Load();
    std::string failure;
    DeviceUpdates answer;
    if (handle->user.empty()) {
      failure = "no bridge is paired";
    } else if (ask.ofLight()) {
      if (auto read = client.GetLight(*handle, ask.id)) {
        answer = model.AnswerFrom(ask, *read);
      } else {
        failure = read.error().text;
      }
    } else if (auto read = client.GetSensor(*handle, ask.id)) {
      answer = model.AnswerFrom(ask, *read);
    } else {
      failure = read.error().text;
    }
    if (!failure.empty()) {
      spdlog::debug("No answer to {} on {}: no light or sensor there: {}", ask.type,
                    ask.serviceAddress, failure);
    }
    publish(answer);
  }
}

bool DeviceStates::WaitIdleForTest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Asked behind every job handed over before: a command posted earlier has been taken.
    if (task.Run([this] { return changes.Idle() && asks.empty() && !servePosted; })) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// --- What the bridge says ---

void DeviceStates::Rebaseline() {
  task.Run([this] { model.Rebaseline(); });
}

void DeviceStates::TakeSensors(const std::vector<hue::HueSensor>& sensors,
                               Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeSensors(sensors, readAt); }); });
}

void DeviceStates::TakeLights(const std::vector<hue::HueLight>& lights, Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeLights(lights, readAt); }); });
}

std::vector<hue::HueSensor> DeviceStates::SensorsStillUpdated(
    const std::vector<hue::HueSensor>& sensors) {
  return task.Run([&] { return model.SensorsStillUpdated(sensors); });
}

bool DeviceStates::TakeChangedOutsidePolls() {
  return task.Run([this] { return model.TakeChangedOutsidePolls(); });
}

void DeviceStates::TakeButtonEvent(int sensorId, int buttonEvent) {
  task.Run([&] {
    decideAndPublish([&] { return model.TakeButtonEvent(sensorId, buttonEvent, Clock::now()); });
  });
}

void DeviceStates::TakeSensorRecord(const hue::HueSensor& sensor, Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeSensorRecord(sensor, readAt); }); });
}

void DeviceStates::TakeLightRecord(const hue::HueLight& light, Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeLightRecord(light, readAt); }); });
}

void DeviceStates::TakeGroups(const std::vector<hue::HueGroup>& groups,
                              const std::vector<hue::HueScene>& scenes, Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeGroups(groups, scenes, readAt); }); });
}

void DeviceStates::TakeGroupRecord(const hue::HueGroup& group, Clock::time_point readAt) {
  task.Run([&] { decideAndPublish([&] { return model.TakeGroupRecord(group, readAt); }); });
}

void DeviceStates::ReadUnknown(const hue::HueBridge& handle) {
  task.Run([&] {
    const DeviceModel::Unread unread = model.UnreadLists();
    if (unread.sensors) {
      const auto readAt = Clock::now();
      if (auto sensors = client.GetSensors(handle)) {
        model.NoteChangedOutsidePolls();
        decideAndPublish([&] { return model.TakeSensors(*sensors, readAt); });
      } else {
        spdlog::debug("Can't read the sensors: {}", sensors.error().text);
      }
    }
    if (unread.lights) {
      const auto readAt = Clock::now();
      if (auto lights = client.GetLights(handle)) {
        model.NoteChangedOutsidePolls();
        decideAndPublish([&] { return model.TakeLights(*lights, readAt); });
      } else {
        spdlog::debug("Can't read the lights: {}", lights.error().text);
      }
    }
    // After the lights: a room's description needs to know which of them take a colour
    // temperature. Read here so that scene names are known from the connection on.
    if (!unread.groups) return;
    const auto readAt = Clock::now();
    auto groups = client.GetGroups(handle);
    if (!groups) {
      spdlog::debug("Can't read the groups: {}", groups.error().text);
      return;
    }
    auto scenes = client.GetScenes(handle);
    if (!scenes) {
      spdlog::debug("Can't read the scenes: {}", scenes.error().text);
      return;
    }
    model.NoteChangedOutsidePolls();
    decideAndPublish([&] { return model.TakeGroups(*groups, *scenes, readAt); });
  });
}

hue::V1Devices DeviceStates::KnownDevices() {
  return task.Run([this] { return model.KnownDevices(); });
}

bool DeviceStates::IsKnownRoomOrZone(int group) {
  return task.Run([&] { return model.IsKnownRoomOrZone(group); });
}

std::optional<std::string> DeviceStates::GroupSceneId(int group, std::string_view name) {
  return task.Run([&] { return model.GroupSceneId(group, name); });
}

bool DeviceStates::StreamMissedAChange(Clock::time_point since) {
  return task.Run([&] { return model.StreamMissedAChange(since, Clock::now()); });
}

}  // namespace tarvel::router
