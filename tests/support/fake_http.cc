/*
 * Answers HTTP requests from a table keyed by method and path, and records each request so that
 * tests can inspect it afterwards. Perform looks up the table and falls back to a default reply,
 * while Stream holds a simulated event stream open until its caller stops it. One mutex guards the
 * table, the record and the stream counters, so tests can change answers while other threads make
 * requests.
 */
#include "tests/support/fake_http.h"

#include <string>
#include <utility>

namespace tarvel::testing {
namespace {

hue::HttpResponse response(int status, std::string body) {
  hue::HttpResponse answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

namespace {

// "http://127.0.0.1:80/api/u/lights" -> "/api/u/lights".
std::string pathOf(const std::string& url) {
  const auto scheme = url.find("://");
  // Searching from behind the scheme keeps its own slashes from matching. In the example above,
  // the scheme ends at index 7 and the next slash is at 19, where the path starts. A URL without a
  // path yields "/".
  const auto start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto slash = url.find('/', start);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

void FakeHttpTransport::SetAnswer(const std::string& method, const std::string& path,
                                  std::string body, int status, hue::HttpHeaders headers) {
  std::scoped_lock lock(mu);
  // Assignment replaces the whole entry, so a failure set earlier for the same method and path is
  // gone.
  answers[{method, path}] = Answer{status, std::move(body), std::move(headers), std::nullopt};
}

void FakeHttpTransport::SetFailure(const std::string& method, const std::string& path,
                                   std::string text, hue::ErrorKind kind) {
  std::scoped_lock lock(mu);
  // The body field carries the error text here. Perform tests the failure kind first, so the
  // status of 0 is not returned.
  answers[{method, path}] = Answer{0, std::move(text), {}, kind};
}

void FakeHttpTransport::ClearAnswers() {
  std::scoped_lock lock(mu);
  answers.clear();
}

hue::Result<hue::HttpResponse> FakeHttpTransport::Perform(const hue::HttpRequest& request) {
  const std::string method(request.method);
  const std::string path = pathOf(request.url);
  std::scoped_lock lock(mu);
  // Recorded before the lookup, so requests that end in a failure are listed as well.
  requests.push_back({method, path, request.body.value_or("")});
  if (auto it = answers.find({method, path}); it != answers.end()) {
    if (it->second.failure) return hue::Fail(*it->second.failure, it->second.body);
    hue::HttpResponse answer = response(it->second.status, it->second.body);
    answer.headers = it->second.headers;
    return answer;
  }
  if (method == "GET") {
    // The status is 200 although the body reports an error, so a caller has to read the body to
    // notice it.
    return response(200, R"([{"error":{"type":3,"address":")" + path +
                             R"(","description":"resource not available"}}])");
  }
  return response(200, R"([{"success":{"id":"ok"}}])");
}

void FakeHttpTransport::SetStreamsAnswered(bool answer) {
  std::scoped_lock lock(mu);
  streamsAnswered = answer;
}

hue::Status FakeHttpTransport::Stream(const hue::HttpRequest& request, std::stop_token stop,
                                      const std::function<bool(std::string_view)>& onData,
                                      const hue::StreamOptions& options) {
  {
    std::scoped_lock lock(mu);
    requests.push_back({"GET", pathOf(request.url), ""});
    // Counts attempts, including those refused on the next line.
    ++streamsOpened;
    if (!streamsAnswered) return hue::Fail(hue::ErrorKind::kConnection, "connection refused");
  }
  // The lock is released before the callbacks run, so they may call this object again without
  // deadlocking. If onData returns false, the stream ends successfully without having counted as
  // open.
  if (options.onAnswer) options.onAnswer();
  if (!onData(": hi\n\n")) return {};
  std::unique_lock lock(mu);
  // The wait releases the mutex while it sleeps, so other calls go on, and holds it again on
  // return, which keeps the decrement guarded.
  ++openStreams;
  // Only a stop ends it: the wait's result is no reason.
  (void)streamEnded.wait(lock, stop, [] { return false; });
  --openStreams;
  return {};
}

int FakeHttpTransport::StreamsOpened() const {
  std::scoped_lock lock(mu);
  return streamsOpened;
}

int FakeHttpTransport::OpenStreams() const {
  std::scoped_lock lock(mu);
  return openStreams;
}

std::vector<FakeHttpRequest> FakeHttpTransport::Requests() const {
  std::scoped_lock lock(mu);
  return requests;
}

std::vector<FakeHttpRequest> FakeHttpTransport::RequestsTo(const std::string& method,
                                                           const std::string& suffix) const {
  std::vector<FakeHttpRequest> out;
  // Requests() takes the lock and returns a copy. Locking here as well would deadlock, since the
  // mutex is not recursive.
  for (auto& r : Requests()) {
    if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

void FakeHttpTransport::ClearRequests() {
  // Clears only the record; the answers and the stream counters stay as they are.
  std::scoped_lock lock(mu);
  requests.clear();
}

}  // namespace tarvel::testing
