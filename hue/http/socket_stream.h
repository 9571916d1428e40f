// The plain TCP connection to the bridge as httplib's Stream, and the socket waits that the
// TLS stream shares.
//
// httplib's own socket stream polls twice before every write (for room, then for a peer
// that closed) and allocates a read buffer for every request. Here a write goes straight to
// send() and waits only when the socket has no room; BufferedStream, which wraps this
// stream, does the buffering. A kept-alive connection's peer is still checked for a close
// by httplib itself before each request.
#pragma once

#include <chrono>
#include <string>

#include <httplib.h>

namespace hue {

// A time-out as httplib's clients keep it.
std::chrono::milliseconds HttplibTimeout(time_t seconds, time_t microseconds);

// Whether `fd` becomes ready for `events` (poll's) by `deadline`.
bool WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sends what the socket takes of `data` at once, or waits until `deadline` for room: the
// bytes sent, or -1 with errno (ETIMEDOUT when no room came in time).
ssize_t SendWithin(int fd, const void* data, size_t size,
                   std::chrono::steady_clock::time_point deadline);

// Waits until `deadline` for data and reads what there is: the bytes read, 0 once the peer
// has closed, or -1 with errno (ETIMEDOUT when nothing came in time).
ssize_t ReceiveWithin(int fd, void* data, size_t size,
                      std::chrono::steady_clock::time_point deadline);

// A stream over the socket `fd`, with the socket's two ends as httplib asks for them.
class SocketBoundStream : public httplib::Stream {
 public:
  explicit SocketBoundStream(int fd) : fd(fd) {}

  // The numeric address and port; empty and 0 when the socket has none.
  void get_remote_ip_and_port(std::string& ip, int& port) const final;
  void get_local_ip_and_port(std::string& ip, int& port) const final;
  socket_t socket() const final { return fd; }

 protected:
  const int fd;
};

class PlainSocketStream final : public SocketBoundStream {
 public:
  using milliseconds = std::chrono::milliseconds;

  PlainSocketStream(int fd, milliseconds readTimeout, milliseconds writeTimeout)
      : SocketBoundStream(fd), readTimeout(readTimeout), writeTimeout(writeTimeout) {}

  bool is_readable() const override;
  bool is_writable() const override;
  // Waits at most the read time-out for data: > 0 bytes read, 0 at the end of the
  // connection, -1 on failure or time-out.
  ssize_t read(char* data, size_t size) override;
  // Sends what the socket takes; waits at most the write time-out for room: -1 on failure
  // or time-out.
  ssize_t write(const char* data, size_t size) override;

 private:
  const milliseconds readTimeout;
  const milliseconds writeTimeout;
};

}  // namespace hue
