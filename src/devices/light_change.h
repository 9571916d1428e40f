// A change of one light's state, or of every light of a room or zone at once, that the hub
// asked for, as it goes to the bridge: only the fields set are sent. Commands for a light or
// group whose change has not left yet merge into one change. Pure values and functions; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvel::router {

// Where a change goes: one light, or a group's lights in one radio broadcast. The bridge
// numbers lights and groups separately.
struct ChangeTarget {
  enum class Kind { kLight, kGroup };
  Kind kind = Kind::kLight;
  int id = 0;
  static ChangeTarget Light(int id) { return {Kind::kLight, id}; }
  static ChangeTarget Group(int id) { return {Kind::kGroup, id}; }
  bool isGroup() const { return kind == Kind::kGroup; }
  auto operator<=>(const ChangeTarget&) const = default;
};

struct LightChange {
  std::optional<bool> on{};
  std::optional<uint8_t> bri{};
  std::optional<int> briInc{};  // relative brightness, -254..254; the bridge sweeps with it
  std::optional<uint16_t> hue{};
  std::optional<uint8_t> sat{};
  std::optional<std::array<float, 2>> xy{};
  std::optional<uint16_t> ct{};  // mired
  std::optional<std::string> alert{};
  std::optional<std::string> effect{};
  std::optional<uint16_t> transitiontime{};  // the bridge's unit, 100 ms
  std::optional<std::string> scene{};        // groups only: the id of a scene to recall
  bool operator==(const LightChange&) const = default;
};

// Takes `later` into `pending`: each field `later` sets replaces the pending one. A light
// switched off takes no brightness, colour, alert or effect (the bridge refuses them with
// "device is set to off"), so those pending are dropped; one colour form (hue and
// saturation, xy, or colour temperature) replaces the others; an absolute brightness
// replaces a relative one. A scene sets every light's state, so it replaces all but the
// transition time pending; what comes after it is applied on top of it.
void MergeInto(LightChange& pending, const LightChange& later);

// The request body: "on" first when set, then the other fields set.
nlohmann::ordered_json ChangeBody(const LightChange& change);

}  // namespace tarvel::router
