// The broker's address in a server URI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// Scheme, host and port of a broker URI ("tcp://host:1883", "mqtt://[::1]",
// "ws://host:80/mqtt"); a URI without a scheme is "tcp".
struct BrokerEndpoint {
  std::string host;
  std::string port;
  std::string scheme = "tcp";
};

// Nothing when the URI names no host.
std::optional<BrokerEndpoint> BrokerEndpointFromUri(std::string_view uri);

}  // namespace tesk
