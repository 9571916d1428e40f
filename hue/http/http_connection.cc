/*
 * Builds and configures the cpp-httplib client behind each connection, and translates between the
 * program's request, header and error types and httplib's. A caller opens a connection, sets its
 * time-outs, converts the request and sends it through the client; a failed send comes back here
 * to become an error with a kind. The target's scheme and the request's TlsPeer choose among three
 * clients: mbedTLS with a peer check, OpenSSL with the CA store, or plain TCP through a buffered
 * stream.
 */
#include "hue/http/http_connection.h"

#include <algorithm>

#include "hue/http/bridge_tls_client.h"
#include "hue/http/buffered_stream.h"
#include "hue/http/socket_stream.h"

namespace hue {
namespace {

using std::chrono::milliseconds;

// Splits a duration into the whole seconds and remaining microseconds httplib takes: 1500 ms
// becomes set(1, 500000).
void setTimeout(milliseconds duration, auto&& set) {
  duration = std::max(duration, milliseconds(1));
  set(static_cast<time_t>(duration.count() / 1000),
      static_cast<time_t>(duration.count() % 1000) * 1000);
}

// httplib's plain client on our socket stream, sending each request in one write and
// reading through a buffer.
class PlainClient final : public httplib::ClientImpl {
 public:
  using httplib::ClientImpl::ClientImpl;

 private:
  bool process_socket(const Socket& socket,
                      std::function<bool(httplib::Stream& strm)> callback) override {
    // Both streams live for this one call, and the time-outs are read anew each time, so
    // SetTimeouts also takes effect on a socket that is already open.
    PlainSocketStream plain(socket.sock, HttplibTimeout(read_timeout_sec_, read_timeout_usec_),
                            HttplibTimeout(write_timeout_sec_, write_timeout_usec_));
    BufferedStream buffered(plain);
    return callback(buffered);
  }
};

}  // namespace

bool HttpConnection::Fits(const HttpRequest& request) const {
  // The request's own TlsPeer is not looked at here: Perform's connection key, with its " peer"
  // suffix, keeps checked and unchecked https requests on separate connections.
  if (!peerCheck) return true;
  return request.tlsPeer && peerCheck->Accepts(*request.tlsPeer);
}

HttpConnection OpenConnection(const HttpTarget& target, const HttpRequest& request) {
  HttpConnection connection;
  if (target.tls && request.tlsPeer) {
    // Made before the client, which keeps a reference to it; on the heap, its address survives
    // moving the HttpConnection.
    connection.peerCheck = std::make_unique<TlsPeerCheck>();
    connection.client =
        std::make_unique<BridgeTlsClient>(target.host, target.port, *connection.peerCheck);
  } else if (target.tls) {
    auto tlsClient = std::make_unique<httplib::SSLClient>(target.host, target.port);
    // The system's OpenSSL configuration is not read (it costs memory for the life of the
    // process); its policy is set here instead: TLS 1.2 or newer, security level 2.
    SSL_CTX_set_min_proto_version(tlsClient->ssl_context(), TLS1_2_VERSION);
    SSL_CTX_set_security_level(tlsClient->ssl_context(), 2);
    connection.client = std::move(tlsClient);
  } else {
    connection.client = std::make_unique<PlainClient>(target.host, target.port);
  }
  httplib::ClientImpl& client = *connection.client;
  // Small requests and answers: waiting to fill a segment only adds latency.
  client.set_tcp_nodelay(true);
  // Paths come from BridgeUrl already encoded, and ParseHttpUrl refused anything unsafe.
  client.set_url_encode(false);
  client.set_keep_alive(request.direct);
  // A redirect is handed back with its 3xx status, so a request never leaves the origin it was
  // opened for.
  client.set_follow_location(false);
  if (!request.direct) {
    if (auto proxy = ProxyFor(target)) client.set_proxy(proxy->host, proxy->port);
  }
  return connection;
}

// `io` bounds each wait for the socket, not the whole request. With 10000 ms left, Perform gives a
// new connection 3000 ms to connect and 7000 ms here.
void SetTimeouts(httplib::ClientImpl& client, milliseconds connect, milliseconds io) {
  setTimeout(connect, [&](time_t s, time_t us) { client.set_connection_timeout(s, us); });
  setTimeout(io, [&](time_t s, time_t us) { client.set_read_timeout(s, us); });
  setTimeout(io, [&](time_t s, time_t us) { client.set_write_timeout(s, us); });
}

httplib::Request ToHttplibRequest(const HttpRequest& request, const HttpTarget& target) {
  httplib::Request out;
  out.method = request.method;
  out.path = target.path;
  // Added first, so the caller's own Accept-Encoding or Content-Type suppresses the defaults
  // below.
  for (const auto& [name, value] : request.headers) out.headers.emplace(name, value);
  // The bridge's answers are small and near: compressing them costs both ends more CPU than
  // the bytes it saves.
  if (request.direct && !out.has_header("Accept-Encoding")) {
    out.headers.emplace("Accept-Encoding", "identity");
  }
  if (request.method != "GET" && !out.has_header("Content-Type")) {
    out.headers.emplace("Content-Type", "application/json");
  }
  if (request.body) out.body = *request.body;
  return out;
}

// A repeated name yields one pair per value.
HttpHeaders FromHttplibHeaders(const httplib::Headers& headers) {
  HttpHeaders out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.emplace_back(name, value);
  return out;
}

// Perform and Stream test for their own time-outs first, so a Read error arriving here is reported
// as a broken connection.
Error TransportError(httplib::Error error, const HttpTarget& target,
                     const HttpConnection& connection) {
  const std::string origin = target.Origin();
  switch (error) {
    case httplib::Error::Connection:
      return {"cannot connect to " + origin, ErrorKind::kConnection};
    case httplib::Error::ConnectionTimeout:
      return {"connecting to " + origin + " timed out", ErrorKind::kTimeout};
    case httplib::Error::Read:
      return {"no complete answer from " + origin, ErrorKind::kConnection};
    case httplib::Error::Write:
      return {"cannot send the request to " + origin, ErrorKind::kConnection};
    case httplib::Error::SSLConnection:
      // An empty refusal means the handshake failed for some reason other than the peer check.
      if (connection.peerCheck && !connection.peerCheck->refusal().empty()) {
        return {connection.peerCheck->refusal(), ErrorKind::kPeerRefused};
      }
      return {"TLS handshake with " + origin + " failed", ErrorKind::kConnection};
    case httplib::Error::SSLLoadingCerts:
      return {"cannot load the system's CA certificates"};
    case httplib::Error::SSLServerVerification:
      return {"certificate of " + origin + " not trusted", ErrorKind::kPeerRefused};
    default:
      return {"request to " + origin + " failed: " + httplib::to_string(error),
              ErrorKind::kConnection};
  }
}

}  // namespace hue
