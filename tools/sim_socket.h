// Listening sockets of the simulated bridge: one process per port, and a readable reason when
// a port cannot be had. Called by whoever sets up a server, before it binds.
#pragma once

#include <string>

#include <httplib.h>

namespace tarvel::sim {

// The server's listening socket gets SO_REUSEADDR only. cpp-httplib also sets SO_REUSEPORT by
// default, which lets a second simulator bind a port that is in use and share its connections.
void ListenAlone(httplib::Server& server);

// Why `host`:`port` cannot be bound now, in the system's words ("Address already in use"),
// found by trying it with a socket of our own; for the message after a server's bind failed.
std::string BindFailure(const std::string& host, int port);

}  // namespace tarvel::sim
