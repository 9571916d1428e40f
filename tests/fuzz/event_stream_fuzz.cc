// Any bytes on the bridge's event stream, cut into chunks where the input says: the parser
// must stay within its limits, and each event it yields must translate or be skipped cleanly:
// buttons, sensors, lights and the rooms' grouped lights.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hue/sse_parser.h"
#include "hue/v2_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const hue::SseLimits limits{.maxLine = 512, .maxEvent = 1024};
  hue::SseParser parser(limits);
  const hue::V2ButtonMap buttons{{"b1", {.controlId = 1, .sensorId = 2}},
                                 {"b4", {.controlId = 4, .sensorId = 3}}};
  const hue::V1Devices devices{.sensors = {{2, {"ZLLSwitch", "RWL021"}},
                                           {3, {"ZGPSwitch", "ZGPSWITCH"}},
                                           {94, {"ZLLPresence", "SML001"}}},
                               .lights = {1},
                               .groups = {0, 1, 3}};
  // The first byte picks the chunk size, so splits inside CRLF and inside lines are tried.
  const size_t step = input.empty() ? 1 : static_cast<uint8_t>(input.front()) % 31 + 1;
  for (size_t pos = 0; pos < input.size(); pos += step) {
    const hue::SseBatch batch = parser.Feed(input.substr(pos, step));
    if (parser.Buffered() > limits.maxLine + limits.maxEvent) std::abort();
    for (const hue::SseEvent& event : batch.events) {
      if (event.data.size() > limits.maxEvent) std::abort();
      (void)hue::TranslateV2Events(event.data, buttons, devices);
    }
  }
  // The whole input as one event's data, and as a button list answer.
  for (const hue::V2Action& action : hue::TranslateV2Events(input, buttons, devices).actions) {
    if (action.kind == hue::V2ActionKind::kUnknownButton) {
      (void)hue::TranslateButtonEvent(action.buttonId, action.id, action.lastEvent, buttons,
                                      devices);
    }
  }
  (void)hue::ReadV2Buttons(input);
  return 0;
}
