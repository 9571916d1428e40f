// Bridge connection commands of the hub's settings page: find a bridge, pair with it and
// forget it again. Routing task only.
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "src/commands/from_tesk.h"

namespace tarvel::router {
namespace {

constexpr const char* kAdapterService = "hue";
constexpr const char* kAlreadyConnectedLine = "Already connected. Connection request skipped";

// The value of "evt.app.config_action_report".
struct ButtonActionResponse {
  std::string Operation;        // "op"
  std::string OperationStatus;  // "op_status"
  std::string Next;             // "next"
  std::string ErrorCode;        // "error_code"
  std::string ErrorText;        // "error_text"
};

void to_json(nlohmann::ordered_json& j, const ButtonActionResponse& response) {
  j = nlohmann::ordered_json::object();
  j["op"] = response.Operation;
  j["op_status"] = response.OperationStatus;
  j["next"] = response.Next;
  j["error_code"] = response.ErrorCode;
  j["error_text"] = response.ErrorText;
}

tesk::TeskMessage actionReport(const ButtonActionResponse& response, const tesk::TeskMessage& req) {
  return tesk::NewMessage("evt.app.config_action_report", kAdapterService, "object",
                          tesk::ObjectOf(response), std::nullopt, std::nullopt, &req);
}

std::string valueOr(const tesk::StrMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

bool FromTeskRouter::isAlreadyConnected() { return session.AnswersAsConnected(); }

void FromTeskRouter::handleGetConnectParams(const tesk::TeskMessage& req) {
  tesk::Value params;  // null when the discovery failed
  if (auto found = discoverBridge()) params = std::move(*found);
  reply(req, tesk::NewMessage("evt.system.connect_params_report", kAdapterService, "str_map",
                              std::move(params), std::nullopt, std::nullopt, &req));
}

void FromTeskRouter::handleSystemConnect(const tesk::TeskMessage& req) {
  if (isAlreadyConnected()) {
    reply(req, tesk::NewStrMapMessage("evt.system.connect_report", kAdapterService,
                                      {{"status", "ok"}, {"error", "already connected"}},
                                      std::nullopt, std::nullopt, &req));
    spdlog::warn(kAlreadyConnectedLine);
    return;
  }
  tesk::StrMap login;
  if (auto value = req.GetStrMapValue()) {
    login = std::move(*value);
  } else {
    // A malformed request still makes the attempt, with empty values.
    spdlog::error("Incorrect login message {}", value.error().text);
  }
  const std::string host = valueOr(login, "host");
  std::string username = valueOr(login, "username");
  const std::string syncMode = valueOr(login, "sync_mode");
  (void)configs.ApplyDimmerRangeMode(valueOr(login, "dimmer_range_mode"));  // not saved here
  if (username.empty()) username = kDefaultDeviceType;
  std::string bridgeId;
  if (auto it = login.find("bridge_id"); it != login.end()) {
    bridgeId = it->second;
  } else {
    spdlog::error("Incorrect bridge id");
  }

  const PairingOutcome outcome = connectToBridge(bridgeId, username, host, syncMode);
  reply(req, tesk::NewStrMapMessage(
                 "evt.system.connect_report", kAdapterService,
                 {{"status", std::string(outcome.StatusText())}, {"error", outcome.errorText}},
                 std::nullopt, std::nullopt, &req));
}

void FromTeskRouter::handleBridgeDiscover(const tesk::TeskMessage& req) {
  // Both the discover and the connect button's reports carry the connect operation.
  ButtonActionResponse response{"cmd.bridge.connect", "", "reload", "", ""};
  if (auto params = discoverBridge()) {
    configs.Update([&](model::ConfigRecord& record) {
      record.DiscoveredBridges = valueOr(*params, "discovered");
      record.Host = valueOr(*params, "host");
      record.BridgeId = valueOr(*params, "bridge_id");
    });
    response.OperationStatus = "ok";
  } else {
    response.OperationStatus = "error";
    response.ErrorText = params.error().text;
  }
  reply(req, actionReport(response, req));
}

void FromTeskRouter::handleBridgeConnect(const tesk::TeskMessage& req) {
  session.ClearLastError();
  if (isAlreadyConnected()) {
    reply(req, actionReport(
                   {"cmd.bridge.connect", "ok", "reload", "E1", "Bridge already connected"}, req));
    spdlog::warn(kAlreadyConnectedLine);
    return;
  }
  const model::ConfigRecord stored = configs.Record();
  // On success the session makes the states "CONNECTED", "CONFIGURED" and "RUNNING"; on a
  // failure it keeps the error as the last one.
  const PairingOutcome outcome = connectToBridge(stored.BridgeId, kDefaultDeviceType, stored.Host,
                                                 "full", /*connectButton=*/true);
  reply(req, actionReport({"cmd.bridge.connect", std::string(outcome.StatusText()), "reload", "",
                           outcome.errorText},
                          req));
}

void FromTeskRouter::handleBridgeDisconnect(const tesk::TeskMessage& req) {
  // Stops the poller, empties the slot and sets the connection state "DISCONNECTED".
  session.Forget();
  if (auto restored = configs.LoadDefaults(); !restored) {
    // The bridge is forgotten all the same; the reply stays "ok".
    spdlog::warn("Can't restore default config: {}", restored.error().text);
  }
  // Forget the pairing in memory too, so that a later save can't write the token back and
  // the service no longer counts as configured.
  configs.Update([](model::ConfigRecord& record) {
    record.Token.clear();
    record.BridgeId.clear();
  });
  session.MarkNotConfigured();
  reply(req, actionReport({"cmd.bridge.disconnect", "ok", "reload", "", ""}, req));
}

}  // namespace tarvel::router
