// The HTTP stack is cpp-httplib (Debian's libcpp-httplib): a small library with no threads of
// its own, TLS only for https origins and a content receiver for streaming. A bridge's TLS
// runs on mbedTLS under it (BridgeTlsLayer, under the HttplibClient of httplib_adapter.h), with
// a certificate check of our own; the cloud's on the OpenSSL that the MQTT client already
// loads.
#include "hue/http/http.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/text.h"
#include "hue/http/http_connection.h"
#include "hue/http/http_target.h"

namespace hue {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An answer this large is no bridge's nor the cloud's: refused rather than held in memory.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

milliseconds remainingUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Only requests that may safely reach the bridge twice are sent again.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "DELETE";
}

// The connection key: one per origin and kind of certificate check.
std::string connectionKey(const HttpTarget& target, const HttpRequest& request) {
  std::string key = target.Origin();
  if (target.tls && request.tlsPeer) key += " peer";
  return key;
}

std::string timedOutText(const HttpTarget& target) {
  return "timed out waiting for " + target.Origin();
}

}  // namespace

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (tarvel::EqualNoCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Lock rule: a request holds the connection (`inUse`, set under the client's `mu`) from start
// to end, and touches `http` only while it holds it. A mutex and a condition variable rather
// than a timed mutex: the thread sanitizer cannot follow a timed mutex's lock.
struct HttpClient::Connection {
  bool inUse = false;   // guarded by the client's mu
  HttpConnection http;  // used only by the request holding the connection
};

namespace {

// Holds a connection for one request; lets the next waiting request have it when it ends.
class ConnectionHold {
 public:
  ConnectionHold(std::mutex& mu, std::condition_variable& released, bool& inUse)
      : mu(mu), released(released), inUse(inUse) {}
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;
  ~ConnectionHold() {
    if (!held) return;
    {
      std::scoped_lock lock(mu);
      inUse = false;
    }
    released.notify_all();  // the waiters of every connection share the one condition
  }

  bool TakeUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    if (!released.wait_until(lock, deadline, [&] { return !inUse; })) return false;
    inUse = held = true;
    return true;
  }

 private:
  std::mutex& mu;
  std::condition_variable& released;
  bool& inUse;
  bool held = false;
};

}  // namespace

HttpClient::HttpClient(HttpTimeouts timeouts) : timeouts(timeouts) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient::Connection> HttpClient::connectionFor(const std::string& key) {
  std::scoped_lock lock(mu);
  auto& slot = connections[key];
  if (!slot) slot = std::make_shared<Connection>();
  return slot;
}

Result<HttpResponse> HttpClient::Perform(const HttpRequest& request) {
  const Clock::time_point deadline = Clock::now() + timeouts.total;
  auto target = ParseHttpUrl(request.url);
  if (!target) return std::unexpected(target.error());

  // The cloud is asked rarely: its connection (and TLS context) is not kept.
  auto connection = request.direct ? connectionFor(connectionKey(*target, request))
                                   : std::make_shared<Connection>();
  ConnectionHold hold(mu, released, connection->inUse);
  if (!hold.TakeUntil(deadline)) {
    return Fail(ErrorKind::kTimeout, "timed out waiting for the connection to " + target->Origin());
  }
  HttpConnection& http = connection->http;
  if (!http.client || !http.Fits(request)) http = OpenConnection(*target, request);
  if (http.peerCheck) http.peerCheck->Expect(*request.tlsPeer);

  httplib::Request out = ToHttplibRequest(request, *target);
  for (int attempt = 0;; ++attempt) {
    const bool reused = http.client->is_socket_open() != 0;
    const Clock::time_point attemptStart = Clock::now();
    const milliseconds left = remainingUntil(deadline);
    if (left <= milliseconds(0)) return Fail(ErrorKind::kTimeout, timedOutText(*target));
    // A new connection may take its connect time-out; the answer must still fit the total.
    const milliseconds connect = std::min(timeouts.connect, left);
    const milliseconds io = reused ? left : std::max(left - connect, left / 2);
    SetTimeouts(*http.client, connect, io);

    HttpResponse response;
    bool timedOut = false;
    bool tooLarge = false;
    out.content_receiver = [&](const char* data, size_t length, uint64_t /*offset*/,
                               uint64_t total) {
      timedOut = Clock::now() >= deadline;
      tooLarge = response.body.size() + length > kMaxBodyBytes;
      if (timedOut || tooLarge) return false;  // ends the request with Error::Canceled
      if (response.body.empty() && total > 0 && total <= kMaxBodyBytes) {
        response.body.reserve(total);
      }
      response.body.append(data, length);
      return true;
    };
    httplib::Response in;
    httplib::Error error = httplib::Error::Success;
    if (http.client->send(out, in, error)) {
      response.status = in.status;
      response.headers = FromHttplibHeaders(in.headers);
      if (http.peerCheck) response.peerKey = http.peerCheck->presentedKey();
      return response;
    }
    if (tooLarge) return Fail("answer from " + target->Origin() + " larger than 16 MiB");
    const bool waitedOut = error == httplib::Error::Read && Clock::now() - attemptStart >= io;
    if (timedOut || waitedOut) return Fail(ErrorKind::kTimeout, timedOutText(*target));
    // The bridge may close a kept-alive connection just as a request goes out on it.
    const bool broken = error == httplib::Error::Read || error == httplib::Error::Write;
    if (attempt > 0 || !reused || !broken || !idempotent(request.method)) {
      return std::unexpected(TransportError(error, *target, http));
    }
  }
}

}  // namespace hue
