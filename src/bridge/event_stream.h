// EventStream: while the bridge is connected over HTTPS, keeps the bridge's event stream open
// and hands each change to the device states at once, so button presses and motion reach the
// hub without waiting for a poll. Polling goes on beside it, unchanged, as the safety net.
// The stream is read on a thread of its own ("event-stream"), which only reads and posts each
// event to the bridge task; there the event is translated, the devices it names are read and
// the device states take them. The check for a stream that died without closing is a
// scheduled job of the bridge task. Start/Stop: the bridge task. Lock rules: mu serves the
// reader and the bridge task: it guards the open stream's stop source and open time (the
// reader sets them, the miss check reads them) and the reader's rest; no bridge request and
// no report is made with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "hue/sse_parser.h"
#include "hue/v2_events.h"
#include "src/bridge/state_monitor.h"
#include "src/devices/task_queue.h"

namespace tarvel::router {

// How long the stream waits; the real values are the defaults.
struct EventStreamTimings {
  // Pause before the stream is opened again after it ended or failed: doubling from the
  // first up to the longest; back to the first once a stream delivered an event.
  std::chrono::milliseconds reopenFirst = std::chrono::seconds(1);
  std::chrono::milliseconds reopenMax = std::chrono::minutes(1);
  // How often the bridge task asks the device states whether a poll saw a change the stream
  // never delivered (the stream then died silently and is opened again).
  std::chrono::milliseconds missCheck = std::chrono::seconds(5);
  // Shortest time between two reads of the button list for unknown button ids.
  std::chrono::milliseconds buttonListGap = std::chrono::seconds(10);
  // The read's idle time-out and TCP keep-alive: a peer gone without a word is noticed within
  // keep-alive idle + interval x count (about a minute).
  hue::StreamOptions stream;
};

class EventStream {
 public:
  // All three must outlive the stream. The handle is read from `slot` at every (re)opening.
  // Runs its jobs on the monitor's bridge task.
  EventStream(const hue::BridgeSlot& slot, hue::HueClient& client, StateMonitor& monitor,
              EventStreamTimings timings = {});
  // Stops the reader, on the bridge task; the stream's jobs still waiting do nothing.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts reading the stream of the bridge in the slot (HTTPS bridges only; a plain http
  // handle leaves it stopped). Restarts it when it runs already. Bridge task.
  void Start();
  // Ends the stream and its reader; returns once the reader ended. Bridge task.
  void Stop();
  bool IsRunning() const { return reader.joinable(); }

 private:
  // Reader thread.
  void readLoop(std::stop_token stop, uint64_t generation);
  // One opening: asks the bridge task to read the button list and the devices (the events
  // are handled after that), then reads the stream until it ends. True when the stream
  // delivered at least one event.
  bool readOnce(std::stop_token stop, uint64_t generation, const hue::HueBridge& handle,
                hue::Status& ended);
  // Sleeps `pause`, waking at once when stopped; false then.
  bool rest(std::stop_token stop, std::chrono::milliseconds pause);

  // Bridge task. Jobs of a generation that Stop or Start ended do nothing.
  void prepare(uint64_t generation, const hue::HueBridge& handle);
  void handleEvent(uint64_t generation, const hue::HueBridge& handle, const hue::SseEvent& event);
  // Contact sensors, effects and added, deleted or renamed v2 resources.
  void handleV2DeviceEvents(const hue::HueBridge& handle, const hue::SseEvent& event);
  void runAction(const hue::HueBridge& handle, const hue::V2Action& action);
  void checkForMisses(uint64_t generation);
  // Reads one device and hands the record to the device states.
  void readSensor(const hue::HueBridge& handle, int id);
  void readLight(const hue::HueBridge& handle, int id);
  void readGroup(const hue::HueBridge& handle, int id);
  void refreshButtons(const hue::HueBridge& handle, bool force);

  // Set at construction, read-only after.
  const hue::BridgeSlot& slot;
  hue::HueClient& client;
  StateMonitor& monitor;
  TaskJobs jobs;  // on the monitor's bridge task
  const EventStreamTimings timings;

  // Reader thread only.
  hue::SseParser parser;

  // Bridge task only.
  hue::V2ButtonMap buttons;
  std::optional<std::chrono::steady_clock::time_point> buttonsReadAt;
  uint64_t generation = 0;
  TaskQueue::TimerId checkTimer = 0;

  std::mutex mu;
  std::condition_variable_any wake;  // a rest's end (only the reader's stop wakes it)
  // Guarded by mu: the stream open now, for the miss check to end.
  std::optional<std::stop_source> openStop;
  std::chrono::steady_clock::time_point openedAt;

  // Bridge task only.
  std::jthread reader;
};

}  // namespace tarvel::router
