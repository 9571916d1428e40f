// A small RAII wrapper over libcurl's easy interface, with a pool of idle handles so that
// connections are reused between requests. Called from any thread; several at once is fine.
#pragma once

#include <chrono>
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

#include "hue/error.h"

namespace hue {

struct HttpTimeouts {
  std::chrono::milliseconds connect{3000};  // until the TCP (and TLS) connection stands
  std::chrono::milliseconds total{10000};   // the whole request, answer included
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
  std::string url;
  // Sent as the body when set; every method but GET carries Content-Type application/json.
  std::optional<std::string> body;
  // True for the bridge: a device on the local network is always reached without a proxy.
  bool direct = true;
  HttpHeaders headers{};  // sent in addition to the client's own
  // https only: check the peer by name and pinned key instead of the system's CA store. This
  // client cannot: it refuses such a request, before sending it, with kPeerRefused.
  std::optional<TlsPeer> tlsPeer{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Header names in lower case ("retry-after"); of repeated headers the last one.
  std::map<std::string, std::string> headers;
  // With a TlsPeer: hex SHA-256 of the certificate's DER SubjectPublicKeyInfo.
  std::string peerKey{};
};

struct StreamOptions {
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};  // no byte that long ends it
  // TCP keep-alive on the stream's socket: a peer gone silently is noticed within
  // idle + interval x count.
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 3;
};

class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors. The error text is
  // libcurl's message alone, which may name the host but never the path: callers add the
  // request in the form they may show.
  [[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request);

  // A long-lived GET whose body goes to `onData` as it arrives. Not available here: it fails
  // at once.
  [[nodiscard]] Status Stream(const HttpRequest& request, std::stop_token stop,
                              const std::function<bool(std::string_view chunk)>& onData,
                              StreamOptions options = {});

 private:
  class Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);

  // Set at construction, read-only after.
  const HttpTimeouts timeouts_;

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

}  // namespace hue
