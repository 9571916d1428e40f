// Turns off Nagle's algorithm on the MQTT client's connection to the broker. Called from the
// transport's connection callback (an MQTT client thread) and from tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// Host and port of a broker URI ("tcp://host:1883", "mqtt://[::1]", "ws://host:80/mqtt").
struct BrokerEndpoint {
  std::string host;
  std::string port;
};

// Nothing when the URI names no host.
std::optional<BrokerEndpoint> BrokerEndpointFromUri(std::string_view uri);

// Without TCP_NODELAY a report published right after the acknowledgement of a command waits
// for the broker's delayed ACK, about 40 ms. The MQTT library (Paho C 1.3.12, C++ 1.2.0)
// neither offers a socket-option callback nor exposes its socket, so the connection is found
// by its peer: every TCP socket of the process connected to the broker's resolved address and
// port gets the option; no other socket is touched. Returns how many sockets it set.
int SetNoDelayOnBrokerSocket(const std::string& serverUri);

}  // namespace tesk
