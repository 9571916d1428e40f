// HttpTransport: the one operation the bridge client needs of HTTP, so that it can be given
// another transport than libcurl (tests give it a fake with canned answers). Implementations
// say which threads may call them; HttpClient allows any, several at once.
#pragma once

#include "common/error.h"

namespace hue {

struct HttpRequest;   // hue/http.h
struct HttpResponse;  // hue/http.h

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Any HTTP status is a response; only transport failures are errors.
  [[nodiscard]] virtual Result<HttpResponse> Perform(const HttpRequest& request) = 0;
};

}  // namespace hue
