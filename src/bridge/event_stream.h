// EventStream: while the bridge is connected over HTTPS, keeps the bridge's event stream open
// and hands each change to the device states at once, so button presses and motion reach the
// hub without waiting for a poll. Polling goes on beside it, unchanged, as the safety net.
// Each opening is read on a thread of its own ("event-stream"), which only reads and posts
// each event, and at last how the stream ended, to the bridge task. Everything else runs on
// the bridge task: reading the button list and the devices before each opening, translating
// the events and reading the devices they name, the pause before a reopening (a scheduled
// job), and the check for a stream that died without closing. Start/Stop: any task, carried
// out on the bridge task; IsRunning: the bridge task.
// The reader shares nothing with the bridge task but the jobs it posts: no lock.
#pragma once

#include <chrono>
#include <memory>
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
  // handle leaves it stopped). Restarts it when it runs already. Runs on the bridge task
  // (handed over and waited for from another).
  void Start();
  // Ends the stream and its reader; returns once the reader ended. Likewise.
  void Stop();
  // Started and not stopped: a stream is open, or is opened again after its pause.
  bool IsRunning() const { return started; }

 private:
  // Reader thread: reads one opening until it ends, then posts streamEnded.
  void read(std::stop_token stop, uint64_t generation,
            std::shared_ptr<const hue::HueBridge> handle);

  // Bridge task. Jobs of a generation that Stop or Start ended do nothing.
  void start();
  void stop();
  // Reads the button list and the devices, then starts a reader on the slot's handle.
  void open(uint64_t generation);
  // Ends and joins the reader, if any.
  void endReader();
  // A reader told how its stream ended: it is opened again after a pause, doubling from
  // reopenFirst while openings deliver nothing.
  void streamEnded(uint64_t generation, bool delivered, const hue::Status& ended);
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

  // Bridge task only.
  hue::V2ButtonMap buttons;
  std::optional<std::chrono::steady_clock::time_point> buttonsReadAt;
  uint64_t generation = 0;
  bool started = false;    // between Start and Stop
  int failures = 0;        // openings in a row that delivered nothing
  bool endLogged = false;  // the end of a working stream was logged since it last worked
  TaskQueue::TimerId checkTimer = 0;
  TaskQueue::TimerId reopenTimer = 0;
  std::chrono::steady_clock::time_point openedAt;  // of the reader running now
  std::jthread reader;                             // the opening read now, if any
};

}  // namespace tarvel::router
