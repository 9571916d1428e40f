// Turns the bridge's event stream messages (API v2) into what the poller of the v1 API needs:
// button events as the v1 "buttonevent", and the v1 sensors and lights to read again at once.
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hue {

// One entry of GET /clip/v2/resource/button.
struct V2Button {
  int controlId = 0;  // "metadata.control_id": the button's number on its device (1..4 on a dimmer)
  int sensorId = 0;   // N of "id_v1" "/sensors/N"; 0 when the button has no v1 sensor
  bool operator==(const V2Button&) const = default;
};
using V2ButtonMap = std::map<std::string, V2Button>;  // by the button's v2 "id"

// The answer of GET /clip/v2/resource/button: {"errors": [...], "data": [button, ...]}.
// Fails on text that is not such an object, and on an answer with errors but no data (the
// bridge's refusal of an unknown application key), with the first error's description.
// Buttons without an "id" or a whole "metadata.control_id" are left out.
[[nodiscard]] Result<V2ButtonMap> ReadV2Buttons(std::string_view body);

// What the poller knows of a v1 sensor, enough to write its button events.
struct V1SensorKind {
  std::string type;     // "ZLLSwitch", "ZGPSwitch", ...
  std::string modelid;  // "RWL021", "ZGPSWITCH", ...
};

// The v1 sensors and lights the poller already reports on.
struct V1Devices {
  std::map<int, V1SensorKind> sensors;
  std::set<int> lights;
};

enum class V2ActionKind {
  kButtonEvent,    // report button event `buttonEvent` of sensor `id` now
  kReadSensor,     // read v1 sensor `id` now and run the poller's rules on it
  kReadLight,      // read v1 light `id` now and run the poller's rules on it
  kUnknownButton,  // read the button list again, then TranslateButtonEvent(buttonId, id, lastEvent)
};

struct V2Action {
  V2ActionKind kind = V2ActionKind::kReadSensor;
  int id = 0;                // the v1 sensor or light number
  int buttonEvent = 0;       // kButtonEvent only
  std::string buttonId;      // kUnknownButton only: the button's v2 id
  std::string lastEvent;     // kUnknownButton only: "initial_press", ...
  bool operator==(const V2Action&) const = default;

  static V2Action ButtonEvent(int sensor, int code);
  static V2Action ReadSensor(int sensor);
  static V2Action ReadLight(int light);
  static V2Action UnknownButton(int sensor, std::string buttonId, std::string lastEvent);
};

struct V2Translation {
  // In stream order. A sensor or light is read at most once per message.
  std::vector<V2Action> actions;
  // One short text per thing left out (malformed data, no v1 counterpart, a type the poller
  // does not report), for the debug log. Never holds more than the bridge sent.
  std::vector<std::string> skipped;
  // v1 sensors and lights the events named that `devices` did not know: read them, then
  // translate again.
  std::vector<int> unknownSensors;
  std::vector<int> unknownLights;
};

// One `data:` of the event stream: a JSON array of events, each {"type": "update", "data":
// [changed resource, ...]}. Only "update" events of resources whose "id_v1" is a sensor or
// light in `devices` give actions.
V2Translation TranslateV2Events(std::string_view data, const V2ButtonMap& buttons,
                                const V1Devices& devices);

// One button event of v1 sensor `sensorId`; the second step of kUnknownButton. A button still
// unknown, or a device whose v1 codes are not known here, gives kReadSensor: the poller's own
// reading of the record is then the best there is.
V2Translation TranslateButtonEvent(const std::string& buttonId, int sensorId,
                                   std::string_view lastEvent, const V2ButtonMap& buttons,
                                   const V1Devices& devices);

// The v1 "buttonevent" the bridge writes into the sensor's record for `event` of button
// `controlId`. Nothing when the v1 record does not change for that event.
struct V1ButtonCode {
  enum Outcome { kCode, kNoV1Change, kUnknownDevice } outcome = kUnknownDevice;
  int code = 0;
};
V1ButtonCode V1ButtonEvent(const V1SensorKind& sensor, int controlId, std::string_view event);

// N of "/sensors/N" or "/lights/N" when `idV1` names that collection.
std::optional<int> V1Number(std::string_view idV1, std::string_view collection);

}  // namespace hue
