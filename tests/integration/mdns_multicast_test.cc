// The multicast path: the query goes to a multicast group and simulated bridges that joined
// it answer there. The group is one of the tests' own, not mDNS's, and the test runs inside a
// network namespace it makes for itself, with only a loopback interface, so nothing leaves the
// machine; skipped without root.
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "hue/discovery/mdns_query.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

// Loopback up with multicast on, and the multicast range routed to it. Empty on success,
// else what failed.
std::string prepareLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq flags{};
  std::strncpy(flags.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &flags) != 0) {
    failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    flags.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (::ioctl(fd, SIOCSIFFLAGS, &flags) != 0) {
      failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
  }
  if (failure.empty()) {
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000);  // 224.0.0.0/4
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000);
    reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    if (::ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
      failure = std::string("SIOCADDRT: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failure;
}

class MdnsMulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    // Only this test process (one per test case) and the simulators it starts move.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    }
    if (const std::string failure = prepareLoopback(); !failure.empty()) {
      GTEST_SKIP() << "loopback multicast: " << failure;
    }
  }

  // The query as the service sends it, to the tests' group instead of mDNS's.
  static hue::MdnsQueryOptions toTestGroup() {
    hue::MdnsQueryOptions options;
    options.destination = kTestMdnsGroup;
    options.port = kTestMdnsPort;
    return options;
  }

  static SimBridgeOptions inGroup(std::string address, std::string bridgeId) {
    SimBridgeOptions options;
    options.address = std::move(address);
    options.bridgeId = std::move(bridgeId);
    options.mdns = SimBridgeOptions::Mdns::Group;
    return options;
  }
};

TEST_F(MdnsMulticastTest, AQueryToTheGroupFindsABridgeInIt) {
  SimBridge sim(inGroup("127.0.0.1", "001788FFFE4A7B01"));
  ASSERT_TRUE(sim.ok());
  auto found = hue::QueryHueBridges(toTestGroup(), "001788fffe4a7b01");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(hue::HostOf((*found)[0]), sim.host());
}

TEST_F(MdnsMulticastTest, EveryBridgeInTheGroupAnswers) {
  SimBridge first(inGroup("127.0.0.2", "001788FFFE4A7B02"));
  SimBridge second(inGroup("127.0.0.3", "001788FFFE4A7B03"));
  ASSERT_TRUE(first.ok() && second.ok());
  hue::MdnsQueryOptions options = toTestGroup();
  options.wait = std::chrono::milliseconds(1000);
  options.interfaceAddress = "127.0.0.1";  // the interface setting, instead of the route
  auto found = hue::QueryHueBridges(options);
  ASSERT_TRUE(found) << found.error().text;
  std::vector<std::string> hosts;
  for (const auto& bridge : *found) hosts.push_back(hue::HostOf(bridge));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{first.host(), second.host()}));
}

}  // namespace
}  // namespace tarvel::testing
