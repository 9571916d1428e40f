// The rules that turn what the bridge says into reports: pure functions, any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tarvel::router {

// False only when both states hold "lastupdated" of the same JSON kind and equal value.
bool IsSensorUpdated(const nlohmann::json& previous, const nlohmann::json& current);
// The level reported for a brightness on the given dimmer scale (254 -> 99 on 100).
int64_t LevelFromBrightness(int brightness, int dimmerMaxValue);
// A button event as the hub wants it: the shortest decimal text of the 32-bit float, never
// with an exponent (1002 -> "1002").
std::string ButtonEventText(double value);
// What a light's "evt.scene.report" says: "colorloop" while that effect runs, else its alert
// when it is "select" or "lselect", else "none".
std::string LightScene(const std::string& effect, const std::string& alert);
// The fraction cut off; values outside the 64-bit range are held at its ends, NaN is 0.
int64_t Truncated(double value);
// A sensor state as key:value pairs for the log, e.g.
// "map[buttonevent:1002 lastupdated:2019-12-14T21:34:45]".
std::string DescribeState(const nlohmann::json& state);
// The member `key` of an object, or nullptr.
const nlohmann::json* Member(const nlohmann::json& object, const char* key);

}  // namespace tarvel::router
