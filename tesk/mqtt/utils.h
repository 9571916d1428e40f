// Small pure helpers of the bus library; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tesk {

// Whether the MQTT topic pattern (with "+" and "#" wildcards) matches the topic. Levels are
// split at every "/", empty levels included: "a/+/c" matches "a//c", "a/#" matches "a",
// "a/b" does not match "a/b/".
bool RouteIncludesTopic(std::string_view pattern, std::string_view topic);

// A duration as a number of seconds for log lines: 10s gives "10", 50ms gives "0.05".
std::string SecondsText(std::chrono::nanoseconds duration);

}  // namespace tesk
