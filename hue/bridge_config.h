// Who a bridge says it is: the answer of GET /api/config without a user, and the comparison
// of bridge ids. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hue {

// The public part of a bridge's configuration, which every bridge serves without a user.
struct BridgeConfig {
  std::string bridgeid;  // 16 hex digits; real bridges send them in upper case
  std::string modelid;   // "BSB002" for the square bridge
  std::string name;
  std::string apiversion;
  std::string swversion;
  std::string mac;
  // The id of the bridge this one replaced (a home moved to a new bridge takes its users
  // along); empty for none.
  std::string replacesbridgeid;
  bool operator==(const BridgeConfig&) const = default;
};

// Reads the answer of GET /api/config. An answer that is not an object, or has no text
// "bridgeid", is an error: without the id nothing can be decided.
[[nodiscard]] Result<BridgeConfig> ReadBridgeConfig(const nlohmann::ordered_json& answer);

// Bridge ids compared as the cloud and the bridges write them: ignoring ASCII case.
bool SameBridgeId(std::string_view a, std::string_view b);

// The id in lower case, as the cloud discovery reports ids.
std::string LowerBridgeId(std::string_view id);

}  // namespace hue
