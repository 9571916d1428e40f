// Finding the broker connection among the process's sockets, with plain loopback sockets.
#include "tesk/tcp_nodelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesk {
namespace {

// A missing port comes from the scheme, 1883 for tcp and 8883 for ssl, and a URI without a scheme
// is read as host and port. Brackets around an IPv6 address are stripped. An empty host, a colon
// with no port after it, or an unclosed bracket gives nullopt.
TEST(BrokerEndpointFromUriTest, ReadsHostAndPort) {
  const struct {
    const char* uri;
    std::optional<BrokerEndpoint> want;
  } cases[] = {
      {"tcp://localhost:1883", BrokerEndpoint{"localhost", "1883"}},
      {"mqtt://127.0.0.1:41000", BrokerEndpoint{"127.0.0.1", "41000"}},
      {"tcp://broker", BrokerEndpoint{"broker", "1883"}},
      {"ssl://broker", BrokerEndpoint{"broker", "8883"}},
      {"ws://broker:9001/mqtt", BrokerEndpoint{"broker", "9001"}},
      {"tcp://[::1]:1884", BrokerEndpoint{"::1", "1884"}},
      {"tcp://[::1]", BrokerEndpoint{"::1", "1883"}},
      {"localhost:1883", BrokerEndpoint{"localhost", "1883"}},
      {"tcp://", std::nullopt},
      {"tcp://host:", std::nullopt},
      {"tcp://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = BrokerEndpointFromUri(c.uri);
    // Stops the test on a mismatch, because the block below dereferences want whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
    if (got) {
      EXPECT_EQ(got->host, c.want->host) << c.uri;
      EXPECT_EQ(got->port, c.want->port) << c.uri;
    }
  }
}

// A loopback listener with one client connected to it.
struct Connection {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  int port = 0;

  Connection() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Binding with port 0 lets the kernel pick a free port; getsockname then writes it into addr,
    // which connect uses below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // Stays -1 after any failed step, so a test can check this one member to know that the whole
    // set-up worked.
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

bool noDelay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

TEST(SetNoDelayOnBrokerSocketTest, SetsOnlyTheConnectionToTheBroker) {
  Connection broker;
  Connection other;
  ASSERT_GE(broker.accepted, 0);
  ASSERT_GE(other.accepted, 0);

  // Both ends live in this process, but the client end has the broker's port as its peer, while
  // the accepted end has it as its local port. Comparing the whole vector also rules out extra
  // descriptors.
  EXPECT_EQ(SetNoDelayOnBrokerSocket(broker.Uri()), std::vector<int>{broker.client});
  EXPECT_TRUE(noDelay(broker.client));
  for (int fd : {broker.accepted, other.client, other.accepted}) {
    EXPECT_FALSE(noDelay(fd)) << "socket " << fd;
  }
  // Same port, another address: not the broker.
  EXPECT_TRUE(SetNoDelayOnBrokerSocket("tcp://127.0.0.2:" + std::to_string(other.port)).empty());
  // This socket has the right port but the wrong address, so matching by port alone would fail
  // here.
  EXPECT_FALSE(noDelay(other.client));
  EXPECT_TRUE(SetNoDelayOnBrokerSocket("tcp://").empty());
}

}  // namespace
}  // namespace tesk
