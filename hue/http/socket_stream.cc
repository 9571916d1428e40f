/*
 * Waits, sends and receives on a socket against absolute deadlines, and offers this as an httplib
 * stream. Each read or write turns its time-out into one deadline at the start, so waits repeated
 * after a signal or a full send buffer use up the same allowance instead of starting a new one.
 * SendWithin tries first and waits only when there is no room; ReceiveWithin waits first and then
 * reads.
 */
#include "hue/http/socket_stream.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace hue {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

void endpointOf(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Cleared before the lookup, so that a failed call leaves an empty address and port 0 instead of
  // the caller's old values.
  ip.clear();
  port = 0;
  const int got = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

milliseconds HttplibTimeout(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) +
         std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(microseconds));
}

bool WaitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // Rounded up: a wait must not end before its deadline.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    // A deadline already passed gives 0, which still polls once without waiting; a negative
    // time-out would make poll wait for ever.
    const int ready =
        poll(&entry, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    // Errors and hang-ups count as ready too: the send or recv that follows is what reports them.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

ssize_t SendWithin(int fd, const void* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends
    // the process. MSG_DONTWAIT leaves the waiting to WaitUntil, even on a blocking socket.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitUntil(fd, POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

ssize_t ReceiveWithin(int fd, void* data, size_t size, Clock::time_point deadline) {
  if (!WaitUntil(fd, POLLIN, deadline)) {
    errno = ETIMEDOUT;
    return -1;
  }
  for (;;) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void SocketBoundStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  endpointOf(fd, true, ip, port);
}

void SocketBoundStream::get_local_ip_and_port(std::string& ip, int& port) const {
  endpointOf(fd, false, ip, port);
}

bool PlainSocketStream::is_readable() const {
  return WaitUntil(fd, POLLIN, Clock::now() + readTimeout);
}

bool PlainSocketStream::is_writable() const {
  return WaitUntil(fd, POLLOUT, Clock::now() + writeTimeout);
}

ssize_t PlainSocketStream::read(char* data, size_t size) {
  return ReceiveWithin(fd, data, size, Clock::now() + readTimeout);
}

ssize_t PlainSocketStream::write(const char* data, size_t size) {
  return SendWithin(fd, data, size, Clock::now() + writeTimeout);
}

}  // namespace hue
