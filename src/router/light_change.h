// A change of one light's state the hub asked for, as it goes to the bridge: only the fields
// set are sent. Commands for a light whose change has not left yet merge into one change.
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvel::router {

struct LightChange {
  std::optional<bool> on;
  std::optional<uint8_t> bri;
  std::optional<int> briInc;  // relative brightness, -254..254; the bridge sweeps with it
  std::optional<uint16_t> hue;
  std::optional<uint8_t> sat;
  std::optional<std::array<float, 2>> xy;
  std::optional<uint16_t> ct;  // mired
  std::optional<std::string> alert;
  std::optional<std::string> effect;
  std::optional<uint16_t> transitiontime;  // the bridge's unit, 100 ms
  bool operator==(const LightChange&) const = default;
};

// Takes `later` into `pending`: each field `later` sets replaces the pending one. A light
// switched off takes no brightness, colour, alert or effect (the bridge refuses them with
// "device is set to off"), so those pending are dropped; one colour form (hue and
// saturation, xy, or colour temperature) replaces the others; an absolute brightness
// replaces a relative one.
void MergeInto(LightChange& pending, const LightChange& later);

// The request body: "on" first when set, then the other fields set.
nlohmann::ordered_json ChangeBody(const LightChange& change);

}  // namespace tarvel::router
