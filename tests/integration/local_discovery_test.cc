// Local discovery against the simulated bridge over loopback: the mDNS querier, GET /api/config
// without a user, a bridge that moves, and the cloud discovery's bad days.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hue/discovery/bridge_discovery.h"
#include "hue/client.h"
#include "hue/discovery/cloud_discovery.h"
#include "hue/discovery/dns_message.h"
#include "hue/discovery/mdns_query.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Aims a query at one host and port instead of the mDNS group, so each test talks only to its own
// responder. The wait bounds how long answers are collected, which is why tests that expect none
// pass a short one.
hue::MdnsQueryOptions queryTo(int port, std::chrono::milliseconds wait = 2s,
                              std::string address = "127.0.0.1") {
  hue::MdnsQueryOptions options;
  options.destination = std::move(address);
  options.port = static_cast<uint16_t>(port);
  options.wait = wait;
  return options;
}

// A simulator whose mDNS responder is asked directly, at the port that mdnsPort() gives.
SimBridgeOptions withMdns(std::string address = "127.0.0.1") {
  SimBridgeOptions options;
  options.address = std::move(address);
  options.mdns = SimBridgeOptions::Mdns::Unicast;
  return options;
}

TEST(MdnsQueryTest, FindsTheSimulatedBridgeWithItsIdAddressAndPort) {
  SimBridge sim(withMdns("127.0.0.2"));
  ASSERT_TRUE(sim.ok());
  auto found = hue::QueryHueBridges(queryTo(sim.mdnsPort(), 2s, sim.address()),
                                    "001788FFFE4A7B01");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (hue::MdnsBridge{"001788fffe4a7b01", "127.0.0.2",
                                          static_cast<uint16_t>(sim.port()), "BSB002"}));
  EXPECT_EQ(hue::HostOf((*found)[0]), sim.host());
}

TEST(MdnsQueryTest, NobodyAnsweringIsAnEmptyListAfterTheWait) {
  // A port nobody listens on: the query goes out, nothing comes back.
  auto found = hue::QueryHueBridges(queryTo(9, 300ms));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(found->empty());
  // A destination that cannot be parsed is an error, unlike silence, which is a success with an
  // empty list. Callers can tell a query that never went out from one nobody answered.
  hue::MdnsQueryOptions bad = queryTo(9);
  bad.destination = "not-an-address";
  EXPECT_FALSE(hue::QueryHueBridges(bad));
}

// A responder that first sends what a querier must ignore, then one good answer.
TEST(MdnsQueryTest, IgnoresMalformedForeignAndMismatchedDatagrams) {
  // The port stays zero in the bind, so the kernel picks a free one and getsockname reads it back
  // into `at`. Binding before the thread starts means a query that arrives before recvfrom is
  // called waits in the socket's buffer.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);

  std::thread responder([fd] {
    uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size <= 0) return;
    auto query = hue::dns::ParseMessage(std::span(buffer, static_cast<size_t>(size)));
    if (!query) return;
    auto answerFor = [&](std::string id, uint16_t messageId, uint16_t flags, uint16_t port) {
      hue::dns::Message m;
      m.id = messageId;
      m.flags = flags;
      hue::dns::Record srv;
      srv.name = "Hue " + id + "._hue._tcp.local";
      srv.type = hue::dns::kTypeSrv;
      srv.srv = {0, 0, port, "b.local"};
      hue::dns::Record txt;
      txt.name = srv.name;
      txt.type = hue::dns::kTypeTxt;
      txt.txt = {"bridgeid=" + id};
      m.records = {srv, txt};
      return *hue::dns::EncodeMessage(m);
    };
    const uint16_t response = hue::dns::kFlagResponse;
    // The good answer comes last, so the querier has to go on reading after each datagram it
    // rejects. Each bad answer has its own id, so one wrongly accepted would show in the result by
    // name. The cast on the message id makes 65535 + 1 wrap to 0.
    std::vector<std::vector<uint8_t>> packets = {
        {0xde, 0xad, 0xbe, 0xef},                                           // not DNS
        answerFor("001788fffe000001", query->id, response, 80),             // cut below
        answerFor("001788fffe000002", static_cast<uint16_t>(query->id + 1), response, 80),
        answerFor("001788fffe000003", query->id, 0, 80),                    // a query
        answerFor("001788fffe000004", query->id, response | 0x0003, 80),   // NXDOMAIN
        answerFor("001788fffe000005", query->id, response, 8443),           // the good one
    };
    // Takes the last five bytes off the TXT record at the end of the message, so its stated length
    // runs past the end of the datagram.
    packets[1].resize(packets[1].size() - 5);
    for (const auto& packet : packets) {
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
  });
  auto found = hue::QueryHueBridges(queryTo(ntohs(at.sin_port), 2s), "001788fffe000005");
  // Joined before the first ASSERT that could leave the test, because destroying a std::thread
  // that is still joinable ends the process. The socket is closed only after the thread has
  // finished with it.
  responder.join();
  ::close(fd);
  ASSERT_TRUE(found) << found.error().text;
  // The last field, the model, is empty because the TXT record carries only a bridgeid.
  EXPECT_EQ(*found, (std::vector<hue::MdnsBridge>{
                        {"001788fffe000005", "127.0.0.1", 8443, ""}}));
}

// Discovery asks mDNS and the cloud on one thread: the query goes out before the cloud
// request, and the answer that came while the cloud was asked is read after it, however
// short the query's own window.
TEST(BridgeDiscoveryQueryTest, TheMdnsAnswerThatCameDuringTheCloudRequestCounts) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  // Carries the moment of the answer from the responder thread to the cloud request, which waits
  // for it.
  std::promise<void> answered;
  std::thread responder([fd, &answered] {
    uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A failed receive becomes length 0, which does not parse as a message. The thread then still
    // reaches set_value instead of leaving the cloud request to wait out its 10 s.
    const size_t got = size > 0 ? static_cast<size_t>(size) : 0;
    auto query = hue::dns::ParseMessage(std::span(buffer, got));
    if (query) {
      hue::dns::Message m;
      m.id = query->id;
      m.flags = hue::dns::kFlagResponse;
      hue::dns::Record srv;
      srv.name = "Hue Bridge - 4A7B01._hue._tcp.local";
      srv.type = hue::dns::kTypeSrv;
      srv.srv = {0, 0, 443, "b.local"};
      hue::dns::Record txt;
      txt.name = srv.name;
      txt.type = hue::dns::kTypeTxt;
      txt.txt = {"bridgeid=001788fffe4a7b01"};
      m.records = {srv, txt};
      const auto packet = *hue::dns::EncodeMessage(m);
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
    // Set after the send, so once the future is ready the answer has already been handed to the
    // socket.
    answered.set_value();
  });
  bool answeredFirst = false;
  hue::CloudDiscovery cloud(
      [&]() -> hue::Result<hue::HttpResponse> {
        // The query is out: it is answered while this request is under way.
        answeredFirst = answered.get_future().wait_for(10s) == std::future_status::ready;
        hue::HttpResponse response;
        // A failing cloud leaves mDNS as the only source of the bridge found below, and accounts
        // for the one warning.
        response.status = 503;
        return response;
      },
      "GET cloud");
  // With a window of 1 ms, the bridge is found only if an answer that is already waiting is still
  // read after the cloud request.
  hue::BridgeDiscovery discovery(cloud, queryTo(ntohs(at.sin_port), 1ms));
  auto found = discovery.Discover();
  responder.join();
  ::close(fd);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(answeredFirst) << "the mDNS query went out after the cloud request";
  // The SRV record's port 443 does not appear in the host, which is the bare address.
  EXPECT_EQ(found->bridges,
            (std::vector<hue::HueBridge>{{"127.0.0.1", "", "001788fffe4a7b01"}}));
  EXPECT_EQ(found->warnings.size(), 1u);  // the cloud's 503
}

TEST(BridgeConfigTest, SimulatorServesThePublicConfigWithoutAUser) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  const auto config = sim.PublicConfig();
  ASSERT_TRUE(config.is_object()) << config.dump();
  for (const char* member : {"name", "datastoreversion", "swversion", "apiversion", "mac",
                             "bridgeid", "factorynew", "replacesbridgeid", "modelid",
                             "starterkitid"}) {
    EXPECT_TRUE(config.contains(member)) << member;
  }
  EXPECT_EQ(config["bridgeid"], "001788FFFE4A7B01");
  EXPECT_EQ(config["modelid"], "BSB002");
  EXPECT_TRUE(config["replacesbridgeid"].is_null());

  hue::HueClient client;
  // The handle's user is not sent: a bridge answers /api/config to anyone.
  auto read = client.GetBridgeConfig(hue::HueBridge{sim.host(), "someone", ""});
  ASSERT_TRUE(read) << read.error().text;
  // The simulator serves the id in upper case, hence a comparison by SameBridgeId and not by
  // string.
  EXPECT_TRUE(hue::SameBridgeId(read->bridgeid, "001788fffe4a7b01"));
  EXPECT_EQ(read->modelid, "BSB002");
  // With a user in it the path would be /api/someone/config, so this exact match shows that the
  // handle's user was left out.
  EXPECT_TRUE(sim.WaitForRequest([](const SimRequest& r) { return r.path == "/api/config"; }));

  // Another bridge's answer is never taken for ours.
  EXPECT_TRUE(hue::ConfirmBridge(client, hue::HueBridge{sim.host(), "", "001788fffe4a7b01"}));
  // Same host, different expected id: the bridge answers properly, yet the call fails, and the
  // error names both the id found and the id wanted.
  auto foreign = hue::ConfirmBridge(client, hue::HueBridge{sim.host(), "", "001788fffe000099"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text,
            "bridge at " + sim.host() + " is 001788fffe4a7b01, not 001788fffe000099");
}

TEST(BridgeMoveTest, OldAddressRefusesAndEveryAnswerNamesTheNewOne) {
  SimBridge sim(withMdns());
  ASSERT_TRUE(sim.ok());
  // Copied now because host() gives the new place once the simulator has moved.
  const std::string before = sim.host();
  // Short time-outs bound the attempts at addresses where the bridge no longer is.
  hue::HueClientOptions fast;
  fast.connectTimeout = 1s;
  fast.requestTimeout = 2s;
  fast.discoveryUrl = sim.discoveryUrl();
  hue::HueClient client(fast);
  ASSERT_TRUE(client.GetBridgeConfig(hue::HueBridge{before, "", ""}));

  ASSERT_TRUE(sim.MoveTo("127.0.0.3"));
  EXPECT_EQ(sim.address(), "127.0.0.3");
  EXPECT_FALSE(client.GetBridgeConfig(hue::HueBridge{before, "", ""}));
  EXPECT_TRUE(client.GetBridgeConfig(hue::HueBridge{sim.host(), "", ""}));
  EXPECT_TRUE(client.GetLights(sim.Handle()));

  // The URL in `fast` was read before the move, so a copy of the options gets one built from the
  // new host.
  hue::HueClientOptions cloud = fast;
  cloud.discoveryUrl = "http://" + sim.host() + "/discovery";
  auto listed = hue::HueClient(cloud).DiscoverBridges();
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].host, sim.host());

  // The mDNS responder stays where it was, as a bridge's group does, and names the new place.
  auto found = hue::QueryHueBridges(queryTo(sim.mdnsPort()), sim.bridgeId());
  ASSERT_TRUE(found && found->size() == 1u);
  EXPECT_EQ(hue::HostOf((*found)[0]), sim.host());

  // Another port on the same address works too.
  const std::string second = sim.host();
  // The address stays the same and port 0 names no particular port, so the difference checked next
  // can only be in the port.
  ASSERT_TRUE(sim.MoveTo("127.0.0.3", 0));
  EXPECT_NE(sim.host(), second);
  EXPECT_FALSE(client.GetBridgeConfig(hue::HueBridge{second, "", ""}));
  EXPECT_TRUE(client.GetBridgeConfig(hue::HueBridge{sim.host(), "", ""}));
}

// A simulated cloud with a client and a discovery on top of it, new for each test, so a rate limit
// met in one test does not carry over. The discovery is built from the client, so the client is
// declared first and destroyed after it.
class CloudFaultTest : public ::testing::Test {
 protected:
  CloudFaultTest() {
    hue::HueClientOptions options;
    options.connectTimeout = 1s;
    // Also how long the "hang" case lasts before it reports a time-out.
    options.requestTimeout = 1s;
    options.discoveryUrl = sim.discoveryUrl();
    client = std::make_unique<hue::HueClient>(options);
    discovery = std::make_unique<hue::CloudDiscovery>(*client);
  }
  size_t cloudRequests() {
    size_t count = 0;
    // The comparison adds 1 for a request to the cloud path and 0 for others, such as those to the
    // bridge API.
    for (const auto& request : sim.Requests()) count += request.path == "/discovery";
    return count;
  }

  SimBridge sim;
  std::unique_ptr<hue::HueClient> client;
  std::unique_ptr<hue::CloudDiscovery> discovery;
};

TEST_F(CloudFaultTest, A429WithRetryAfterIsNotAskedAgainInsideItsWindow) {
  ASSERT_TRUE(sim.SetCloudDiscovery("429", "120"));
  auto first = discovery->Discover();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "cloud discovery rate-limited; next attempt in 120 s");
  // The cloud is well again, so the second failure can come only from the 120 s window. The count
  // of 1 shows that no second request was sent.
  ASSERT_TRUE(sim.SetCloudDiscovery("normal"));
  EXPECT_FALSE(discovery->Discover());
  EXPECT_EQ(cloudRequests(), 1u);
}

TEST_F(CloudFaultTest, EachFaultFailsWithItsOwnText) {
  struct Case {
    const char* mode;
    const char* retryAfter;
    const char* text;
  };
  // The 429 case has to be last: it opens a window in which the discovery no longer asks, and a
  // later case would get the rate-limit text instead of its own. The cases before it are asked at
  // once, one after another. Without a Retry-After the window is 900 s.
  for (const Case& c : {Case{"503", "", "cloud discovery unavailable: HTTP 503"},
                        Case{"garbage", "", "answer is not JSON"},
                        Case{"hang", "", "timed out"},
                        Case{"429", "", "cloud discovery rate-limited; next attempt in 900 s"}}) {
    ASSERT_TRUE(sim.SetCloudDiscovery(c.mode, c.retryAfter));
    auto result = discovery->Discover();
    ASSERT_FALSE(result) << c.mode;
    // A substring is enough, since the full text may say more around it.
    EXPECT_NE(result.error().text.find(c.text), std::string::npos)
        << c.mode << ": " << result.error().text;
  }
  ASSERT_TRUE(sim.SetCloudDiscovery("normal"));
}

}  // namespace
}  // namespace tarvel::testing
