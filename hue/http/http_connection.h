// One HTTP(S) connection as the client uses it: a cpp-httplib client for one origin and, for a
// bridge reached over TLS, the check of its certificate (its TLS then runs on mbedTLS, the
// cloud's on OpenSSL with the system's CA store). Used by one thread at a time (the
// caller holds the connection); nothing here is shared.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

#include "hue/http/http.h"
#include "hue/http/http_target.h"
#include "hue/http/tls_peer_check.h"

namespace hue {

struct HttpConnection {
  std::unique_ptr<TlsPeerCheck> peerCheck;  // with a TlsPeer only; outlives the client
  std::unique_ptr<httplib::ClientImpl> client;

  // Whether this connection may carry `request`, which asks for the same kind of certificate
  // check: no peer check, or a peer the request's TlsPeer accepts too. One that may not is
  // replaced (the new handshake then judges, and refuses, the peer).
  [[nodiscard]] bool Fits(const HttpRequest& request) const;
};

// A new, not yet connected client for the target. TLS is set up here only for https; a
// TlsPeer replaces the system's CA store by the name and key check.
[[nodiscard]] HttpConnection OpenConnection(const HttpTarget& target, const HttpRequest& request);

// Connect, read and write time-outs of the next request; none shorter than a millisecond.
void SetTimeouts(httplib::ClientImpl& client, std::chrono::milliseconds connect,
                 std::chrono::milliseconds io);

// The request line, headers and body of `request` for httplib.
[[nodiscard]] httplib::Request ToHttplibRequest(const HttpRequest& request,
                                                const HttpTarget& target);

[[nodiscard]] HttpHeaders FromHttplibHeaders(const httplib::Headers& headers);

// The failure with its kind and a short text naming the origin, never the path.
[[nodiscard]] Error TransportError(httplib::Error error, const HttpTarget& target,
                                   const HttpConnection& connection);

}  // namespace hue
