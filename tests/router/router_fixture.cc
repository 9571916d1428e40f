/*
 * Builds and tears down the router under test and offers the waiting and filtering helpers the
 * tests share. A test publishes through the hub client; the router answers on the same broker and
 * talks to the simulator over HTTP. The hub client subscribes to everything, so it also receives
 * the commands it sent, and the helpers have to tell these from the router's own publications. The
 * marker command serves as a barrier for proving that nothing was published.
 */
#include "tests/router/router_fixture.h"

#include <atomic>
#include <thread>

namespace tarvel::router::testing {

using tarvel::testing::SimRequest;

tarvel::testing::MosquittoBroker* RouterTest::broker = nullptr;
tarvel::testing::SimBridge* RouterTest::sim = nullptr;

nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val, const std::string& uid) {
  // Given a list of pairs that start with strings, the JSON library builds an object, not an
  // array. Tests that need props overwrite the null afterwards.
  return {{"type", type},       {"serv", serv}, {"val_t", valType}, {"val", std::move(val)},
          {"props", nullptr},   {"tags", nullptr}, {"ver", "1"},  {"uid", uid},
          {"ctime", "2024-05-01T12:00:00+02:00"}};
}

std::vector<SimRequest> RequestsTo(tarvel::testing::SimBridge& sim, const std::string& method,
                                   const std::string& suffix) {
  std::vector<SimRequest> out;
  for (auto& r : sim.Requests()) {
    // Recorded paths begin with "/api/" and the user, hence the match on the end. An empty suffix
    // matches every path.
    if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

// A failed ASSERT returns from here at once. If the broker does not start, sim stays null, and the
// null checks in SetUp stop any test that still runs.
void RouterTest::SetUpTestSuite() {
  broker = new tarvel::testing::MosquittoBroker();
  ASSERT_TRUE(broker->Start());
  sim = new tarvel::testing::SimBridge();
  ASSERT_TRUE(sim->ok());
}

void RouterTest::TearDownTestSuite() {
  delete sim;
  sim = nullptr;
  delete broker;
  broker = nullptr;
}

void RouterTest::SetUp() {
  ASSERT_NE(broker, nullptr);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(sim->Reset());

  // The process id and counter keep work directories apart between processes and between tests.
  static std::atomic<int> counter{0};
  const int n = ++counter;
  workDir = std::filesystem::temp_directory_path() /
            ("tarvel-router-test-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  std::filesystem::create_directories(workDir / "data");

  logs = std::make_unique<tarvel::testing::LogCapture>();
  lifecycle = model::NewAppLifecycle();
  configs = std::make_unique<model::Configs>(workDir.string());
  configs->InitDefault();
  configs->Update([](model::ConfigRecord& r) { r.LogFile = ""; });
  configs->ApplyDimmerRangeMode(dimmerMode);

  transport = tesk::NewMqttTransport(broker->Uri(), "router-test-" + std::to_string(n), "", "",
                                     true, 1, 1);
  ASSERT_TRUE(transport->Start().has_value());

  slot.Store(sim->Handle());
  hue::HueClientOptions options;
  options.discoveryUrl = sim->discoveryUrl();
  client = std::make_unique<hue::HueClient>(options);
  monitor = std::make_unique<StateMonitor>(transport, slot, *client, "1");

  ASSERT_TRUE(hub.Connect(broker->Uri(), "#"));
  // mDNS fails here, as on a network that blocks multicast: the simulator's cloud discovery
  // is the one source, and a discovery fails when it does.
  finder = std::make_unique<BridgeFinder>(
      *client, workDir.string(),
      [](std::string_view) -> hue::Result<std::vector<hue::MdnsBridge>> {
        return hue::Fail("mDNS query: no multicast here");
      });
  session = std::make_unique<BridgeSession>(
      slot, *lifecycle, *configs, *client, *finder, *monitor,
      BridgeSessionTimings{.discoveryPauseUnit = std::chrono::milliseconds(1),
                           .testPauseFirst = std::chrono::milliseconds(20)});
  router = std::make_unique<FromTeskRouter>(transport, *lifecycle, *configs, slot, *client,
                                            *monitor, *session, timings);
  router->Start();
  // Drops whatever requests start-up made, so that tests count only their own. It has to stay
  // last.
  ASSERT_TRUE(sim->ClearRequests());
}

void RouterTest::TearDown() {
  // The router goes first because it was given references to the session and monitor; the rest
  // follow in reverse order of construction.
  router.reset();
  session.reset();
  finder.reset();
  monitor.reset();
  transport.reset();
  logs.reset();
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
}

void RouterTest::Send(const std::string& topic, const nlohmann::json& body) {
  // ASSERT leaves only this function: after a failed publish the test is marked failed but runs
  // on.
  ASSERT_TRUE(hub.Publish(topic, body.dump()));
}

std::vector<std::pair<std::string, nlohmann::json>> RouterTest::Published() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& p : hub.Received()) {
    if (p.topic.find("/mt:cmd/") != std::string::npos) continue;
    // With exceptions off, an unparsable payload becomes a discarded value, which is why
    // PublishedBeforeMarker checks is_object() before reading keys.
    out.emplace_back(p.topic, nlohmann::json::parse(p.payload, nullptr, false));
  }
  return out;
}

bool RouterTest::WaitForOn(const std::string& topic, size_t count,
                           std::chrono::milliseconds deadline) {
  return hub.WaitForCount(topic, count, deadline);
}

std::vector<std::pair<std::string, nlohmann::json>> RouterTest::PublishedBeforeMarker() {
  // The number of messages received so far makes the name unique, since each marker command itself
  // comes back to the hub and raises it.
  const std::string marker = "marker-" + std::to_string(hub.Received().size());
  Send(DeviceCmd("out_lvl_switch", "l1_0"),
       Command("cmd.binary.set", "out_lvl_switch", "bool", true, marker));
  const bool seen = hub.WaitFor([&](const auto& got) {
    for (const auto& p : got) {
      // The command carries the marker as well, so only an event topic counts as the answer.
      if (p.payload.find(marker) != std::string::npos && p.topic.find("/mt:evt/") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(seen) << "the marker command was not answered";
  std::vector<std::pair<std::string, nlohmann::json>> before;
  for (auto& [topic, body] : Published()) {
    if (body.is_object() && body.value("corid", "") == marker) break;
    before.emplace_back(topic, body);
  }
  return before;
}

bool RouterTest::WaitForLog(const std::string& text, size_t count,
                            std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (logs->Count(text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look catches text logged during the final sleep.
  return logs->Count(text) >= count;
}

}  // namespace tarvel::router::testing
