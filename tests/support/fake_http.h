// FakeHttpTransport: an HTTP transport for the bridge client that answers from canned
// answers by method and path and records every request; nothing leaves the process. Any
// thread may call it (the router's inclusion monitor runs on a task of its own).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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

  // Event streams: with `answer` set, a stream answers, sends a comment (as a bridge does
  // first) and then stays open, sending nothing, until its stop is requested; without it
  // (the default), a stream fails at once as against a bridge switched off.
  void SetStreamsAnswered(bool answer);
  [[nodiscard]] hue::Status Stream(const hue::HttpRequest& request, std::stop_token stop,
                                   const std::function<bool(std::string_view chunk)>& onData,
                                   const hue::StreamOptions& options) override;
  int StreamsOpened() const;  // every attempt, answered or not
  int OpenStreams() const;    // answered and not ended yet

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
  std::condition_variable_any streamEnded;
  bool streamsAnswered = false;  // guarded by mu
  int streamsOpened = 0;         // guarded by mu
  int openStreams = 0;           // guarded by mu
};

}  // namespace tarvel::testing
