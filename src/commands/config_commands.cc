// Configuration and manifest commands of the hub's settings page: the manifest, the stored
// configuration, the dimmer range, the log level and the state report. Routing task only.
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/app/files.h"
#include "src/app/manifest.h"
#include "src/commands/from_tesk.h"
#include "src/logging/log.h"

namespace tarvel::router {
namespace {

constexpr const char* kAdapterService = "hue";

// The value of "evt.app.config_report".
struct ConfigReport {
  std::string OpStatus;       // "op_status"
  model::AppStates AppState;  // "app_state"
};

void to_json(nlohmann::ordered_json& j, const ConfigReport& report) {
  j = nlohmann::ordered_json::object();
  j["op_status"] = report.OpStatus;
  j["app_state"] = report.AppState;
}

// A failed save is not reported to the hub; the values in memory stay changed and the next
// save stores them.
void saveConfigs(model::Configs& configs) {
  if (auto saved = configs.SaveToFile(); !saved) {
    spdlog::warn("Can't save config file: {}", saved.error().text);
  }
}

// Decodes the members of an extended set request into a fresh record, so members missing
// from the request read as empty texts. The error never quotes the request: it may carry
// credentials.
tesk::Status decodeExtendedSet(const tesk::TeskMessage& req, model::ConfigRecord& record) {
  if (req.ValueType != "object") return tesk::Fail("val_t is " + req.ValueType);
  nlohmann::json parsed = nlohmann::json::parse(req.ValueObj, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return tesk::Fail("val is not valid JSON");
  return model::ApplyConfigJson(parsed, record);  // names only the members of the wrong type
}

}  // namespace

void FromTeskRouter::handleGetManifest(const tesk::TeskMessage& req) {
  auto requested = req.GetStringValue();
  if (!requested) {
    spdlog::error("Incorrect request format {}", requested.error().text);
    return;
  }
  model::Manifest manifest;
  const std::string path = utils::JoinPath({configs.GetDefaultDir(), "app-manifest.json"});
  if (auto loaded = manifest.LoadFromFile(path); !loaded) {
    spdlog::error("Failed to load manifest file .Error :{}", loaded.error().text);
    return;
  }

  const model::State connection = appLifecycle.ConnectionState();
  const bool connected = appLifecycle.Connection() == model::ConnectionStatus::kConnected;
  if (*requested == "manifest_state") {
    manifest.AppState = appLifecycle.GetAllStates();
    configs.SetConnectionState(connection);
    configs.SetErrors(appLifecycle.LastError());
    // The reply form of the record: the token and the broker password go out empty.
    manifest.ConfigState = configs.Record();
  }
  if (auto* errors = manifest.GetAppConfig("errors")) errors->Hidden = configs.Errors().empty();
  auto* connectButton = manifest.GetButton("connect");
  auto* disconnectButton = manifest.GetButton("disconnect");
  if (connectButton != nullptr && disconnectButton != nullptr) {
    connectButton->Hidden = connected;
    disconnectButton->Hidden = !connected;
  }
  if (auto* sync = manifest.GetButton("sync")) sync->Hidden = !connected;
  auto* connectBlock = manifest.GetUIBlock("connect");
  auto* settingsBlock = manifest.GetUIBlock("settings");
  if (connectBlock != nullptr && settingsBlock != nullptr) {
    const bool known = !configs.BridgeId().empty() || !configs.DiscoveredBridges().empty();
    connectBlock->Hidden = !known;
    settingsBlock->Hidden = !known;
  }

  reply(req, tesk::NewMessage("evt.app.manifest_report", kAdapterService, "object",
                              tesk::ObjectOf(manifest), std::nullopt, std::nullopt, &req));
}

void FromTeskRouter::handleConfigExtendedSet(const tesk::TeskMessage& req) {
  model::ConfigRecord requested;
  if (auto decoded = decodeExtendedSet(req, requested); !decoded) {
    spdlog::error("Incorrect extended set message {}", decoded.error().text);
    return;
  }
  (void)configs.ApplyDimmerRangeMode(requested.DimmerRangeMode);  // the reports read it there
  configs.Update([&](model::ConfigRecord& record) {
    record.BridgeId = requested.BridgeId;
    record.Username = requested.Username.empty() ? kDefaultDeviceType : requested.Username;
    record.Host = requested.Host;
  });
  saveConfigs(configs);

  // The report shows the configuration state from before this command.
  ConfigReport report{"ok", appLifecycle.GetAllStates()};
  session.MarkConfigured();
  reply(req, tesk::NewMessage("evt.app.config_report", kAdapterService, "object",
                              tesk::ObjectOf(report), std::nullopt, std::nullopt, &req));
}

void FromTeskRouter::handleConfigGetExtendedReport(const tesk::TeskMessage& req) {
  // The reply form of the record: the token and the broker password go out empty.
  reply(req, tesk::NewMessage("evt.config.extended_report", kAdapterService, "object",
                              tesk::ObjectOf(configs.Record()), std::nullopt, std::nullopt, &req));
}

void FromTeskRouter::handleConfigSet(const tesk::TeskMessage& req) {
  auto settings = req.GetStrMapValue();
  if (!settings) return;
  auto mode = settings->find("dimmer_range_mode");
  (void)configs.ApplyDimmerRangeMode(mode == settings->end() ? std::string_view() : mode->second);
  saveConfigs(configs);  // also when nothing changed
}

void FromTeskRouter::handleConfigGetReport() {
  // Both read the one maximum the configuration keeps.
  spdlog::info("Dimmer max value st = {} , ns = {}", stateMonitor.DimmerMaxValue(),
               netService.DimmerMaxVal());
}

void FromTeskRouter::handleLogSetLevel(const tesk::TeskMessage& req) {
  auto name = req.GetStringValue();
  if (!name) return;
  auto canonical = utils::CanonicalLevelName(*name);
  if (!canonical) return;           // not a level name: nothing changes, nothing is logged
  (void)utils::SetLogLevel(*name);  // cannot fail: the name was just checked
  configs.SetLogLevel(*name);
  saveConfigs(configs);
  spdlog::info("Log level updated to = {}", *canonical);
}

void FromTeskRouter::handleStateGetFullReport(const tesk::TeskMessage& req) {
  const model::AppStates states = appLifecycle.GetAllStates();
  tesk::StrMap report{
      {"app", states.App},
      {"connection", states.Connection},
      {"last_err", states.LastErrorText},
  };
  reply(req, tesk::NewStrMapMessage("evt.state.full_report", kAdapterService, std::move(report),
                                    std::nullopt, std::nullopt, &req));
}

}  // namespace tarvel::router
