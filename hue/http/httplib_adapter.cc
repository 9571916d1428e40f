#include "hue/http/httplib_adapter.h"

#include <mutex>

#include "hue/http/buffered_stream.h"
#include "hue/http/socket_stream.h"

namespace hue {
namespace {

using std::chrono::milliseconds;

// A time-out as httplib's clients keep it.
milliseconds timeoutOf(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) +
         std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(microseconds));
}

}  // namespace

HttplibClient::HttplibClient(const std::string& host, int port,
                             std::unique_ptr<ConnectionLayer> layer)
    : httplib::ClientImpl(host, port), layer(std::move(layer)) {
  // httplib leaves out the port only when it is its scheme's default, and it takes this
  // client for a plain one: the Host header its own TLS client sends, set here.
  if (this->layer && this->layer->Secure() && port == 443) set_default_headers({{"Host", host}});
}

HttplibClient::~HttplibClient() {
  // ClientImpl's destructor closes the socket but cannot reach this class any more.
  std::scoped_lock lock(socket_mutex_);
  shutdown_ssl(socket_, true);
}

bool HttplibClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  if (!ClientImpl::create_and_connect_socket(socket, error)) return false;
  if (!layer) return true;
  const milliseconds connectTimeout = timeoutOf(connection_timeout_sec_, connection_timeout_usec_);
  if (!layer->Connected(socket.sock, connectTimeout)) {
    shutdown_socket(socket);
    close_socket(socket);
    error = httplib::Error::SSLConnection;
    return false;
  }
  layeredSocket = socket.sock;
  return true;
}

void HttplibClient::shutdown_ssl(Socket& socket, bool shutdown_gracefully) {
  if (!layer || layeredSocket < 0 || socket.sock != layeredSocket) return;
  layeredSocket = -1;
  layer->Closing(socket.sock, shutdown_gracefully,
                 timeoutOf(write_timeout_sec_, write_timeout_usec_));
}

bool HttplibClient::process_socket(const Socket& socket,
                                   std::function<bool(httplib::Stream& strm)> callback) {
  const milliseconds readTimeout = timeoutOf(read_timeout_sec_, read_timeout_usec_);
  const milliseconds writeTimeout = timeoutOf(write_timeout_sec_, write_timeout_usec_);
  if (layer) {
    if (socket.sock != layeredSocket) return false;
    return layer->Carry(socket.sock, readTimeout, writeTimeout, callback);
  }
  PlainSocketStream plain(socket.sock, readTimeout, writeTimeout);
  BufferedStream buffered(plain);  // one send per request, no system call per byte read
  return callback(buffered);
}

}  // namespace hue
