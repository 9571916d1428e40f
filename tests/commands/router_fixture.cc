/*
 * Runs the real router, monitor and session against prepared bridge answers, with no broker and no
 * network. A test passes in a hub message through Send, which routes it and waits for the device
 * states to finish. What goes to the bridge is recorded by http and read back with StateBodies and
 * ActionBodies. What goes to the hub arrives through two publish hooks, one on the monitor and one
 * on the router, in a single list guarded by publishedMu. SetUp builds the objects in the order
 * they depend on each other, and TearDown takes them down in reverse.
 */
#include "tests/commands/router_fixture.h"

#include <filesystem>

#include "tesk/codec/address.h"
#include "tesk/codec/message.h"

namespace tarvel::router::testing {

// Builds the hub's message envelope as JSON. The creation time is fixed, and props and tags are
// null; a test that needs props sets them on the result.
nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val, const std::string& uid) {
  return {{"type", type},     {"serv", serv},    {"val_t", valType}, {"val", std::move(val)},
          {"props", nullptr}, {"tags", nullptr}, {"ver", "1"},       {"uid", uid},
          {"ctime", "2024-05-01T12:00:00+02:00"}};
}

// Five lights that are alike and switched off, so a test can pick one by its id.
nlohmann::json DefaultLights() {
  nlohmann::json lights = nlohmann::json::object();
  // The id becomes the last digit of uniqueid, which keeps its form up to id 9.
  for (int id = 1; id <= 5; ++id) {
    lights[std::to_string(id)] = {
        // An extended colour light: colour and a colour temperature.
        {"state",
         {{"on", false},
          {"bri", 1},
          {"hue", 0},
          {"sat", 0},
          {"xy", {0.3127, 0.329}},
          {"ct", 153},
          {"colormode", "xy"},
          {"reachable", true}}},
        {"name", "Lamp " + std::to_string(id)},
        {"modelid", "LCT015"},
        {"manufacturername", "Signify Netherlands B.V."},
        {"productid", "Philips-LCT015-1-A19ECLv5"},
        {"uniqueid", "00:17:88:01:00:00:00:0" + std::to_string(id) + "-0b"},
        {"swversion", "1.50.2"}};
  }
  return lights;
}

// A switch, a presence sensor and the bridge's own daylight sensor, with no readings in their
// state beyond lastupdated.
nlohmann::json DefaultSensors() {
  auto sensor = [](const char* type, const char* name) {
    nlohmann::json config = {{"on", true}, {"battery", 90}};
    // Compared through string_view, because == on two const char* would compare addresses.
    if (std::string_view(type) == "Daylight") config.erase("battery");  // the bridge's own
    return nlohmann::json{{"state", {{"lastupdated", "2024-05-01T12:00:00"}}},
                          {"config", config},
                          {"name", name},
                          {"type", type},
                          {"modelid", "RWL021"},
                          {"manufacturername", "Signify Netherlands B.V."},
                          {"uniqueid", std::string("00:17:88:01:10:00:00:00-02-") + name},
                          {"swversion", "6.1.1.28573"}};
  };
  return {{"1", sensor("ZLLSwitch", "Dimmer")},
          {"2", sensor("ZLLPresence", "Hall")},
          {"3", sensor("Daylight", "Daylight")}};
}

// One group of each type: a room, a zone and a plain light group that shares light 1 with the
// room. SetUp does not load them; a test that needs groups calls LoadGroups.
nlohmann::json DefaultGroups() {
  auto group = [](const char* name, const char* type, nlohmann::json lights) {
    return nlohmann::json{{"name", name},
                          {"lights", std::move(lights)},
                          {"type", type},
                          {"state", {{"all_on", false}, {"any_on", false}}},
                          {"action", {{"on", false}, {"bri", 1}}}};
  };
  return {{"1", group("Living", "Room", {"1", "2"})},
          {"2", group("Upstairs", "Zone", {"3"})},
          {"3", group("App group", "LightGroup", {"1"})}};
}

// Two scenes have the same name and the same group, so only the id tells them apart. "Reading"
// belongs to lights and has no group.
nlohmann::json DefaultScenes() {
  return {{"LivRelax2", {{"name", "Relax"}, {"type", "GroupScene"}, {"group", "1"}}},
          {"LivRelax1", {{"name", "Relax"}, {"type", "GroupScene"}, {"group", "1"}}},
          {"UpNight", {{"name", "Night"}, {"type", "GroupScene"}, {"group", "2"}}},
          {"Reading", {{"name", "Reading"}, {"type", "LightScene"}, {"lights", {"1"}}}}};
}

// The order matters: the monitor takes the slot and the client, the session takes the finder and
// the monitor, and the router takes nearly all of them by reference.
void RouterTest::SetUp() {
  logs = std::make_unique<tarvel::testing::LogCapture>();
  lifecycle = model::NewAppLifecycle();
  // The defaults have to be on disk before the configs are loaded from this directory.
  workDir.WriteFile("defaults/config.json", tarvel::testing::UnpairedDefaults(kBrokerUri).dump());
  std::filesystem::create_directories(workDir.Join("data"));
  configs = model::NewConfigs(workDir.Path());
  ASSERT_TRUE(configs->LoadFromFile());

  // Never started, so nothing is sent to the broker address.
  transport = tesk::NewMqttTransport(kBrokerUri, "router-test", "", "", true, 1, 1);
  // The user has to be the one BridgePath puts in its paths, or no prepared answer would match a
  // request.
  slot.Store(hue::HueBridge{"127.0.0.1", kBridgeUser, "001788fffe000001"});
  hue::HueClientOptions options;
  options.discoveryUrl = "http://127.0.0.1/discovery";
  client = std::make_unique<hue::HueClient>(options, http);
  // Group changes unpaced: their pace is the change queue's tests' business.
  StateMonitorTimings monitorTimings;
  monitorTimings.devices.groupChangesPerSecond = 0;
  // Asks configs on each call, so a range mode that a test applies later takes effect without a
  // new monitor.
  monitorTimings.devices.dimmerMaxValue = [this] { return configs->DimmerMaxValue(); };
  monitor = std::make_unique<StateMonitor>(nullptr, slot, *client, "1", monitorTimings);
  // The device states publish the reports of light commands.
  monitor->SetPublishForTest([this](tesk::Address& address, const tesk::TeskMessage& msg) {
    // ASSERT can be used here because the lambda returns nothing; the router's hook below returns
    // a status and passes the error on.
    auto json = msg.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    // Reports can come from the device states' own task while the test's thread reads the list,
    // hence the lock.
    std::scoped_lock lock(publishedMu);
    published.emplace_back(address.Serialize(), nlohmann::json::parse(*json));
  });
  // mDNS fails here, as on a network that blocks multicast: the cloud discovery is the one
  // source, and a discovery fails when it does.
  finder = std::make_unique<BridgeFinder>(
      *client, workDir.Path(),
      [](std::string_view) -> hue::Result<std::vector<hue::MdnsBridge>> {
        return hue::Fail("mDNS query: no multicast here");
      });
  // Pauses of milliseconds keep repeated discoveries and connection tests from slowing the suite.
  session = std::make_unique<BridgeSession>(
      slot, *lifecycle, *configs, *client, *finder, *monitor,
      BridgeSessionTimings{.discoveryPauseUnit = std::chrono::milliseconds(1),
                           .testPauseFirst = std::chrono::milliseconds(20)});
  LoadBridge(DefaultLights(), DefaultSensors());
  http.SetAnswer("GET", BridgePath("/rules"), R"({"1":{"name":"Dimmer on"}})");
  // Comes last, since the router needs the session and monitor built above.
  RestartRouter(timings);
}

// Users go before what they use: the router refers to the session and monitor, and the session to
// the finder and monitor. The monitor's callbacks reach into configs and the published list, which
// are still there at this point. The log capture goes last, so messages written during shutdown
// are still caught.
void RouterTest::TearDown() {
  router.reset();
  session.reset();
  finder.reset();
  monitor.reset();
  transport.reset();
  logs.reset();
}

// Replaces the router alone; slot, configs, monitor and session keep their state, as do the
// recorded messages.
void RouterTest::RestartRouter(RouterTimings newTimings) {
  // The old router ends before the new one is built, so two never run side by side on the same
  // objects.
  router.reset();
  timings = newTimings;
  router = std::make_unique<FromTeskRouter>(transport, *lifecycle, *configs, slot, *client,
                                            *monitor, *session, timings);
  // The hook belongs to one router object and has to be set again on each new one.
  router->SetPublishForTest([this](const std::string& topic, const tesk::TeskMessage& msg)
                                -> tesk::Status {
    // As the transport: a topic one cannot publish to is refused.
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
      return tesk::Fail("invalid topic for publishing");
    }
    auto json = msg.SerializeToJson();
    if (!json) return std::unexpected(json.error());
    std::scoped_lock lock(publishedMu);
    published.emplace_back(topic, nlohmann::json::parse(*json));
    return {};
  });
}

void RouterTest::Send(const std::string& topic, const nlohmann::json& body) {
  SendRaw(topic, body.dump());
}

// Takes the payload as text, so a test can also send something that is not valid JSON. The topic
// must parse as an address, otherwise the test fails here and nothing is routed.
void RouterTest::SendRaw(const std::string& topic, std::string_view payload) {
  auto address = tesk::NewAddressFromString(topic);
  ASSERT_TRUE(address.has_value()) << topic;
  // Calls the router directly, as if the message had come in from the broker. Only the message is
  // taken from the parse result; the second part is dropped.
  router->routeTeskMessage(
      tesk::Message{topic, std::make_shared<const tesk::Address>(std::move(*address)),
                    std::make_shared<const tesk::TeskMessage>(
                        tesk::NewMessageFromBytes(payload).first)});
  // Light commands are sent by the device states' own task: let it finish.
  ASSERT_TRUE(monitor->Devices().WaitIdleForTest(std::chrono::seconds(10)));
}

// Sends an adapter command and finds its answer by corid, which repeats the request's uid. Only
// what is published by the time Send returns is searched; without a match the result is nullopt.
std::optional<nlohmann::json> RouterTest::Reply(const std::string& type,
                                                const std::string& valueType,
                                                const nlohmann::json& val) {
  // Static, so uids stay distinct across the tests of one process as well.
  static int counter = 0;
  // The large base keeps the last group at twelve digits, as in a UUID: the first call ends in
  // 100000000001.
  const std::string uid = "7b0c4a52-0000-4000-8000-" + std::to_string(100000000000 + ++counter);
  Send(kAdapterCmd, Command(type, "hue", valueType, val, uid));
  for (auto& [topic, body] : Published()) {
    // value() throws on anything but an object, so the type is checked first.
    if (body.is_object() && body.value("corid", "") == uid) return body;
  }
  return std::nullopt;
}

// For commands whose answer is not needed or is checked separately; it leaves the uid to Command's
// default.
void RouterTest::SendAdapter(const std::string& type, const std::string& valueType,
                             const nlohmann::json& val) {
  Send(kAdapterCmd, Command(type, "hue", valueType, val));
}

// Parses without exceptions: a file that is not valid JSON gives a discarded value, which a test
// can check for.
nlohmann::json RouterTest::ConfigFile() const {
  return nlohmann::json::parse(ConfigFileText(), nullptr, false);
}

std::string RouterTest::ConfigFileText() const { return workDir.ReadFile("data/config.json"); }

std::string RouterTest::DefaultsText() const { return workDir.ReadFile("defaults/config.json"); }

void RouterTest::WriteManifest(const nlohmann::json& manifest) {
  workDir.WriteFile("defaults/app-manifest.json", manifest.dump());
}

// Returns a copy made under the lock, so callers can loop over it while further messages are being
// added.
std::vector<std::pair<std::string, nlohmann::json>> RouterTest::Published() const {
  std::scoped_lock lock(publishedMu);
  return published;
}

// Keeps the order of publishing; the topic has to match exactly, without wildcards.
std::vector<nlohmann::json> RouterTest::PublishedOn(const std::string& topic) const {
  std::vector<nlohmann::json> out;
  for (auto& [t, body] : Published()) {
    if (t == topic) out.push_back(body);
  }
  return out;
}

void RouterTest::ClearPublished() {
  std::scoped_lock lock(publishedMu);
  published.clear();
}

std::string RouterTest::BridgePath(const std::string& rest) {
  return std::string("/api/") + kBridgeUser + rest;
}

// The bridge serves groups as a list and one by one, so both paths get an answer. Scenes are
// prepared as a list only.
void RouterTest::LoadGroups(const nlohmann::json& groups, const nlohmann::json& scenes) {
  http.SetAnswer("GET", BridgePath("/groups"), groups.dump());
  for (auto& [id, group] : groups.items()) {
    http.SetAnswer("GET", BridgePath("/groups/" + id), group.dump());
  }
  http.SetAnswer("GET", BridgePath("/scenes"), scenes.dump());
}

// Bodies in the order the requests were made, since the records were last cleared. A body that is
// not JSON throws and fails the test.
std::vector<nlohmann::json> RouterTest::ActionBodies(int group) const {
  std::vector<nlohmann::json> bodies;
  for (const auto& r : http.RequestsTo("PUT", "/groups/" + std::to_string(group) + "/action")) {
    bodies.push_back(nlohmann::json::parse(r.body));
  }
  return bodies;
}

// Answers for single devices are set for the ids given here. Those from an earlier load under
// other ids are not removed: after a load of lights 1 to 4, the default light 5 is gone from the
// list but not taken off its own path.
void RouterTest::LoadBridge(const nlohmann::json& lights, const nlohmann::json& sensors) {
  http.SetAnswer("GET", BridgePath("/lights"), lights.dump());
  for (auto& [id, light] : lights.items()) {
    http.SetAnswer("GET", BridgePath("/lights/" + id), light.dump());
  }
  http.SetAnswer("GET", BridgePath("/sensors"), sensors.dump());
  for (auto& [id, sensor] : sensors.items()) {
    http.SetAnswer("GET", BridgePath("/sensors/" + id), sensor.dump());
  }
}

// The counterpart of ActionBodies for one light. An empty result means that no state was sent to
// it.
std::vector<nlohmann::json> RouterTest::StateBodies(int light) const {
  std::vector<nlohmann::json> bodies;
  for (const auto& r : http.RequestsTo("PUT", "/lights/" + std::to_string(light) + "/state")) {
    bodies.push_back(nlohmann::json::parse(r.body));
  }
  return bodies;
}

}  // namespace tarvel::router::testing
