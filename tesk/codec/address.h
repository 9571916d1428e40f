// Address: a bus topic parsed into its segments (pt, mt, rt, rn, ad, sv, ad).
// Plain data and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tesk {

struct Address {
  std::string GlobalPrefix;     // leading segment without a colon
  std::string PayloadType;      // "pt"
  std::string MsgType;          // "mt"
  std::string ResourceType;     // "rt"
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // first "ad"
  std::string ServiceName;      // "sv"
  std::string ServiceAddress;   // "ad" after "sv"

  // The topic; also sets an empty PayloadType to "j1".
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Fails with "Incorrectly formatted address".
[[nodiscard]] Result<Address> NewAddressFromString(std::string_view topic);

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Returns {prefix, topic proper}; both empty when no segment holds "pt:".
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace tesk
