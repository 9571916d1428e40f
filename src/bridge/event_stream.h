// EventStream: while the bridge is connected over HTTPS, keeps the bridge's event stream open
// and hands each change to the device states at once, so button presses and motion reach the
// hub without waiting for a poll. Polling goes on beside it, unchanged, as the safety net.
// Start/Stop: the bridge session's task. The stream is read on a task of its own
// ("event-stream"); a second small task ("stream-watch") notices a stream that died without
// closing. Lock rules: mu guards the open stream's stop source and open time only; no bridge
// request and no report is made with it held.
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

namespace tarvel::router {

// How long the stream waits; the real values are the defaults.
struct EventStreamTimings {
  // Pause before the stream is opened again after it ended or failed: doubling from the
  // first up to the longest; back to the first once a stream delivered an event.
  std::chrono::milliseconds reopenFirst = std::chrono::seconds(1);
  std::chrono::milliseconds reopenMax = std::chrono::minutes(1);
  // How often the watch asks the state monitor whether a poll saw a change the stream never
  // delivered (the stream then died silently and is opened again).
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
  EventStream(const hue::BridgeSlot& slot, hue::HueClient& client, StateMonitor& monitor,
              EventStreamTimings timings = {});
  // Stops and joins both tasks.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts reading the stream of the bridge in the slot (HTTPS bridges only; a plain http
  // handle leaves it stopped). Restarts it when it runs already.
  void Start();
  // Ends the stream and both tasks; returns once they ended.
  void Stop();
  bool IsRunning() const { return reader.joinable(); }

 private:
  void readLoop(std::stop_token stop);
  void watchLoop(std::stop_token stop);
  // One opening: reads the button list, then the stream until it ends. True when the stream
  // delivered at least one event.
  bool readOnce(std::stop_token stop, const hue::HueBridge& handle, hue::Status& ended);
  void handleEvent(const hue::HueBridge& handle, const hue::SseEvent& event);
  void runAction(const hue::HueBridge& handle, const hue::V2Action& action);
  // Reads one device and hands the record to the device states.
  void readSensor(const hue::HueBridge& handle, int id);
  void readLight(const hue::HueBridge& handle, int id);
  void readGroup(const hue::HueBridge& handle, int id);
  void refreshButtons(const hue::HueBridge& handle, bool force);
  // Sleeps `pause`, waking at once when stopped; false then.
  bool rest(std::stop_token stop, std::chrono::milliseconds pause);

  // Set at construction, read-only after.
  const hue::BridgeSlot& slot;
  hue::HueClient& client;
  StateMonitor& monitor;
  const EventStreamTimings timings;

  // Reader task only.
  hue::SseParser parser;
  hue::V2ButtonMap buttons;
  std::optional<std::chrono::steady_clock::time_point> buttonsReadAt;

  std::mutex mu;
  std::condition_variable_any restWake;
  // Guarded by mu: the stream open now, for the watch to end.
  std::optional<std::stop_source> openStop;
  std::chrono::steady_clock::time_point openedAt;

  // Session task only.
  std::jthread reader;
  std::jthread watch;
};

}  // namespace tarvel::router
