// The bridge client against the simulated bridge over real HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hue/client.h"
#include "tests/support/sim_bridge.h"

namespace {

using hue::HueBridge;
using hue::HueClient;
using hue::HueClientOptions;
using tarvel::testing::SimBridge;
using tarvel::testing::SimRequest;
using namespace std::chrono_literals;

// Short limits keep a hanging call from stalling the run: a request gives up after 2 seconds.
// SlowBridge relies on this, as its delay of 5 seconds must lie beyond the limit.
HueClientOptions fastOptions(std::string discoveryUrl = "") {
  HueClientOptions options;
  options.connectTimeout = 1000ms;
  options.requestTimeout = 2000ms;
  options.discoveryUrl = std::move(discoveryUrl);
  return options;
}

// A loopback port whose socket listens but never accepts nor answers: the kernel completes the
// connection, then the request waits forever.
class SilentServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one. bind, listen and
  // getsockname must run in this order, because the port is known only after bind. A failure is
  // recorded but does not stop the constructor.
  SilentServer() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot open a listening socket";
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
  // The object owns its descriptor; a copy would close the same one a second time.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

 private:
  int fd;
  int port = 0;
};

// A loopback port nobody listens on.
std::string closedHost() {
  // The server lives only long enough to learn a port that was free a moment ago. The host text is
  // built before the destructor closes the socket, after which a connection to that port is
  // refused.
  SilentServer server;
  return server.host();  // the socket closes on return
}

// Every test gets a simulator and client of its own, so lights deleted or failures set in one test
// do not reach the next.
class BridgeClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a simulator that did not start.
  void SetUp() override { ASSERT_TRUE(sim.ok()); }

  // Matches by the end of the path because the user token stands in the middle of it: "/lights"
  // finds "/api/<user>/lights" but not "/api/<user>/lights/4". The method is not looked at, so a
  // GET and a DELETE of the same path both count, in the order the simulator lists them.
  std::vector<SimRequest> requestsTo(const std::string& pathEnd) {
    std::vector<SimRequest> matching;
    for (auto& request : sim.Requests()) {
      if (request.path.ends_with(pathEnd)) matching.push_back(request);
    }
    return matching;
  }

  // Must be declared before client and bridge: members are initialized in this order, and both of
  // the others take their values from the running simulator.
  SimBridge sim;
  HueClient client{fastOptions(sim.discoveryUrl())};
  HueBridge bridge = sim.Handle();
};

TEST_F(BridgeClientTest, DiscoveryFindsTheSimulatedBridge) {
  auto bridges = client.DiscoverBridges();
  ASSERT_TRUE(bridges.has_value()) << bridges.error().text;
  ASSERT_EQ(bridges->size(), 1u);
  EXPECT_EQ(bridges->front(), (HueBridge{sim.host(), "", sim.bridgeId()}));

  // Replaces the simulator's own discovery answer to show that several bridges are returned, in
  // the order of the list.
  ASSERT_TRUE(sim.SetDiscovery(nlohmann::json::parse(
      R"([{"id":"A","internalipaddress":"10.0.0.2"},{"id":"B","internalipaddress":"10.0.0.3"}])")));
  bridges = client.DiscoverBridges();
  ASSERT_TRUE(bridges.has_value());
  ASSERT_EQ(bridges->size(), 2u);
  EXPECT_EQ((*bridges)[0].id, "A");
  EXPECT_EQ((*bridges)[1].host, "10.0.0.3");

  // The failure status applies to discovery requests too. The error names the full discovery URL,
  // unlike bridge errors, where the token in the path is replaced.
  ASSERT_TRUE(sim.SetFailureStatus(503));
  bridges = client.DiscoverBridges();
  ASSERT_FALSE(bridges.has_value());
  EXPECT_EQ(bridges.error().text, "GET " + sim.discoveryUrl() + ": HTTP 503");
}

TEST_F(BridgeClientTest, RegistrationRefusedUntilTheLinkButtonIsPressed) {
  const HueBridge noUser{sim.host(), "", sim.bridgeId()};
  // The button has not been pressed yet, so the bridge's own error must come through with its
  // number and text. The empty brackets are the address that belongs to the error.
  auto refused = client.RegisterUser(noUser, "velmoranth");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "ERROR 101 []: \"link button not pressed\"");

  ASSERT_TRUE(sim.PressLinkButton());
  auto user = client.RegisterUser(noUser, "velmoranth");
  ASSERT_TRUE(user.has_value()) << user.error().text;
  EXPECT_EQ(user->size(), 40u);

  auto posts = requestsTo("/api");
  // The refused attempt was recorded as well, so the accepted one is at index 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].contentType, "application/json");
  // Compared as parsed JSON, so the order of the keys does not matter here; the light state tests
  // below compare the exact text instead.
  EXPECT_EQ(nlohmann::json::parse(posts[1].body),
            nlohmann::json({{"devicetype", "velmoranth"}, {"generateclientkey", true}}));

  // The new user has to work on a real request, not merely have the right length.
  auto lights = client.GetLights(HueBridge{sim.host(), *user, sim.bridgeId()});
  EXPECT_TRUE(lights.has_value()) << lights.error().text;
}

TEST_F(BridgeClientTest, ReadsLightsSensorsAndRules) {
  auto lights = client.GetLights(bridge);
  ASSERT_TRUE(lights.has_value()) << lights.error().text;
  std::vector<int> ids;
  for (const auto& light : *lights) ids.push_back(light.id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));

  auto light = client.GetLight(bridge, 2);
  ASSERT_TRUE(light.has_value()) << light.error().text;
  EXPECT_EQ(light->id, 2);
  EXPECT_EQ(light->modelid, "LTW013");
  EXPECT_EQ(light->productid, "Philips-LTW013-1-GU10CTv1");
  EXPECT_EQ(light->state.ct, 366);

  // An unknown id is answered by the bridge with an error entry, which the client passes on as a
  // failure and not as an empty light.
  auto missing = client.GetLight(bridge, 99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "ERROR 3 [/lights/99]: \"resource, /lights/99, not available\"");

  auto sensors = client.GetSensors(bridge);
  ASSERT_TRUE(sensors.has_value()) << sensors.error().text;
  std::vector<std::string> types;
  for (const auto& sensor : *sensors) types.push_back(sensor.type);
  EXPECT_EQ(types, (std::vector<std::string>{"Daylight", "ZLLSwitch", "ZLLPresence",
                                             "ZLLLightLevel", "ZLLTemperature",
                                             "CLIPGenericStatus"}));

  // The list was read before this change and still holds the old "lastupdated"; the comparison
  // below depends on that order. Sensor 3 is the ZLLPresence entry at index 2 of the list.
  ASSERT_TRUE(sim.SetSensorState(3, {{"presence", true}}));
  auto presence = client.GetSensor(bridge, 3);
  ASSERT_TRUE(presence.has_value()) << presence.error().text;
  EXPECT_EQ(presence->state.at("presence"), true);
  EXPECT_NE(presence->state.at("lastupdated"), (*sensors)[2].state.at("lastupdated"));

  auto rules = client.GetRules(bridge);
  ASSERT_TRUE(rules.has_value()) << rules.error().text;
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().name, "Dimmer switch 2 on");
}

struct ChangeCase {
  // Becomes the end of the gtest name, so it must be unique within the suite and hold only
  // letters, digits or underscores.
  const char* name;
  std::function<hue::Status(HueClient&, const HueBridge&)> change;
  // The exact text expected on the wire, including the order of the keys.
  const char* body;
};

class LightChangeTest : public BridgeClientTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LightChangeTest, SendsTheStateBodyToTheLight) {
  // Drops earlier requests so that the count of one below covers only the change under test.
  ASSERT_TRUE(sim.ClearRequests());
  auto status = GetParam().change(client, bridge);
  ASSERT_TRUE(status.has_value()) << status.error().text;
  auto puts = requestsTo("/lights/5/state");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].contentType, "application/json");
  EXPECT_EQ(puts[0].body, GetParam().body);
}

// Fills reachable as well, a field that the bridge reports and that must not turn up in the body
// sent; the expected bodies below show that it is left out.
hue::HueLightState levelState(bool on, uint8_t bri, uint16_t transition) {
  hue::HueLightState state;
  state.on = on;
  state.bri = bri;
  state.transitiontime = transition;
  state.reachable = true;
  return state;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, LightChangeTest,
    ::testing::Values(
        ChangeCase{"Level",
                   [](auto& c, auto& b) {
                     // A transition of 0 is left out of the body: level 127 gives just "on" and
                     // "bri".
                     return c.ChangeLightState(b, 5, hue::StateBody(levelState(true, 127, 0)));
                   },
                   R"({"on":true,"bri":127})"},
        ChangeCase{"OffWithTransition",
                   [](auto& c, auto& b) {
                     // A brightness of 0 is left out, while the transition of 20 is sent. A
                     // brightness above 0 does go out together with "on" false, as the error 201
                     // in LightStateChangesReachTheBridge shows.
                     return c.ChangeLightState(b, 5, hue::StateBody(levelState(false, 0, 20)));
                   },
                   R"({"on":false,"transitiontime":20})"},
        ChangeCase{"ColourPoint",
                   [](auto& c, auto& b) {
                     // ordered_json keeps the keys in the order written, which the comparison of
                     // exact text needs. The inner pair of numbers becomes an array, since it does
                     // not start with a string key.
                     return c.ChangeLightState(
                         b, 5, nlohmann::ordered_json{{"on", true}, {"xy", {0.64, 0.33}}});
                   },
                   R"({"on":true,"xy":[0.64,0.33]})"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BridgeClientTest, LightStateChangesReachTheBridge) {
  // Brightness 100 with the light off is sent as it is, and the bridge refuses that parameter. The
  // client must report this as a failure.
  auto refused = client.ChangeLightState(bridge, 1, hue::StateBody(levelState(false, 100, 0)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "ERROR 201 [/lights/1/state/bri]: \"parameter, bri, is not modifiable. Device is set "
            "to off.\"");

  auto status = client.ChangeLightState(bridge, 1, hue::StateBody(levelState(true, 100, 0)));
  ASSERT_TRUE(status.has_value()) << status.error().text;
  // Read from the simulator, not through the client, to prove that the change arrived and was not
  // merely acknowledged.
  const auto light = sim.Resource("/lights/1");
  EXPECT_EQ(light["state"]["on"], true);
  EXPECT_EQ(light["state"]["bri"], 100);

  auto missing = client.ChangeLightState(bridge, 42, {{"on", true}, {"hue", 10}});
  ASSERT_FALSE(missing.has_value());
  // rfind from position 0 matches only at the very start, so the check covers the error number and
  // leaves the address and description open.
  EXPECT_EQ(missing.error().text.rfind("ERROR 3 [", 0), 0u) << missing.error().text;
}

TEST_F(BridgeClientTest, SearchFindsTheNewLightAndDeleteRemovesOne) {
  auto before = client.GetNewLights(bridge);
  ASSERT_TRUE(before.has_value()) << before.error().text;
  EXPECT_TRUE(before->ids.empty());
  EXPECT_EQ(before->lastscan, "none");

  ASSERT_TRUE(sim.ClearRequests());
  auto started = client.StartLightSearch(bridge);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  // The client hands back the bridge's answer as raw text, unparsed.
  EXPECT_EQ(*started, R"([{"/lights":"Searching for new devices"}])");
  auto posts = requestsTo("/lights");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "");
  // The content type is sent even though the body is empty; the same is checked for the delete
  // below.
  EXPECT_EQ(posts[0].contentType, "application/json");

  auto found = client.GetNewLights(bridge);
  ASSERT_TRUE(found.has_value()) << found.error().text;
  // New lights are reported as text ids, while the other calls take numbers: "6" here is light 6
  // in the GetLight call that follows.
  EXPECT_EQ(found->ids, (std::vector<std::string>{"6"}));
  EXPECT_NE(found->lastscan, "none");
  EXPECT_TRUE(client.GetLight(bridge, 6).has_value());

  auto deleted = client.DeleteLight(bridge, 4);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
  // Has to come before the next GetLight: that request ends in the same path, and back() would
  // then return the GET in place of the DELETE.
  EXPECT_EQ(requestsTo("/lights/4").back().contentType, "application/json");
  EXPECT_FALSE(client.GetLight(bridge, 4).has_value());
  // Deleting twice is not silently accepted; the second call gets the bridge's error 3.
  auto again = client.DeleteLight(bridge, 4);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "ERROR 3 [/lights/4]: \"resource, /lights/4, not available\"");
}

// One way for a request to go wrong. setUp changes the simulator in place but gets the handle by
// value, so what it alters there takes effect only through the handle it returns.
struct FailureCase {
  const char* name;
  // Prepares the simulator (or a handle elsewhere) and returns the handle to use.
  std::function<HueBridge(SimBridge&, HueBridge)> setUp;
  const char* expected;  // the error text, with TOKEN standing for the request path's start
};

class BridgeFailureTest : public BridgeClientTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// Every failure names what went wrong; none shows the user token.
TEST_P(BridgeFailureTest, FailsWithAClearTextAndNeverTheToken) {
  // Created for every case, although a single one uses it, and kept until the end of the test so
  // that the socket is still listening while the request waits.
  SilentServer silent;
  HueBridge target = GetParam().setUp(sim, bridge);
  HueClientOptions options = fastOptions();
  // "silent" is a marker, not a host name: the cases are built before this server exists, so its
  // port can be filled in only here.
  if (target.host == "silent") {
    target.host = silent.host();
    options.requestTimeout = 300ms;  // only a bridge that never answers waits this out
  }
  HueClient shortClient(options);

  auto lights = shortClient.GetLights(target);
  ASSERT_FALSE(lights.has_value());
  const std::string& text = lights.error().text;
  // Searches for a part of the text because some messages go on with a port that differs from run
  // to run.
  EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
  // Needs a handle with a user: an empty string would be found at position 0 and fail the check.
  EXPECT_EQ(text.find(target.user), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BridgeFailureTest,
    ::testing::Values(
        FailureCase{"UnknownUser",
                    [](SimBridge&, HueBridge b) {
                      b.user = "notauserofthisbridge00000000000000000001";
                      return b;
                    },
                    "ERROR 1 [/lights]: \"unauthorized user\""},
        FailureCase{"KeyThatIsNoId",
                    [](SimBridge& sim, HueBridge b) {
                      // One bad key fails the whole list; light 1 is not returned on its own.
                      EXPECT_TRUE(sim.SetCannedAnswer("GET", "/api/" + b.user + "/lights",
                                                      R"({"1":{"name":"a"},"abc":{}})"));
                      return b;
                    },
                    "GET /api/<redacted>/lights: light list has a key that is not a decimal id: "
                    "\"abc\""},
        FailureCase{"NotJson",
                    [](SimBridge& sim, HueBridge b) {
                      // The token is placed in the answer itself, so an error text that quoted the
                      // body would be caught by the token check.
                      EXPECT_TRUE(sim.SetCannedAnswer("GET", "/api/" + b.user + "/lights",
                                                      "<html>" + b.user + "</html>"));
                      return b;
                    },
                    "GET /api/<redacted>/lights: answer is not JSON"},
        FailureCase{"UnexpectedShape",
                    [](SimBridge& sim, HueBridge b) {
                      // Valid JSON, but an array without errors where an object keyed by light id
                      // is expected.
                      EXPECT_TRUE(sim.SetCannedAnswer("GET", "/api/" + b.user + "/lights",
                                                      R"([{"success":{"/lights":"x"}}])"));
                      return b;
                    },
                    "GET /api/<redacted>/lights: answer is not a light list"},
        FailureCase{"ServiceUnavailable",
                    [](SimBridge& sim, HueBridge b) {
                      EXPECT_TRUE(sim.SetFailureStatus(503));
                      return b;
                    },
                    "GET /api/<redacted>/lights: HTTP 503"},
        FailureCase{"ErrorArrayWithBadStatus",
                    [](SimBridge& sim, HueBridge b) {
                      // The error entry wins over the HTTP status 500, and its type is accepted as
                      // the text "901" as well as a number. The 404 in the description is plain
                      // text and must not be taken for a status.
                      EXPECT_TRUE(sim.SetCannedAnswer(
                          "GET", "/api/" + b.user + "/lights",
                          R"([{"error":{"type":"901","address":"/lights","description":"internal error, 404"}}])",
                          500));
                      return b;
                    },
                    "ERROR 901 [/lights]: \"internal error, 404\""},
        FailureCase{"SlowBridge",
                    [](SimBridge& sim, HueBridge b) {
                      EXPECT_TRUE(sim.SetDelay(5s));
                      return b;
                    },
                    "GET /api/<redacted>/lights: timed out waiting for http://127.0.0.1:"},
        FailureCase{"BridgeThatNeverAnswers",
                    [](SimBridge&, HueBridge b) {
                      b.host = "silent";
                      return b;
                    },
                    "GET /api/<redacted>/lights: timed out waiting for http://127.0.0.1:"},
        FailureCase{"NobodyListening",
                    [](SimBridge&, HueBridge b) {
                      // A closed port refuses the connection at once, so the text says "cannot
                      // connect" and not "timed out".
                      b.host = closedHost();
                      return b;
                    },
                    "GET /api/<redacted>/lights: cannot connect to http://127.0.0.1:"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BridgeClientTest, ReusesTheConnectionBetweenRequests) {
  ASSERT_TRUE(sim.ClearRequests());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.GetLights(bridge).has_value());
  auto gets = requestsTo("/lights");
  ASSERT_EQ(gets.size(), 3u);
  // The remote port belongs to the client's end of the connection. A new connection would normally
  // come from another port, so equal ports mean that one connection was kept.
  EXPECT_EQ(gets[0].remotePort, gets[1].remotePort);
  EXPECT_EQ(gets[1].remotePort, gets[2].remotePort);
}

TEST_F(BridgeClientTest, SeveralThreadsShareOneClient) {
  // Atomic because four threads count in it; the check itself runs on the main thread after all of
  // them have finished.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest may be
    // captured by reference, as the threads are joined before those objects go away. Even threads
    // read the light list and odd ones sensor 2, which mixes 40 requests of two kinds on one
    // client.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool ok = (t % 2 == 0) ? client.GetLights(bridge).has_value()
                               : client.GetSensor(bridge, 2).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
