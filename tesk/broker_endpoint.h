// The broker's address in a server URI, and acknowledgements sent at once where waiting would
// hold the broker's next packet. Called by the transport and the MQTT client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// Host and port of a broker URI ("tcp://host:1883", "mqtt://[::1]", "ws://host:80/mqtt").
struct BrokerEndpoint {
  std::string host;
  std::string port;
};

// Nothing when the URI names no host.
std::optional<BrokerEndpoint> BrokerEndpointFromUri(std::string_view uri);

// Sends the acknowledgement the kernel holds back for data already read from socket `fd`.
// A broker that keeps Nagle's algorithm on (mosquitto's default) sends no small packet while
// its last one is unacknowledged, and the kernel delays the acknowledgement of a PUBACK by up
// to 40 ms: the next command to the service would wait for it. Any other descriptor, or one
// with nothing to acknowledge, is left as it is.
void AcknowledgeReadData(int fd);

}  // namespace tesk
