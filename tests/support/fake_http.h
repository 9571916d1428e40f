// FakeHttpTransport: an HTTP transport for the bridge client that answers from canned
// answers by method and path and records every request; nothing leaves the process. Any
// thread may call it (the router's inclusion monitor runs on a task of its own).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hue/http/http.h"
#include "hue/http/http_transport.h"

namespace tarvel::testing {

struct FakeHttpRequest {
  std::string method;
  std::string path;  // the URL without scheme and host, e.g. /api/user/lights/3/state
  std::string body;
};

class FakeHttpTransport : public hue::HttpTransport {
 public:
  // Answers `method` `path` with `body` and `status` from now on.
  void SetAnswer(const std::string& method, const std::string& path, std::string body,
                 int status = 200, hue::HttpHeaders headers = {});
  // Answers with the transport error `text` (as an unreachable host would).
  void SetFailure(const std::string& method, const std::string& path, std::string text,
                  hue::ErrorKind kind = hue::ErrorKind::kConnection);
  void ClearAnswers();

  // Requests without an answer: GET gets the bridge's "resource not available" error, every
  // other method a success entry.
  [[nodiscard]] hue::Result<hue::HttpResponse> Perform(const hue::HttpRequest& request) override;

  std::vector<FakeHttpRequest> Requests() const;
  // The requests of one method whose path ends with `suffix`.
  std::vector<FakeHttpRequest> RequestsTo(const std::string& method,
                                          const std::string& suffix) const;
  void ClearRequests();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    hue::HttpHeaders headers;
    std::optional<hue::ErrorKind> failure;
  };
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Answer> answers;  // guarded by mu
  std::vector<FakeHttpRequest> requests;                          // guarded by mu
};

}  // namespace tarvel::testing
