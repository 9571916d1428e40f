// Records of the bridge's v1 API, with the bridge's own JSON keys, and their lenient readers.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hue {

// The bridge handle: where the bridge is and which user its requests carry.
struct HueBridge {
  std::string host;  // "internalipaddress", e.g. "192.168.1.20" or "http://127.0.0.1:8080"
  std::string user;  // the bridge user name: the token of every path; never logged
  std::string id;    // "id"
  // Not 0: the bridge is reached over HTTPS at https://<host>:<httpsPort> (the discovery's
  // "port"); its certificate must name `id` and carry `tlsKey`. 0: plain http, as `host` says.
  int httpsPort = 0;
  // The pinned public key (hex SHA-256 of the certificate's SubjectPublicKeyInfo); empty before
  // the first HTTPS connection, which then pins what it is shown.
  std::string tlsKey{};
  bool operator==(const HueBridge&) const = default;
};

struct HueLightState {
  bool on = false;
  uint8_t bri = 0;
  uint16_t hue = 0;
  uint8_t sat = 0;
  std::array<float, 2> xy{0.0f, 0.0f};
  uint16_t ct = 0;  // mired
  std::string alert;
  std::string effect;
  uint16_t transitiontime = 0;
  bool reachable = false;
  std::string colormode;  // "hs", "xy" or "ct"; empty when the record has none
  // Whether the record has these at all: a white-ambiance bulb has "ct" but no "xy", a colour
  // light of the first generation "xy" but no "ct", a dimmable bulb neither, a plug not even
  // "bri".
  bool hasXy = false;
  bool hasCt = false;
  bool hasBri = false;
  bool hasHue = false;
  bool operator==(const HueLightState&) const = default;
};

struct HueLight {
  int id = 0;  // key of the bridge's light list, or the id asked for
  HueLightState state;
  std::string name;
  std::string modelid;
  std::string manufacturername;
  std::string uniqueid;
  std::string swversion;
  std::string productid;
  // "capabilities"/"control"/"ct" "min" and "max" in mired; 0 when the record has none.
  uint16_t ctMin = 0;
  uint16_t ctMax = 0;
  // "capabilities"/"control" names a colour gamut, or a lowest dimming level.
  bool gamut = false;
  bool minDimLevel = false;
  bool operator==(const HueLight&) const = default;
};

// What a light can do, from the keys of its state and, where the record has them, its
// "capabilities": it dims ("bri"), shows colours ("xy" or "hue") or colour temperatures
// ("ct"). A light built without keys but with a brightness above 0 dims.
bool LightDims(const HueLight& light);
bool LightHasColour(const HueLight& light);
bool LightHasColourTemperature(const HueLight& light);

struct HueSensor {
  int id = 0;
  nlohmann::json state = nlohmann::json::object();   // always an object
  nlohmann::json config = nlohmann::json::object();  // always an object
  std::string name;
  std::string type;
  std::string modelid;
  std::string manufacturername;
  std::string uniqueid;
  std::string swversion;
  bool operator==(const HueSensor&) const = default;
};

// What a group's lights are doing now: the bridge works it out from the lights.
struct HueGroupState {
  bool all_on = false;
  bool any_on = false;
  bool operator==(const HueGroupState&) const = default;
};

// A group of lights: a room, a zone, or the bridge's other kinds ("LightGroup",
// "Entertainment", "LightSource", "Luminaire").
struct HueGroup {
  int id = 0;  // key of the bridge's group list, or the id asked for
  std::string name{};
  std::string type{};
  std::vector<int> lights{};  // "lights": the light ids, in the bridge's order
  HueGroupState state{};
  HueLightState action{};  // "action": the last change made through the group
  bool operator==(const HueGroup&) const = default;
};

// A stored scene. The bridge's scene ids are texts ("LivBright000001"), not numbers.
struct HueScene {
  std::string id;
  std::string name;
  std::string type;   // "GroupScene" (recalled through `group`) or "LightScene"
  std::string group;  // the group id as the bridge writes it; empty for a LightScene
  bool operator==(const HueScene&) const = default;
};

struct HueRule {
  int id = 0;
  std::string name;
  bool operator==(const HueRule&) const = default;
};

struct HueBridgeError {
  int type = 0;
  std::string address;
  std::string description;
  bool operator==(const HueBridgeError&) const = default;
};

// Lenient readers. Real bridges leave keys out (plugs have no "bri", Daylight has no
// "uniqueid"), send null for unreachable sensors and, in CLIP resources made by apps, text
// where a number belongs. One odd value must not cost the caller the whole list, so these
// never fail; each field is read on its own:
// - a missing key, null, an object or an array gives the field's zero value;
// - whole numbers: a JSON number, or text holding a decimal number ("254"); fractions are cut
//   toward zero and values outside the field's range are clamped to it (bri 300 gives 255,
//   -5 gives 0); other text gives 0;
// - bools: a JSON bool; a number is true when non-zero; text "true"/"false" in any case, or
//   numeric text as for numbers; anything else is false;
// - texts: a JSON string; a number or bool becomes its JSON spelling (1.0 gives "1.0");
// - "xy": an array whose first two members are read as numbers, else {0, 0}; `hasXy` when it
//   is such an array, `hasCt`, `hasBri` and `hasHue` when "ct", "bri" and "hue" are there and
//   not null;
// - "state" and "config" of a sensor: kept when they are objects, else empty objects;
// - "lights" of a group: the members that are decimal ids (text or number), others skipped.
// A record that is not an object at all reads as the empty record with its id.
HueLightState ReadLightState(const nlohmann::ordered_json& j);
HueLight ReadLight(int id, const nlohmann::ordered_json& j);
HueSensor ReadSensor(int id, const nlohmann::ordered_json& j);
HueGroup ReadGroup(int id, const nlohmann::ordered_json& j);
HueScene ReadScene(std::string id, const nlohmann::ordered_json& j);
HueRule ReadRule(int id, const nlohmann::ordered_json& j);
HueBridgeError ReadBridgeError(const nlohmann::ordered_json& j);

// The body of a light state change: "on" always; every other key only when non-zero or
// non-empty ("xy" when either coordinate is non-zero); "reachable" never.
nlohmann::ordered_json StateBody(const HueLightState& state);
// The shortest decimal that reads back as the same float, so 0.64f goes out as 0.64 and not
// as 0.6399999856948853.
double ShortestDouble(float f);

// "ERROR %d [%s]: \"%s\"" with type, address and description.
std::string FormatBridgeError(const HueBridgeError& e);

}  // namespace hue
