// The simulated bridge as a process: pairings it keeps across restarts, and ports it cannot
// have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/sim_bridge.h"
#include "tests/support/temp_dir.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;

bool knows(SimBridge& sim, const std::string& user) {
  const auto users = sim.Users();
  return std::find(users.begin(), users.end(), user) != users.end();
}

TEST(SimBridgeProcessTest, UsersFileKeepsRegistrationsAcrossRestarts) {
  TempDir dir;
  SimBridgeOptions options;
  options.usersFile = dir.Join("users.json");
  SimBridge sim(options);
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(sim.PressLinkButton());
  httplib::Client client(sim.address(), sim.port());
  auto answer = client.Post("/api", R"({"devicetype":"tarvel#test"})", "application/json");
  ASSERT_TRUE(answer);
  const std::string user = json::parse(answer->body)[0]["success"].value("username", "");
  ASSERT_FALSE(user.empty()) << answer->body;

  struct stat file {};
  ASSERT_EQ(stat(options.usersFile.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(dir.ReadFile("users.json")), json({user}));

  ASSERT_TRUE(sim.Restart());
  EXPECT_TRUE(knows(sim, user));
  ASSERT_TRUE(sim.Reset());
  EXPECT_TRUE(knows(sim, user)) << "a reset is a reboot: pairings stay";
  // Without the file a simulator starts with the fixture's users only.
  SimBridge fresh;
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(knows(fresh, user));
}

// A UDP socket on a free loopback port, held while the object lives.
class TakenUdpPort {
 public:
  TakenUdpPort() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~TakenUdpPort() { close(fd); }
  TakenUdpPort(const TakenUdpPort&) = delete;
  TakenUdpPort& operator=(const TakenUdpPort&) = delete;
  int port = 0;

 private:
  int fd = -1;
};

// A port another simulator holds ends the second one with status 1 and a message that names
// the address, the port and the system's reason, whichever of its three ports it is.
TEST(SimBridgeProcessTest, TakenPortEndsTheSimulatorWithAMessage) {
  SimBridge holder;
  ASSERT_TRUE(holder.ok());
  TakenUdpPort udp;
  ASSERT_GT(udp.port, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int port;
  };
  const Case cases[] = {
      {"http", {"--port", std::to_string(holder.port()), "--https-port", "-1"}, holder.port()},
      {"https", {"--https-port", std::to_string(holder.httpsPort())}, holder.httpsPort()},
      {"mdns", {"--https-port", "-1", "--mdns-port", std::to_string(udp.port)}, udp.port},
  };
  for (const Case& c : cases) {
    const SimExit ended = RunSimulatorToExit(c.args);
    EXPECT_EQ(ended.exitStatus, 1) << c.name << ": " << ended.standardError;
    EXPECT_NE(ended.standardError.find("127.0.0.1:" + std::to_string(c.port)), std::string::npos)
        << c.name << ": " << ended.standardError;
    EXPECT_NE(ended.standardError.find("Address already in use"), std::string::npos)
        << c.name << ": " << ended.standardError;
  }
  // The holder still answers: nothing took over its port.
  EXPECT_FALSE(holder.Users().empty());
}

}  // namespace
}  // namespace tarvel::testing
