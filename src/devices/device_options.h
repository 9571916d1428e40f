// How the device side paces light changes and how late it lets the event stream be: the one
// place these settings live (the real values are the defaults). Plain values; any thread.
#pragma once

#include <chrono>
#include <functional>

#include "src/devices/change_pacer.h"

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
  // The dimmer maximum in use (255 or 100), read at each step: the configuration's. Empty:
  // 255.
  std::function<int()> dimmerMaxValue{};
};

}  // namespace tarvel::router
