// A small RAII wrapper over libcurl's easy interface, with a pool of idle handles so that
// connections are reused between requests. Called from any thread; several at once is fine.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hue/error.h"
#include "hue/http_transport.h"

namespace hue {

struct HttpTimeouts {
  std::chrono::milliseconds connect{3000};  // until the TCP (and TLS) connection stands
  std::chrono::milliseconds total{10000};   // the whole request, answer included
};

struct HttpRequest {
  std::string_view method = "GET";  // "GET", "POST", "PUT" or "DELETE"
  std::string url;
  // Sent as the body when set; every method but GET carries Content-Type application/json.
  std::optional<std::string> body;
  // True for the bridge: a device on the local network is always reached without a proxy.
  bool direct = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient : public HttpTransport {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors. The error text is
  // libcurl's message alone, which may name the host but never the path: callers add the
  // request in the form they may show.
  [[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request);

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
