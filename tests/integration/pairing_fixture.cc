/*
 * Runs the command router with its session, state monitor and bridge finder inside the test
 * process, against a private broker and the simulated bridge. Commands are handed straight to the
 * router, while replies travel through the broker to the hub client, where they are matched to
 * their command by id. Configuration lives in a temporary directory that SetUp fills and TearDown
 * deletes, and helpers read its files so that tests can compare disk with memory.
 */
#include "tests/integration/pairing_fixture.h"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "tesk/codec/address.h"
#include "tesk/codec/message.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  // A file that can't be opened gives an empty string and no error, so a config that was never
  // saved reads as "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The directory must exist already, since opening a stream creates
// none.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

void CommandFixture::SetUp() {
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(sim.ok());

  // mkdtemp replaces the XXXXXX in place, so it needs a writable array and not a string literal.
  // The unique name keeps test runs from sharing a configuration.
  char dirTemplate[] = "/tmp/tarvel-router-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  workDir = dirTemplate;
  std::filesystem::create_directories(workDir / "data");
  std::filesystem::create_directories(workDir / "defaults");
  // Has to be on disk before LoadFromFile below; at this point the data directory is still empty.
  writeFile(workDir / "defaults" / "config.json", UnpairedDefaults(broker.Uri()).dump());

  configs = model::NewConfigs(workDir.string());
  ASSERT_TRUE(configs->LoadFromFile());
  lifecycle = model::NewAppLifecycle();

  hue::HueClientOptions options;
  options.connectTimeout = 1000ms;
  options.requestTimeout = 3000ms;
  options.discoveryUrl = sim.discoveryUrl();
  client = std::make_unique<hue::HueClient>(options);

  mqt = tesk::NewMqttTransport(broker.Uri(), "tarvel-router-test", "", "", true, 1, 1);
  ASSERT_TRUE(mqt->Start());
  router::StateMonitorTimings monitorTimings{10ms, 10ms};
  // Asks configs at each call instead of copying the number now, so configs must stay alive as
  // long as the monitor may call this.
  monitorTimings.devices.dimmerMaxValue = [this] { return configs->DimmerMaxValue(); };
  stateMonitor = std::make_unique<router::StateMonitor>(mqt, slot, *client, "1", monitorTimings);
  // mDNS fails here, as on a network that blocks multicast: the simulator's cloud discovery
  // is the one source, and a discovery fails when it does.
  finder = std::make_unique<router::BridgeFinder>(
      *client, workDir.string(), [](std::string_view) -> hue::Result<std::vector<hue::MdnsBridge>> {
        return hue::Fail("mDNS query: no multicast here");
      });
  session = std::make_unique<router::BridgeSession>(
      slot, *lifecycle, *configs, *client, *finder, *stateMonitor,
      // The session tests a bridge again only after a second: a test reads the states a
      // command left before that.
      router::BridgeSessionTimings{.discoveryPauseUnit = 1ms, .testPauseFirst = 1s});
  // Built last of the parts, because it holds on to what was made above: the monitor, the session
  // and, through the session, the finder.
  router = std::make_unique<router::FromTeskRouter>(mqt, *lifecycle, *configs, slot, *client,
                                                    *stateMonitor, *session,
                                                    router::RouterTimings{1ms, 1ms});
  // Subscribed before a test sends its first command, because a broker doesn't replay earlier
  // unretained messages to a late subscriber.
  ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/#"));
}

void CommandFixture::TearDown() {
  std::error_code ignored;
  // TearDown also runs when SetUp stopped at a failed assertion, and workDir is still empty if
  // that came before mkdtemp. The error code overload keeps a failed cleanup from throwing.
  if (!workDir.empty()) std::filesystem::remove_all(workDir, ignored);
}

tesk::Message CommandFixture::envelope(const std::string& type, const std::string& valueType,
                                       const nlohmann::json& val, std::string& uid) {
  // Static, so ids stay distinct across all fixtures in the process. Starting from 100000000000
  // keeps the last group at twelve digits: the third envelope ends in 100000000002.
  static std::atomic<int> counter{0};
  uid = "7b0c4a52-0000-4000-8000-" + std::to_string(100000000000 + counter++);
  nlohmann::json body = {
      {"type", type}, {"serv", "hue"},    {"val_t", valueType},
      {"val", val},   {"props", nullptr}, {"tags", nullptr},
      {"ver", "1"},   {"uid", uid},       {"ctime", "2024-05-01T12:00:00.1+02:00"},
  };
  // Goes through the codec from bytes, so the router gets a message parsed like one from the wire.
  auto [message, status] = tesk::NewMessageFromBytes(body.dump());
  auto address = tesk::NewAddressFromString(router::kAdapterCommandTopic);
  // EXPECT and not ASSERT, which can't be used in a function that returns a value. value_or below
  // therefore has to cope with an empty address.
  EXPECT_TRUE(address.has_value());
  return tesk::Message{router::kAdapterCommandTopic,
                       std::make_shared<const tesk::Address>(address.value_or(tesk::Address{})),
                       std::make_shared<const tesk::TeskMessage>(std::move(message))};
}

std::optional<nlohmann::json> CommandFixture::Command(const std::string& type,
                                                      const std::string& valueType,
                                                      const nlohmann::json& val) {
  std::string uid;
  router->routeTeskMessage(envelope(type, valueType, val, uid));
  // Replies leave in order over one session: once the reply to a later state report is here,
  // a reply to this command would have arrived before it.
  std::string sentinel;
  router->routeTeskMessage(envelope("cmd.state.get_full_report", "null", nullptr, sentinel));
  std::optional<nlohmann::json> found;
  // A reply carries the uid of its command as corid. Payloads that aren't JSON objects are passed
  // over, as parsing without exceptions yields a discarded value.
  auto replyTo = [](const std::vector<ReceivedPublication>& got, const std::string& id) {
    for (const auto& publication : got) {
      auto body = nlohmann::json::parse(publication.payload, nullptr, false);
      if (body.is_object() && body.value("corid", "") == id) return std::optional(body);
    }
    return std::optional<nlohmann::json>();
  };
  EXPECT_TRUE(hub.WaitFor([&](const auto& got) { return replyTo(got, sentinel).has_value(); }))
      << "no state report for the sentinel request";
  // Read only after the sentinel's reply, so an empty result means that the command got no reply,
  // not that it was slow.
  return replyTo(hub.Received(), uid);
}

void CommandFixture::Send(const std::string& type, const std::string& valueType,
                          const nlohmann::json& val) {
  // The uid is dropped, so the caller can't match a reply and has to watch for other effects.
  std::string uid;
  router->routeTeskMessage(envelope(type, valueType, val, uid));
}

std::vector<std::string> CommandFixture::IncludedThings() const {
  return IncludedThingsIn(hub.Received());
}

std::vector<std::string> CommandFixture::IncludedThingsIn(
    const std::vector<ReceivedPublication>& got) {
  std::vector<std::string> things;
  for (const auto& publication : got) {
    if (publication.topic != kAdapterEventTopic) continue;
    auto body = nlohmann::json::parse(publication.payload, nullptr, false);
    if (body.is_object() && body.value("type", "") == "evt.thing.inclusion_report") {
      // Kept in order of arrival with repeats, so a thing reported twice appears twice.
      things.push_back(body["val"].value("address", ""));
    }
  }
  return things;
}

nlohmann::json CommandFixture::ConfigFile() const {
  // Missing or unparsable content gives a discarded value instead of an exception.
  return nlohmann::json::parse(ConfigFileText(), nullptr, false);
}

std::string CommandFixture::ConfigFileText() const {
  return readFile(workDir / "data" / "config.json");
}

std::string CommandFixture::DefaultsText() const {
  return readFile(workDir / "defaults" / "config.json");
}

nlohmann::json CommandFixture::SimDiscoveryEntry(const std::string& id) const {
  // Only the id is free: even an entry with a foreign id leads to the simulator's host.
  return {{"id", id}, {"internalipaddress", sim.host()}};
}

std::string CommandFixture::Pair(const std::string& syncMode) {
  // Pressed before the command, because the bridge refuses to register a user otherwise.
  EXPECT_TRUE(sim.PressLinkButton());
  auto reply = Command("cmd.system.connect", "str_map",
                       {{"bridge_id", sim.bridgeId()}, {"sync_mode", syncMode}});
  EXPECT_TRUE(reply.has_value());
  // Taken from memory; ConfigFile() shows what reached the disk.
  return configs->Token();
}

void CommandFixture::WriteManifest(const nlohmann::json& manifest) {
  // SetUp writes no manifest, so a test that needs one calls this first.
  writeFile(workDir / "defaults" / "app-manifest.json", manifest.dump());
}

}  // namespace tarvel::testing
