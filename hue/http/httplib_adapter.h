// The one place that reaches into cpp-httplib's client classes. httplib's ClientImpl drives a
// request (its line, headers, body, keep-alive and time-outs); the connection under it is ours:
// a ConnectionLayer completes each new TCP connection (a TLS handshake on mbedTLS for a
// bridge), carries every request over a stream of its own and ends what it started before the
// socket closes. To do that, HttplibClient overrides three of ClientImpl's virtual members
// that the library declares protected or private (create_and_connect_socket, shutdown_ssl,
// process_socket) and reads its socket, socket lock and time-outs. None of that is the
// library's public interface, so the versions this was written for are checked below, and
// tests/hue/http/httplib_adapter_test.cc tests each override: a new cpp-httplib version fails the
// build here, and once admitted, the tests, rather than misbehaving at run time.
//
// An HttplibClient is used by one thread at a time, as every httplib client; so is its layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace hue {

// The cpp-httplib versions whose ClientImpl internals HttplibClient was written for and
// tested with: Debian 12's 0.11.x and Debian 13's 0.18.x.
constexpr bool IsKnownHttplibVersion(std::string_view version) {
  return version.starts_with("0.11.") || version.starts_with("0.18.");
}
static_assert(IsKnownHttplibVersion(CPPHTTPLIB_VERSION),
              "cpp-httplib " CPPHTTPLIB_VERSION " is not a version hue/http/httplib_adapter.cc "
              "was written for (0.11.x, 0.18.x): check that ClientImpl still calls "
              "create_and_connect_socket, shutdown_ssl and process_socket as before and still "
              "has socket_, socket_mutex_ and its time-outs, run httplib_adapter_test, then "
              "admit the version in IsKnownHttplibVersion");

// What a connection is made of beyond the TCP socket httplib connects.
class ConnectionLayer {
 public:
  using milliseconds = std::chrono::milliseconds;

  virtual ~ConnectionLayer() = default;

  // A new TCP connection to the peer stands on `fd`: complete it within `within` (the
  // connect time-out). False refuses it: the socket is closed and the request fails with
  // httplib::Error::SSLConnection before anything was sent.
  virtual bool Connected(int fd, milliseconds within) = 0;

  // The connection on `fd` is about to close: end what Connected started, with a goodbye to
  // the peer within `within` when `graceful`. Called at most once per connection that
  // Connected accepted, and before its socket is closed.
  virtual void Closing(int fd, bool graceful, milliseconds within) = 0;

  // Runs `exchange` (one request and its answer) over a stream on the connection `fd`, each
  // read and write waiting at most its time-out. The result is `exchange`'s.
  virtual bool Carry(int fd, milliseconds readTimeout, milliseconds writeTimeout,
                     const std::function<bool(httplib::Stream&)>& exchange) = 0;

  // Whether the layer encrypts: httplib's Host header then leaves out port 443 rather than 80.
  [[nodiscard]] virtual bool Secure() const = 0;
};

class HttplibClient final : public httplib::ClientImpl {
 public:
  // Without a layer: plain TCP, each request written in one send and read through a buffer.
  HttplibClient(const std::string& host, int port, std::unique_ptr<ConnectionLayer> layer = {});
  ~HttplibClient() override;
  HttplibClient(const HttplibClient&) = delete;
  HttplibClient& operator=(const HttplibClient&) = delete;

 private:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
  void shutdown_ssl(Socket& socket, bool shutdown_gracefully) override;
  bool process_socket(const Socket& socket,
                      std::function<bool(httplib::Stream& strm)> callback) override;
  // is_ssl() stays false: httplib would otherwise take this client for its own SSLClient.

  const std::unique_ptr<ConnectionLayer> layer;  // null: plain TCP
  int layeredSocket = -1;  // the socket Connected accepted and Closing has not yet ended
};

}  // namespace hue
