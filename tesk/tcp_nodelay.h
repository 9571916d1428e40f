// TCP settings of the MQTT client's connection to the broker: Nagle's algorithm off, and
// acknowledgements sent at once where waiting would hold the broker's next packet. Called
// from the transport's client callbacks (MQTT client threads) and from tests.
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

// Without TCP_NODELAY a report published right after the acknowledgement of a command waits
// for the broker's delayed ACK, about 40 ms. The MQTT library (Paho C 1.3.12, C++ 1.2.0)
// neither offers a socket-option callback nor exposes its socket, so the connection is found
// by its peer: every TCP socket of the process connected to the broker's resolved address and
// port gets the option; no other socket is touched. Returns the sockets it set.
std::vector<int> SetNoDelayOnBrokerSocket(const std::string& serverUri);

// Sends the acknowledgement the kernel holds back for data already read from socket `fd`.
// A broker that keeps Nagle's algorithm on (mosquitto's default) sends no small packet while
// its last one is unacknowledged, and the kernel delays the acknowledgement of a PUBACK by up
// to 40 ms: the next command to the service would wait for it. Any other descriptor, or one
// with nothing to acknowledge, is left as it is.
void AcknowledgeReadData(int fd);

}  // namespace tesk
