// HttpClient::Stream: one long-lived GET on a connection of its own, ended at once from any
// thread by shutting its socket down.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include "hue/http/http.h"
#include "hue/http/http_connection.h"
#include "hue/http/http_target.h"

namespace hue {
namespace {

using Clock = std::chrono::steady_clock;

void setKeepAlive(int fd, const StreamOptions& options) {
  const int on = 1;
  const int idle = static_cast<int>(options.keepAliveIdle.count());
  const int interval = static_cast<int>(options.keepAliveInterval.count());
  const int count = options.keepAliveCount;
  // Best effort: without keep-alive a dead peer is still noticed by the idle time-out.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Lets another thread end the stream. It holds a duplicate of the socket, so the descriptor
// it shuts down can never be one the library has closed and the process reused; shutdown acts
// on the socket, which wakes the reading thread at once.
// Stop runs only from the stream's stop callback; the copies are closed only once that
// callback is gone (its destructor waits for a Stop in progress), so no Stop can hold a
// descriptor that is being closed. Watch publishes a copy before it reads `stopped`, Stop sets
// `stopped` before it reads the copy: one of them shuts the socket down.
class Interrupter {
 public:
  Interrupter() = default;
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  ~Interrupter() { Release(); }

  // The stream's thread (the library's socket options, before it connects). A copy it
  // replaces stays open until Release: a Stop may still be using it.
  void Watch(int fd) {
    const int copy = dup(fd);
    if (copy < 0) return;
    retired.push_back(socketCopy.exchange(copy));
    if (stopped.load()) shutdown(copy, SHUT_RDWR);
  }
  // The stop callback's thread, only while the callback is registered.
  void Stop() {
    stopped.store(true);
    if (const int copy = socketCopy.load(); copy >= 0) shutdown(copy, SHUT_RDWR);
  }
  // The stream's thread, after the stop callback was destroyed.
  void Release() {
    retired.push_back(socketCopy.exchange(-1));
    for (int copy : retired) {
      if (copy >= 0) close(copy);
    }
    retired.clear();
  }

 private:
  std::atomic<int> socketCopy{-1};
  std::atomic<bool> stopped{false};
  std::vector<int> retired;  // the stream's thread only
};

}  // namespace

Status HttpClient::Stream(const HttpRequest& request, std::stop_token stop,
                          const std::function<bool(std::string_view chunk)>& onData,
                          const StreamOptions& options) {
  auto target = ParseHttpUrl(request.url);
  if (!target) return std::unexpected(target.error());
  if (stop.stop_requested()) return {};

  HttpConnection http = OpenConnection(*target, request);
  http.client->set_keep_alive(false);
  if (http.peerCheck) http.peerCheck->Expect(*request.tlsPeer);
  // Each read waits at most the idle time-out: a stream with no byte that long ends.
  SetTimeouts(*http.client, timeouts.connect, options.idleTimeout);

  Interrupter interrupter;
  http.client->set_socket_options([&](int fd) {
    setKeepAlive(fd, options);
    interrupter.Watch(fd);
  });
  auto wake = [&interrupter] { interrupter.Stop(); };
  std::optional<std::stop_callback<decltype(wake)>> onStop;
  onStop.emplace(stop, wake);

  httplib::Request out = ToHttplibRequest(request, *target);
  out.method = "GET";
  int status = 0;
  out.response_handler = [&](const httplib::Response& in) {
    status = in.status;
    const bool accepted = status >= 200 && status <= 299;
    if (accepted && options.onAnswer) options.onAnswer();
    return accepted;
  };
  Clock::time_point lastData = Clock::now();
  bool consumerDone = false;
  out.content_receiver = [&](const char* data, size_t length, uint64_t /*offset*/,
                             uint64_t /*total*/) {
    lastData = Clock::now();
    if (stop.stop_requested()) return false;
    consumerDone = !onData(std::string_view(data, length));
    return !consumerDone;
  };

  httplib::Response in;
  httplib::Error error = httplib::Error::Success;
  const bool finished = http.client->send(out, in, error);
  onStop.reset();  // waits for a Stop in progress: from here on no one uses the copies
  interrupter.Release();

  if (stop.stop_requested() || consumerDone) return {};
  if (status != 0 && (status < 200 || status > 299))
    return Fail(ErrorKind::kHttpStatus, "HTTP " + std::to_string(status), status);
  if (finished) return Fail(ErrorKind::kConnection, "stream closed by " + target->Origin());
  if (error == httplib::Error::Read && Clock::now() - lastData >= options.idleTimeout) {
    return Fail(ErrorKind::kTimeout, "no data from " + target->Origin() + " for " +
                                         std::to_string(options.idleTimeout.count()) + " ms");
  }
  return std::unexpected(TransportError(error, *target, http));
}

}  // namespace hue
