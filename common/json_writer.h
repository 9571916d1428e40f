// The wire JSON writer shared by bus messages and the configuration file.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tesk {

// Appends `value` compactly: objects in their stored member order; strings escaped as JSON
// requires plus <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029 and invalid
// UTF-8 as U+FFFD; floats as the shortest text that reads back the same (22.0 -> 22,
// 1e-7, 1e+21). Fails, leaving `out` unspecified, on NaN or infinity.
[[nodiscard]] Status WriteJson(const nlohmann::ordered_json& value, std::string& out);
[[nodiscard]] Status WriteJsonNumber(double value, std::string& out);
void WriteJsonString(std::string_view text, std::string& out);

}  // namespace tesk
