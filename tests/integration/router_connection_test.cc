// The settings page's bridge buttons (discover, connect, disconnect) on an in-process router.
#include <gtest/gtest.h>

#include "tests/integration/pairing_fixture.h"
#include "tests/support/hub_requests.h"

namespace tarvel::testing {
namespace {

using nlohmann::json;

// Sends the three bridge commands and checks the action report each one gives, along with what it
// leaves in the configuration, the lifecycle states and the bridge slot. Each test first puts the
// simulator into the state it needs (discovery answer, link button, failure status). The commands
// carry no value, so connect depends on a bridge id that an earlier discover, or the test itself,
// has put into the configuration. State is read straight after a command; publications to the hub
// have to be waited for.
class ConnectionCommandsTest : public CommandFixture {
 protected:
  // The action report's value; also checks its envelope.
  json action(const char* type) {
    auto reply = Command(type, "null", nullptr);
    EXPECT_TRUE(reply.has_value());
    // ASSERT_TRUE works only in functions returning void, so a missing reply is recorded above and
    // a null value returned, which keeps the empty optional from being dereferenced below.
    if (!reply) return nullptr;
    EXPECT_EQ((*reply)["type"], "evt.app.config_action_report");
    EXPECT_EQ((*reply)["serv"], "hue");
    EXPECT_EQ((*reply)["val_t"], "object");
    return (*reply)["val"];
  }

  // Counts over the simulator's whole request record, so a test that has already paired must
  // compare with an earlier count, not with zero.
  size_t registrations() {
    size_t count = 0;
    for (const auto& request : sim.Requests()) {
      if (request.method == "POST" && request.path == "/api") ++count;
    }
    return count;
  }
};

// One bridge is taken as the chosen one, so its id lands in BridgeId. With two, both lists are
// joined with a comma before every entry (",a,b") and no bridge is chosen. The cases share one
// configuration, so the second also shows that the "a" stored by the first is cleared.
TEST_F(ConnectionCommandsTest, DiscoverStoresWhatItFoundInMemory) {
  struct Case {
    const char* name;
    json discovery;
    const char* discovered;
    const char* host;
    const char* bridgeId;
  };
  // Ids are stored as discovered: in lower case, as the cloud writes them.
  const Case cases[] = {
      {"one bridge", json::array({{{"id", "A"}, {"internalipaddress", "10.0.0.9"}}}), "a",
       "10.0.0.9", "a"},
      {"two bridges",
       json::array(
           {{{"id", "A"}, {"internalipaddress", "H"}}, {{"id", "B"}, {"internalipaddress", "K"}}}),
       ",a,b", ",H,K", ""},
  };
  const std::string fileBefore = ConfigFileText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.SetDiscovery(c.discovery));
    // The report on a discover carries "cmd.bridge.connect" as its operation.
    EXPECT_EQ(action("cmd.bridge.discover"), ActionReport("cmd.bridge.connect", "ok", "", ""));
    EXPECT_EQ(configs->DiscoveredBridges(), c.discovered);
    EXPECT_EQ(configs->Host(), c.host);
    EXPECT_EQ(configs->BridgeId(), c.bridgeId);
  }
  EXPECT_EQ(ConfigFileText(), fileBefore);  // stored by the next save
}

TEST_F(ConnectionCommandsTest, FailedDiscoverReportsAnErrorAndKeepsTheConfiguration) {
  // Values planted beforehand, so that a failed discover that cleared or replaced them would be
  // noticed.
  configs->Update([&](auto& r) { r.Host = "h-before"; });
  configs->Update([&](auto& r) { r.BridgeId = "B-before"; });
  ASSERT_TRUE(sim.SetFailureStatus(503));
  json report = action("cmd.bridge.discover");
  EXPECT_EQ(report["op"], "cmd.bridge.connect");
  EXPECT_EQ(report["op_status"], "error");
  EXPECT_NE(report["error_text"], "");
  EXPECT_EQ(configs->Host(), "h-before");
  EXPECT_EQ(configs->BridgeId(), "B-before");
}

TEST_F(ConnectionCommandsTest, ConnectPairsOnceTheLinkButtonIsPressed) {
  ASSERT_EQ(action("cmd.bridge.discover")["op_status"], "ok");

  // Not pressed yet: the bridge's refusal, shown as the last error.
  json refused = action("cmd.bridge.connect");
  EXPECT_EQ(refused["op_status"], "error");
  const std::string error = refused["error_text"];
  EXPECT_NE(error.find("link button not pressed"), std::string::npos) << error;
  // Feeding the received text back in checks the remaining fields exactly without fixing the full
  // wording of the error.
  EXPECT_EQ(refused, ActionReport("cmd.bridge.connect", "error", "", error));
  auto states = Command("cmd.state.get_full_report", "null", nullptr);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ((*states)["val"]["last_err"], error);
  EXPECT_EQ((*states)["val"]["connection"], "DISCONNECTED");
  EXPECT_EQ(configs->Token(), "");

  ASSERT_TRUE(sim.PressLinkButton());
  EXPECT_EQ(action("cmd.bridge.connect"), ActionReport("cmd.bridge.connect", "ok", "", ""));
  const std::string token = configs->Token();
  EXPECT_FALSE(token.empty());
  // The token has to be on disk as well, or the pairing would be lost with the process.
  EXPECT_EQ(ConfigFile()["token"], token);
  EXPECT_EQ(lifecycle->ConnectionState(), "CONNECTED");
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
  // The refused attempt above left its error here; a successful pairing has to clear it.
  EXPECT_EQ(lifecycle->LastError(), "");
  EXPECT_TRUE(hub.WaitFor([](const auto& got) { return IncludedThingsIn(got).size() >= 11; }));

  // Connected and the bridge answers: no second pairing.
  const size_t before = registrations();
  EXPECT_EQ(action("cmd.bridge.connect"),
            ActionReport("cmd.bridge.connect", "ok", "E1", "Bridge already connected"));
  EXPECT_TRUE(logs.Contains("Already connected. Connection request skipped"));
  // An unchanged count and token together show that no second user was created on the bridge.
  EXPECT_EQ(registrations(), before);
  EXPECT_EQ(configs->Token(), token);
}

TEST_F(ConnectionCommandsTest, ConnectedButSilentBridgeIsPairedAgain) {
  configs->Update([&](auto& r) { r.BridgeId = sim.bridgeId(); });
  lifecycle->SetConnectionState(model::ConnectionStatus::kConnected);
  // The state says connected, but requests made with this user fail, so connect can't rely on the
  // state alone and has to register anew.
  slot.Store(hue::HueBridge{sim.host(), "revoked-user", sim.bridgeId()});  // lists fail
  ASSERT_TRUE(sim.PressLinkButton());
  EXPECT_EQ(action("cmd.bridge.connect"), ActionReport("cmd.bridge.connect", "ok", "", ""));
  EXPECT_EQ(registrations(), 1u);
  EXPECT_NE(configs->Token(), "");
}

TEST_F(ConnectionCommandsTest, DisconnectForgetsTheTokenInFileAndMemory) {
  const std::string token = Pair();
  ASSERT_FALSE(token.empty());
  // Started here so that finding it stopped after the disconnect means something.
  stateMonitor->Start();
  ASSERT_TRUE(configs->IsConfigured());

  EXPECT_EQ(action("cmd.bridge.disconnect"), ActionReport("cmd.bridge.disconnect", "ok", "", ""));
  // The live file must match the defaults text exactly, not just lack a token.
  EXPECT_EQ(ConfigFileText(), DefaultsText());
  EXPECT_EQ(configs->Token(), "");
  EXPECT_EQ(configs->BridgeId(), "");
  EXPECT_FALSE(configs->IsConfigured());
  EXPECT_FALSE(stateMonitor->IsRunning());
  EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");
  EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
  EXPECT_EQ(lifecycle->AppState(), "NOT_CONFIGURED");

  // A later save must not bring the forgotten token back.
  Send("cmd.config.set", "str_map", {{"dimmer_range_mode", "100"}});
  EXPECT_EQ(ConfigFile()["token"], "");
  // Searches the raw text, so the token would also be found under another key.
  EXPECT_EQ(ConfigFileText().find(token), std::string::npos);
}

TEST_F(ConnectionCommandsTest, AfterDisconnectLightCommandsReachNoBridge) {
  ASSERT_FALSE(Pair().empty());
  EXPECT_EQ(action("cmd.bridge.disconnect"), ActionReport("cmd.bridge.disconnect", "ok", "", ""));
  EXPECT_EQ(*slot.Load(), hue::HueBridge{});
  // Drops the requests made while pairing, so that anything recorded from here on comes from the
  // light command.
  ASSERT_TRUE(sim.ClearRequests());

  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l1_0";
  auto address = tesk::NewAddressFromString(topic);
  ASSERT_TRUE(address.has_value());
  const std::string body =
      R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":true})";
  // Built by hand because the fixture's helpers address the adapter, while this command goes to a
  // light.
  router->routeTeskMessage(
      tesk::Message{topic, std::make_shared<const tesk::Address>(*address),
                    std::make_shared<const tesk::TeskMessage>(
                        tesk::NewMessageFromBytes(body).first)});
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_TRUE(logs.Contains("No bridge is paired; command dropped"));
}

TEST_F(ConnectionCommandsTest, DisconnectRepliesOkEvenWithoutDefaults) {
  // With the defaults gone there is nothing to restore from; the token must still be cleared and
  // the reply stay "ok".
  std::filesystem::remove(workDir / "defaults" / "config.json");
  configs->Update([&](auto& r) { r.Token = "t"; });
  EXPECT_EQ(action("cmd.bridge.disconnect"), ActionReport("cmd.bridge.disconnect", "ok", "", ""));
  EXPECT_EQ(configs->Token(), "");
  EXPECT_EQ(lifecycle->AppState(), "NOT_CONFIGURED");
}

}  // namespace
}  // namespace tarvel::testing
