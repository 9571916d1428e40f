// The settings page's configuration and manifest commands on an in-process router.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/commands/router_fixture.h"

namespace tarvel::router::testing {
namespace {

using nlohmann::json;

// The id serves as label and as the last part of the command, so "sync" asks for cmd.bridge.sync.
// It starts out visible, and a hidden value of true in a reply is therefore the router's doing.
json button(const char* id) {
  return {{"id", id},
          {"label", {{"en", id}}},
          {"req", {{"serv", "hue"}, {"intf_t", std::string("cmd.bridge.") + id}, {"val", ""}}},
          {"hidden", false}};
}

// A manifest with every id the router adjusts, and states as a file would carry them.
json testManifest() {
  // Lists are spelled out with json::array because nlohmann reads a braced list of text-led pairs
  // as an object. The values under app_state and config_state are markers that the router would
  // not produce itself, so a reply shows whether the file's states were kept or replaced.
  return {
      {"configs", json::array({{{"id", "errors"},
                                {"label", {{"en", "Errors"}}},
                                {"val_t", "string"},
                                {"ui", {{"type", "input_readonly"}}},
                                {"val", {{"default", ""}}},
                                {"is_required", false},
                                {"config_point", ""},
                                {"hidden", false}}})},
      {"ui_blocks", json::array({{{"id", "connect"}, {"hidden", false}},
                                 {{"id", "settings"}, {"hidden", false}}})},
      {"ui_buttons", json::array({button("connect"), button("disconnect"), button("sync")})},
      {"auth", {{"type", ""}}},
      {"init_flow", json::array({"connect"})},
      {"services", json::array()},
      {"app_state", {{"app", "FROM_FILE"}}},
      {"config_state", {{"from", "file"}}},
  };
}

// Returns a pointer into the given list, valid as long as that list lives and is not changed, or
// null when no entry has the id.
const json* findById(const json& list, const char* id) {
  // Has to be a reference: the address of a copied entry would dangle after the return.
  for (const auto& entry : list) {
    // The empty default lets an entry without an id be passed over, where at() would throw.
    if (entry.value("id", "") == id) return &entry;
  }
  return nullptr;
}

using ConfigCommandsTest = RouterTest;

TEST_F(ConfigCommandsTest, ConfigSetAppliesOnlyKnownDimmerRangesAndAlwaysSaves) {
  struct Case {
    const char* name;
    json settings;
    const char* storedMode;
    int maxValue;
  };
  // The rows build on each other and their order matters: "50" is refused, so the mode and range
  // stay at the 100 set by the row before, and the row without a mode keeps 255 in the same way.
  const Case cases[] = {
      {"100", {{"dimmer_range_mode", "100"}}, "100", 100},
      {"50 keeps the range", {{"dimmer_range_mode", "50"}}, "100", 100},
      {"255", {{"dimmer_range_mode", "255"}}, "255", 255},
      {"no mode", {{"other", "x"}}, "255", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each command, so the file found afterwards was written by this command, even
    // in the rows that change no setting.
    std::filesystem::remove(workDir.Join("data/config.json"));
    SendAdapter("cmd.config.set", "str_map", c.settings);
    json file = ConfigFile();
    ASSERT_TRUE(file.is_object()) << "not saved";
    EXPECT_EQ(file["dimmer_range_mode"], c.storedMode);
    EXPECT_EQ(file["configured_by"], "auto");
    // The range has to arrive in three places: the configuration, the state monitor and the
    // network service. If one of them lagged behind, levels would be reported and announced on
    // different scales.
    EXPECT_EQ(configs->DimmerMaxValue(), c.maxValue);
    EXPECT_EQ(monitor->DimmerMaxValue(), c.maxValue);
    EXPECT_EQ(router->NetService().DimmerMaxVal(), c.maxValue);
  }
}

TEST_F(ConfigCommandsTest, ConfigSetWithoutAMapDoesNothing) {
  // The whole text is compared, so even a save that rewrote the file with other contents would
  // show.
  const std::string before = ConfigFileText();
  // The text "100" would be a known mode inside a map. Here the value type is wrong, so it is not
  // applied.
  SendAdapter("cmd.config.set", "string", "100");
  EXPECT_EQ(ConfigFileText(), before);
  EXPECT_EQ(configs->DimmerRangeMode(), "255");
}

TEST_F(ConfigCommandsTest, GetReportLogsBothDimmerMaxima) {
  SendAdapter("cmd.config.set", "str_map", {{"dimmer_range_mode", "255"}});
  auto reply = Reply("cmd.config.get_report", "null", nullptr);
  // The command is answered in the log alone; no message goes back.
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(logs->Contains("Dimmer max value st = 255 , ns = 255"));
}

TEST_F(ConfigCommandsTest, LogSetLevelChangesAndStoresValidLevelsOnly) {
  struct Case {
    const char* name;
    const char* valueType;
    json val;
    // Whether the level is taken over and stored, or the "info" set up before each row remains.
    bool changes;
    spdlog::level::level_enum level;
    const char* logged;  // the confirmation, logged at info: invisible above info
  };
  // The stored text is the one that was sent, so "TRACE" stays in upper case while the log line
  // names the level as trace. "Warn" is applied as well, but by the time the confirmation is
  // logged at info the logger already lets through warnings and above, so no line is expected.
  const Case cases[] = {
      {"debug", "string", "debug", true, spdlog::level::debug, "Log level updated to = debug"},
      {"upper case", "string", "TRACE", true, spdlog::level::trace, "Log level updated to = trace"},
      {"warn stored as sent", "string", "Warn", true, spdlog::level::warn, nullptr},
      {"unknown name", "string", "verbose", false, spdlog::level::info, nullptr},
      {"not a text", "int", 3, false, spdlog::level::info, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger, the record and the file are all put back to info, so a refused level can be told
    // from one left by the row before.
    spdlog::default_logger()->set_level(spdlog::level::info);
    configs->SetLogLevel("info");
    ASSERT_TRUE(configs->SaveToFile());
    // Cleared after the setup and right before the command, so that the counts below cover the
    // command alone.
    logs->Clear();
    SendAdapter("cmd.log.set_level", c.valueType, c.val);
    EXPECT_EQ(spdlog::default_logger()->level(), c.level);
    if (c.changes) {
      EXPECT_EQ(configs->LogLevel(), c.val.get<std::string>());
      EXPECT_EQ(ConfigFile()["log_level"], c.val);
    } else {
      EXPECT_EQ(ConfigFile()["log_level"], "info");
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(logs->Count(c.logged), 1u);
    } else {
      EXPECT_FALSE(logs->Contains("Log level updated"));
    }
  }
  // The default logger is shared by the whole process, and the last rows leave it at info. At
  // trace, later tests can look for lines of any level.
  spdlog::default_logger()->set_level(spdlog::level::trace);
}

TEST_F(ConfigCommandsTest, ExtendedSetWithOnlyAHostClearsTheBridgeAndReportsTheEarlierState) {
  configs->Update([&](auto& r) { r.BridgeId = "B-OLD"; });
  configs->Update([&](auto& r) { r.Username = "someone"; });
  // Moves the range away from 255, so the check further down shows that a message without a range
  // keeps the present one and does not reset it.
  SendAdapter("cmd.config.set", "str_map", {{"dimmer_range_mode", "100"}});
  auto reply = Reply("cmd.config.extended_set", "object", {{"host", "192.168.1.40"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["type"], "evt.app.config_report");
  EXPECT_EQ((*reply)["val_t"], "object");
  EXPECT_EQ((*reply)["val"]["op_status"], "ok");
  // The answer still says NOT_CONFIGURED while the lifecycle checked next says CONFIGURED: the
  // reported state is the one from before the command took effect.
  EXPECT_EQ((*reply)["val"]["app_state"], (json{{"app", "STARTING"},
                                                {"connection", "DISCONNECTED"},
                                                {"config", "NOT_CONFIGURED"},
                                                {"auth", "NA"},
                                                {"last_error_text", ""},
                                                {"last_error_code", ""}}));
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
  // A member left out of the message is not kept. The bridge id is emptied, and the username goes
  // from "someone" to the fixed name expected in the next line.
  EXPECT_EQ(configs->BridgeId(), "");
  EXPECT_EQ(configs->Username(), "velmoranth");
  EXPECT_EQ(configs->Host(), "192.168.1.40");
  EXPECT_EQ(configs->DimmerRangeMode(), "100");
  json file = ConfigFile();
  EXPECT_EQ(file["host"], "192.168.1.40");
  EXPECT_EQ(file["username"], "velmoranth");
  EXPECT_EQ(file["bridge_id"], "");
}

TEST_F(ConfigCommandsTest, ExtendedSetTakesOnlyBridgeUserHostAndDimmerRange) {
  // Given a value of its own, so that the check below can tell a kept token from the one sent in
  // the message.
  configs->Update([&](auto& r) { r.Token = "kept-token"; });
  auto reply = Reply("cmd.config.extended_set", "object",
                     {{"bridge_id", "B2"},
                      {"username", "hub-user"},
                      {"host", "h2"},
                      {"dimmer_range_mode", "100"},
                      {"token", "injected"},
                      {"mqtt_server_uri", "tcp://elsewhere:1883"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(configs->BridgeId(), "B2");
  EXPECT_EQ(configs->Username(), "hub-user");
  EXPECT_EQ(configs->Host(), "h2");
  EXPECT_EQ(configs->DimmerMaxValue(), 100);
  EXPECT_EQ(monitor->DimmerMaxValue(), 100);
  // The token and the broker address were in the message too, and both are ignored without the
  // command being refused.
  EXPECT_EQ(configs->Token(), "kept-token");
  EXPECT_EQ(configs->Record().MqttServerURI, kBrokerUri);
}

TEST_F(ConfigCommandsTest, MalformedExtendedSetIsLoggedAndUnanswered) {
  struct Case {
    const char* name;
    const char* valueType;
    json val;
  };
  // The second row has the right value type but holds a list where a map is needed. In the third,
  // one member with text in place of a number is enough to refuse the whole message.
  const Case cases[] = {
      {"a text", "string", "host=h"},
      {"an array object", "object", json::array({1, 2})},
      {"a member of the wrong type", "object", {{"state_pooling_interval", "often"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->Clear();
    // Set back for each row, so that the last check proves the refused message did not mark the
    // router as configured.
    lifecycle->SetConfigState(model::ConfigStatus::kNotConfigured);
    EXPECT_FALSE(Reply("cmd.config.extended_set", c.valueType, c.val).has_value());
    EXPECT_TRUE(logs->Contains("Incorrect extended set message "));
    EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
  }
}

TEST_F(ConfigCommandsTest, ExtendedReportBlanksTheCredentials) {
  configs->Update([&](auto& r) { r.Token = "bridge-token-123"; });
  configs->Update([&](auto& r) { r.BridgeId = "B7"; });
  auto reply = Reply("cmd.config.get_extended_report", "null", nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["type"], "evt.config.extended_report");
  EXPECT_EQ((*reply)["val_t"], "object");
  const json& record = (*reply)["val"];
  // Credentials are emptied and not removed, so the keys remain in the report. The broker's
  // username is not blanked.
  EXPECT_EQ(record["token"], "");
  EXPECT_EQ(record["mqtt_server_password"], "");
  EXPECT_EQ(record["mqtt_server_username"], "hub-user");
  EXPECT_EQ(record["bridge_id"], "B7");
  EXPECT_EQ(record["mqtt_server_uri"], kBrokerUri);
  // The number of members in the whole record, blanked ones included. A field added to the record
  // changes this count and also travels in this report, unless it is blanked there.
  EXPECT_EQ(record.size(), 19u);
}

TEST_F(ConfigCommandsTest, FullReportHasExactlyTheThreeStates) {
  lifecycle->SetAppState(model::AppStatus::kRunning);
  lifecycle->SetConnectionState(model::ConnectionStatus::kConnecting);
  lifecycle->SetLastError(Error("bridge gone"));
  auto reply = Reply("cmd.state.get_full_report", "null", nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["type"], "evt.state.full_report");
  EXPECT_EQ((*reply)["serv"], "hue");
  EXPECT_EQ((*reply)["val_t"], "str_map");
  // Compared as a whole map, so an additional member such as the config or auth state would fail.
  // The error text is called last_err here, while the app_state of other replies has
  // last_error_text.
  EXPECT_EQ((*reply)["val"],
            (json{{"app", "RUNNING"}, {"connection", "CONNECTING"}, {"last_err", "bridge gone"}}));
}

TEST_F(ConfigCommandsTest, ManifestFollowsTheStates) {
  struct Case {
    const char* name;
    const char* connection;
    const char* request;
    const char* bridgeId;
    const char* discovered;
    const char* lastError;
    const char* storedErrors;
    bool connectHidden, disconnectHidden, syncHidden, blocksHidden, errorsHidden;
    // True for the request "manifest_state", where the router replaces app_state and config_state.
    // Otherwise the markers from the file must come through.
    bool statesFromRouter;
  };
  // Connect is hidden while connected, and disconnect and sync while not. The errors entry is
  // shown when the stored errors are not empty. A "manifest_state" request first puts the last
  // error there, so "link button" makes the entry visible in the second row, whereas "ignored" in
  // the third, sent without that request, leaves it hidden.
  const Case cases[] = {
      {"connected", "CONNECTED", "manifest_state", "B1", "", "", "", true, false, false, false,
       true, true},
      {"disconnected with an error", "DISCONNECTED", "manifest_state", "", "", "link button", "",
       false, true, true, true, false, true},
      {"discovered only, file states", "CONNECTED", "", "", ",A,B", "ignored", "", true, false,
       false, false, true, false},
      {"stored error without states", "DISCONNECTED", "plain", "", "", "", "old error", false, true,
       true, true, false, false},
  };
  // Written once for all rows. The later rows expect the file's own states again, so what the
  // router fills in for one reply must not carry over into the next.
  WriteManifest(testManifest());
  configs->Update([&](auto& r) { r.Token = "bridge-token-123"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared through string_view because == on two plain C strings would compare their
    // addresses.
    lifecycle->SetConnectionState(std::string_view(c.connection) == "CONNECTED"
                                      ? model::ConnectionStatus::kConnected
                                      : model::ConnectionStatus::kDisconnected);
    lifecycle->SetLastError(Error(c.lastError));
    configs->Update([&](auto& r) { r.BridgeId = c.bridgeId; });
    configs->Update([&](auto& r) { r.DiscoveredBridges = c.discovered; });
    // Overwrites what the row before left in the record, where a "manifest_state" request stores
    // the last error.
    configs->SetErrors(c.storedErrors);
    auto reply = Reply("cmd.app.get_manifest", "string", c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["type"], "evt.app.manifest_report");
    EXPECT_EQ((*reply)["val_t"], "object");
    const json& manifest = (*reply)["val"];
    EXPECT_EQ((*findById(manifest["ui_buttons"], "connect"))["hidden"], c.connectHidden);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "disconnect"))["hidden"], c.disconnectHidden);
    EXPECT_EQ((*findById(manifest["ui_buttons"], "sync"))["hidden"], c.syncHidden);
    EXPECT_EQ((*findById(manifest["ui_blocks"], "connect"))["hidden"], c.blocksHidden);
    EXPECT_EQ((*findById(manifest["ui_blocks"], "settings"))["hidden"], c.blocksHidden);
    EXPECT_EQ((*findById(manifest["configs"], "errors"))["hidden"], c.errorsHidden);
    if (c.statesFromRouter) {
      EXPECT_EQ(manifest["app_state"]["connection"], c.connection);
      EXPECT_EQ(manifest["app_state"]["last_error_text"], c.lastError);
      const json& record = manifest["config_state"];
      EXPECT_EQ(record["token"], "");
      EXPECT_EQ(record["mqtt_server_password"], "");
      EXPECT_EQ(record["bridge_id"], c.bridgeId);
      EXPECT_EQ(record["connection_state"], c.connection);
      EXPECT_EQ(record["errors"], c.lastError);
      // The request also writes the connection state into the router's own record, not just into
      // the reply.
      EXPECT_EQ(configs->ConnectionState(), c.connection);
    } else {
      EXPECT_EQ(manifest["app_state"]["app"], "FROM_FILE");
      EXPECT_EQ(manifest["config_state"], (json{{"from", "file"}}));
    }
    // Searches the whole reply as text, so a credential would be found under any key and not just
    // in the two blanked members.
    EXPECT_EQ(reply->dump().find("bridge-token-123"), std::string::npos);
    EXPECT_EQ(reply->dump().find(kBrokerPassword), std::string::npos);
  }
}

TEST_F(ConfigCommandsTest, ManifestWithoutTheAdjustedIdsIsSentAsItIs) {
  // Without buttons, blocks and an errors entry there is nothing to hide or show, and the router
  // has to cope with their absence.
  WriteManifest({{"configs", json::array()}});
  lifecycle->SetConnectionState(model::ConnectionStatus::kConnected);
  auto reply = Reply("cmd.app.get_manifest", "string", "manifest_state");
  ASSERT_TRUE(reply.has_value());
  // Reading an absent key of a non-const json yields null, so this holds when the router added no
  // buttons.
  EXPECT_TRUE((*reply)["val"]["ui_buttons"].is_null());
  // The states are filled in even though the file has no app_state to replace.
  EXPECT_EQ((*reply)["val"]["app_state"]["connection"], "CONNECTED");
}

TEST_F(ConfigCommandsTest, ManifestRequestsThatFailAreLoggedAndUnanswered) {
  struct Case {
    const char* name;
    const char* valueType;
    json val;
    const char* logged;
  };
  // The first row relies on this test writing no manifest. The request itself is valid there and
  // fails at loading, while the second is refused for its value type.
  const Case cases[] = {
      {"missing manifest file", "string", "manifest_state",
       "Failed to load manifest file .Error :"},
      {"not a text", "bool", true, "Incorrect request format "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->Clear();
    EXPECT_FALSE(Reply("cmd.app.get_manifest", c.valueType, c.val).has_value());
    EXPECT_TRUE(logs->Contains(c.logged));
  }
}

}  // namespace
}  // namespace tarvel::router::testing
