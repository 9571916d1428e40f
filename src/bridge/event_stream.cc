#include "src/bridge/event_stream.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "common/thread_name.h"

namespace tarvel::router {

EventStream::EventStream(const hue::BridgeSlot& slot, hue::HueClient& client, StateMonitor& monitor,
                         EventStreamTimings timings)
    : slot(slot),
      client(client),
      monitor(monitor),
      jobs(monitor.Task()),
      timings(std::move(timings)) {}

EventStream::~EventStream() {
  jobs.Close([this] { stop(); });
}

void EventStream::Start() {
  jobs.Task().Run([this] { start(); });
}

void EventStream::Stop() {
  jobs.Task().Run([this] { stop(); });
}

void EventStream::start() {
  stop();
  if (slot.Load()->httpsPort == 0) return;  // plain http: the bridge has no event stream
  const uint64_t current = ++generation;
  started = true;
  failures = 0;
  endLogged = false;
  open(current);
  checkTimer = jobs.ScheduleAfter(timings.missCheck, [this, current] { checkForMisses(current); });
}

void EventStream::stop() {
  ++generation;  // the jobs the reader posted before it ended do nothing
  started = false;
  jobs.Cancel(checkTimer);
  checkTimer = 0;
  jobs.Cancel(reopenTimer);
  reopenTimer = 0;
  endReader();
}

void EventStream::endReader() {
  if (!reader.joinable()) return;
  reader.request_stop();  // ends a read that waits for data at once
  reader.join();
  reader = std::jthread();
}

void EventStream::open(uint64_t current) {
  reopenTimer = 0;
  if (current != generation) return;
  const auto handle = slot.Load();
  if (handle->httpsPort == 0 || handle->user.empty()) return;  // forgotten meanwhile
  // Events name only what has been read: read it now rather than at the first poll.
  refreshButtons(*handle, /*force=*/true);
  monitor.Devices().ReadUnknown(*handle);
  // The devices only v2 shows: at every opening, since what changed meanwhile was not told.
  (void)monitor.Devices().ReadV2(*handle);  // a failure keeps what is held; the poller retries
  endReader();  // the last opening's reader, which has told its end already
  openedAt = std::chrono::steady_clock::now();
  reader = std::jthread([this, current, handle](std::stop_token stop) {
    NameThisThread("event-stream");
    read(std::move(stop), current, handle);
  });
}

void EventStream::read(std::stop_token stop, uint64_t current,
                       std::shared_ptr<const hue::HueBridge> handle) {
  hue::SseParser parser;
  bool delivered = false;
  spdlog::debug("Opening the bridge's event stream");
  hue::StreamOptions options = timings.stream;
  // Open once the bridge answers: a quiet home may send its first event much later.
  options.onAnswer = [this] {
    spdlog::info("Event stream open");
    monitor.Devices().SetV2StreamOpen(true);  // it tells of v2 changes from here on
  };
  hue::Status ended = client.OpenEventStream(
      *handle, stop,
      [&](std::string_view chunk) {
        hue::SseBatch batch = parser.Feed(chunk);
        for (int i = 0; i < batch.oversized; ++i) {
          spdlog::debug("Event stream: an event past the size limit was skipped");
        }
        for (hue::SseEvent& event : batch.events) {
          delivered = true;
          jobs.Post([this, current, handle, event = std::move(event)] {
            handleEvent(current, *handle, event);
          });
        }
        return !stop.stop_requested();
      },
      options);
  monitor.Devices().SetV2StreamOpen(false);
  jobs.Post([this, current, delivered, ended = std::move(ended)] {
    streamEnded(current, delivered, ended);
  });
}

void EventStream::streamEnded(uint64_t current, bool delivered, const hue::Status& ended) {
  if (current != generation) return;  // stopped or started again since
  endReader();                        // it has posted this as its last step
  if (delivered) {
    failures = 0;
    endLogged = false;
  }
  ++failures;
  std::chrono::milliseconds pause = timings.reopenFirst;
  for (int i = 1; i < failures && pause < timings.reopenMax; ++i) pause *= 2;
  pause = std::min(pause, timings.reopenMax);
  const std::string why = ended ? "closed" : ended.error().text;
  if (!endLogged) {
    spdlog::info("Event stream ended ({}); polling goes on, reopening in {} ms", why,
                 pause.count());
    endLogged = true;
  } else {
    spdlog::debug("Event stream ended ({}); reopening in {} ms", why, pause.count());
  }
  reopenTimer = jobs.ScheduleAfter(pause, [this, current] { open(current); });
}

void EventStream::checkForMisses(uint64_t current) {
  if (current != generation) return;
  checkTimer = jobs.ScheduleAfter(timings.missCheck, [this, current] { checkForMisses(current); });
  if (!reader.joinable() || !monitor.Devices().StreamMissedAChange(openedAt)) return;
  spdlog::info("Event stream missed a change a poll saw; reopening it");
  reader.request_stop();  // it tells its end as any stream does, and is opened again
}

void EventStream::refreshButtons(const hue::HueBridge& handle, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && buttonsReadAt && now - *buttonsReadAt < timings.buttonListGap) return;
  buttonsReadAt = now;
  auto read = client.GetV2Buttons(handle);
  if (!read) {
    // Button events then come from reading the sensor's record, as a poll would.
    spdlog::debug("Event stream: can't read the button list: {}", read.error().text);
    return;
  }
  buttons = std::move(*read);
}

void EventStream::handleEvent(uint64_t current, const hue::HueBridge& handle,
                              const hue::SseEvent& event) {
  if (current != generation) return;  // a stream stopped since
  DeviceStates& devices = monitor.Devices();
  handleV2DeviceEvents(handle, event);
  hue::V2Translation translation =
      hue::TranslateV2Events(event.data, buttons, devices.KnownDevices());
  if (!translation.unknownSensors.empty() || !translation.unknownLights.empty()) {
    // A device added since the last read: read it first, so that this event is reported.
    for (int id : translation.unknownSensors) readSensor(handle, id);
    for (int id : translation.unknownLights) readLight(handle, id);
    translation = hue::TranslateV2Events(event.data, buttons, devices.KnownDevices());
  }
  for (const std::string& skipped : translation.skipped) {
    spdlog::debug("Event stream: skipped {}", skipped);
  }
  for (const hue::V2Action& action : translation.actions) {
    if (action.kind != hue::V2ActionKind::kUnknownButton) {
      runAction(handle, action);
      continue;
    }
    refreshButtons(handle, /*force=*/false);
    const hue::V2Translation second = hue::TranslateButtonEvent(
        action.buttonId, action.id, action.lastEvent, buttons, devices.KnownDevices());
    for (const hue::V2Action& step : second.actions) {
      if (step.kind != hue::V2ActionKind::kUnknownButton) runAction(handle, step);
    }
  }
}

void EventStream::handleV2DeviceEvents(const hue::HueBridge& handle, const hue::SseEvent& event) {
  const hue::V2DeviceEvents events = hue::ReadV2DeviceEvents(event.data);
  for (const std::string& skipped : events.skipped) {
    spdlog::debug("Event stream: skipped v2 {}", skipped);
  }
  monitor.Devices().TakeV2Events(events);
  // Added, deleted or renamed: the v2 resources are read again, and only then.
  if (events.resourcesChanged) (void)monitor.Devices().ReadV2(handle);
}

void EventStream::readSensor(const hue::HueBridge& handle, int id) {
  const auto readAt = std::chrono::steady_clock::now();
  auto sensor = client.GetSensor(handle, id);
  if (!sensor) {
    spdlog::debug("Event stream: can't read sensor {}: {}", id, sensor.error().text);
    return;  // the next poll reports the change
  }
  monitor.Devices().TakeSensorRecord(*sensor, readAt);
}

void EventStream::readGroup(const hue::HueBridge& handle, int id) {
  const auto readAt = std::chrono::steady_clock::now();
  auto group = client.GetGroup(handle, id);
  if (!group) {
    spdlog::debug("Event stream: can't read group {}: {}", id, group.error().text);
    return;
  }
  monitor.Devices().TakeGroupRecord(*group, readAt);
}

void EventStream::readLight(const hue::HueBridge& handle, int id) {
  const auto readAt = std::chrono::steady_clock::now();
  auto light = client.GetLight(handle, id);
  if (!light) {
    spdlog::debug("Event stream: can't read light {}: {}", id, light.error().text);
    return;
  }
  monitor.Devices().TakeLightRecord(*light, readAt);
}

void EventStream::runAction(const hue::HueBridge& handle, const hue::V2Action& action) {
  switch (action.kind) {
    case hue::V2ActionKind::kButtonEvent:
      monitor.Devices().TakeButtonEvent(action.id, action.buttonEvent);
      return;
    case hue::V2ActionKind::kReadSensor:
      readSensor(handle, action.id);
      return;
    case hue::V2ActionKind::kReadLight:
      readLight(handle, action.id);
      return;
    case hue::V2ActionKind::kReadGroup:
      readGroup(handle, action.id);
      return;
    case hue::V2ActionKind::kUnknownButton:
      return;  // handled by handleEvent
  }
}

}  // namespace tarvel::router
