// A loopback port that never completes a TCP handshake, like a broker host that drops every
// packet: its listener's accept queue is full and nothing accepts, so later SYNs are dropped.
// The test thread makes and uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesk::mqtt_testing {

class SilentPort {
 public:
  SilentPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(listener, 0) == 0 &&
         ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
         ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    port = ntohs(addr.sin_port);
  }
  ~SilentPort() {
    ::close(filler);
    ::close(listener);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  bool ok = false;
  int port = 0;

 private:
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

}  // namespace tesk::mqtt_testing
