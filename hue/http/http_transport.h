// HttpTransport: what the bridge client needs of HTTP, so that it can be given another
// transport than its own HttpClient (tests give it a fake with canned answers).
// Implementations say which threads may call them; HttpClient allows any, several at once.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "common/error.h"

namespace hue {

struct HttpRequest;   // hue/http.h
struct HttpResponse;  // hue/http.h
struct StreamOptions; // hue/http.h

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Any HTTP status is a response; only transport failures are errors.
  [[nodiscard]] virtual Result<HttpResponse> Perform(const HttpRequest& request) = 0;
  // A long-lived GET whose body goes to `onData` as it arrives (HttpClient::Stream says how
  // it ends). A transport that cannot stream fails at once.
  [[nodiscard]] virtual Status Stream(const HttpRequest& request, std::stop_token stop,
                                      const std::function<bool(std::string_view chunk)>& onData,
                                      const StreamOptions& options) {
    (void)request, (void)stop, (void)onData, (void)options;
    return Fail("this transport cannot stream");
  }
};

}  // namespace hue
