// Turns off Nagle's algorithm on the process's TCP sockets. Called from the MQTT client's
// connection callback.
#pragma once

namespace tesk {

// The MQTT library has no option for TCP_NODELAY and does not expose its socket. Without it
// a report published right after the acknowledgement of a command waits for the broker's
// delayed ACK, about 40 ms. Sets the option on every TCP socket the process holds; for the
// others (the bridge client's HTTP connections) small writes are only ever faster with it.
void SetNoDelayOnTcpSockets();

}  // namespace tesk
