// The service's one HTTP(S) client, over cpp-httplib: the bridge's REST API, the vendor's
// cloud discovery and the bridge's event stream. TLS to a bridge runs on mbedTLS, to the cloud
// on OpenSSL. One kept-alive connection per scheme, host, port and kind of certificate check,
// shared by every thread; a request holds its connection for its whole run. Called from any
// thread; several at once is fine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "hue/http/http_transport.h"

namespace hue {

struct HttpTimeouts {
  std::chrono::milliseconds connect{3000};  // until the TCP (and TLS) connection stands
  std::chrono::milliseconds total{10000};   // the whole request, waiting for the connection,
                                            // connecting and the answer included
};

// A bridge's certificate is signed by no CA the system knows; it is checked this way instead.
struct TlsPeer {
  std::string commonName;  // must equal the certificate's common name, case ignored
  // When not empty: the key the certificate must carry, as HttpResponse::peerKey gives it.
  // Empty on the first connection to a bridge, which then pins what it was shown.
  std::string pinnedKey;
};

// Starts every error text of a peer that failed its TlsPeer check. No request was sent.
inline constexpr std::string_view kPeerRefused = "TLS peer refused: ";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string_view method = "GET";  // "GET", "POST", "PUT" or "DELETE"
  std::string url;                  // http:// or https://
  // Sent as the body when set; every method but GET carries Content-Type application/json.
  std::optional<std::string> body;
  // True for the bridge: a device on the local network is always reached without a proxy, and
  // its connection is kept open. False for the cloud: the environment's http(s)_proxy applies
  // (no_proxy honoured) and the connection is closed after the answer.
  bool direct = true;
  HttpHeaders headers;  // sent in addition to the client's own
  // https only: check the peer by name and pinned key instead of the system's CA store.
  std::optional<TlsPeer> tlsPeer;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  HttpHeaders headers;  // as received, names as the server wrote them
  // With a TlsPeer: hex SHA-256 of the DER SubjectPublicKeyInfo of the certificate the
  // connection was made with, the value to pin.
  std::string peerKey;

  // The first header of that name (case ignored), if any.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

struct StreamOptions {
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};  // no byte that long ends it
  // TCP keep-alive on the stream's socket: a peer gone silently is noticed within
  // idle + interval × count.
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 3;
  // Called on the streaming thread once the server's 2xx answer begins, before any body.
  std::function<void()> onAnswer{};
};

class HttpClient : public HttpTransport {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors. A kept-alive connection
  // found broken is retried once on a new one (GET, PUT and DELETE only). The error text names
  // the host but never the path: callers add the request in the form they may show.
  [[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request) override;

  // A long-lived GET on its own connection: `onData` gets the body's bytes as they arrive, in
  // pieces of any size, on the calling thread. Returns success when `onData` returned false or
  // `stop` was requested (which ends a waiting read at once, from any thread); otherwise why
  // the stream ended: a transport failure, "HTTP <status>", the server closing it, or no data
  // within options.idleTimeout.
  [[nodiscard]] Status Stream(const HttpRequest& request, std::stop_token stop,
                              const std::function<bool(std::string_view chunk)>& onData,
                              const StreamOptions& options = {}) override;

 private:
  struct Connection;
  std::shared_ptr<Connection> connectionFor(const std::string& key);

  // Set at construction, read-only after.
  const HttpTimeouts timeouts;

  // Serves every thread that makes requests (the bridge task, the cloud discovery's caller,
  // tests): held only to find or add a connection and to take or give one back, never during
  // a request.
  std::mutex mu;
  std::condition_variable released;                                // a connection was given back
  std::map<std::string, std::shared_ptr<Connection>> connections;  // guarded by mu
};

}  // namespace hue
