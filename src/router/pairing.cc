// Bridge discovery and pairing: the two router operations behind the connection commands.
// Both run on the routing task and block it for their whole duration.
#include <algorithm>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/router/from_tesk.h"

namespace tarvel::router {
namespace {

constexpr const char* kNotDiscovered = "hue bridge can't be discovered";
constexpr const char* kStatusOk = "ok";
constexpr const char* kStatusError = "error";
constexpr int kSyncAttempts = 3;

// "full" and "lights" both ask for every light and every sensor; anything else for none.
bool syncRequested(const std::string& syncMode) {
  return syncMode == "full" || syncMode == "lights";
}

}  // namespace

tesk::Result<tesk::StrMap> FromTeskRouter::discoverBridge() {
  auto bridges = client.DiscoverBridges();
  if (!bridges) return tesk::Fail(bridges.error().text);

  std::string host;
  std::string discovered;
  std::string bridgeId;
  if (bridges->size() == 1) {
    host = bridges->front().host;
    discovered = bridges->front().id;
    bridgeId = bridges->front().id;
  } else {
    // Several bridges: every id and host with a leading comma, so ",A,B"; the hub picks.
    for (const hue::HueBridge& found : *bridges) {
      discovered += "," + found.id;
      host += "," + found.host;
    }
  }

  return tesk::StrMap{
      {"username", kDefaultDeviceType},
      {"sync_mode", "lights"},
      {"instructions", "press hue link button first"},
      {"host", host},
      {"bridge_id", bridgeId},
      {"discovered", discovered},
      {"dimmer_range_mode", configs.DimmerRangeMode()},
  };
}

std::pair<std::string, std::string> FromTeskRouter::connectToBridge(const std::string& bridgeId,
                                                                    const std::string& deviceType,
                                                                    const std::string& host,
                                                                    const std::string& syncMode) {
  std::string status;
  std::string errorText;

  // Steps that end the attempt early return from this lambda; the states are set below.
  [&] {
    auto bridges = client.DiscoverBridges();
    if (!bridges) {
      status = kStatusError;
      errorText = kNotDiscovered;  // the discovery's own text is not passed on
      return;
    }
    auto chosen = std::find_if(bridges->begin(), bridges->end(),
                               [&](const hue::HueBridge& b) { return b.id == bridgeId; });
    if (chosen == bridges->end()) {
      status = kStatusError;
      errorText = kNotDiscovered;
      return;
    }
    hue::HueBridge paired{chosen->host, /*user=*/"", chosen->id};
    bridge.Store(paired);

    auto user = client.RegisterUser(paired, deviceType);
    if (!user) {
      spdlog::error("Can't create user bridge {}", user.error().text);
      status = kStatusError;
      errorText = user.error().text;
      return;
    }
    // The new user name is a credential: it goes to the bridge slot and the stored
    // configuration, never into a log line.
    spdlog::info("User added");
    paired.user = *user;
    bridge.Store(paired);
    configs.Update([&](model::ConfigRecord& record) {
      record.Token = *user;
      record.BridgeId = bridgeId;
    });
    appLifecycle.PublishEvent(model::kEventConfigured);
    if (auto saved = configs.SaveToFile(); !saved) {
      // The pairing stands in memory; the next save stores it.
      spdlog::warn("Can't save config file: {}", saved.error().text);
    }
    spdlog::debug("{}", host);

    if (!syncRequested(syncMode)) return;
    for (int attempt = 1; attempt <= kSyncAttempts; ++attempt) {
      bool listed = false;
      // Read the slot at each use: the main loop may have stored its own handle meanwhile.
      auto lights = client.GetLights(*bridge.Load());
      if (lights) {
        listed = true;
        for (const hue::HueLight& light : *lights) {
          // A light that can't be read is left out; the hub can ask again with a sync.
          (void)netService.SendInclusionReport("l" + std::to_string(light.id));
        }
      } else {
        status = kStatusError;
        errorText = lights.error().text;
      }
      auto sensors = client.GetSensors(*bridge.Load());
      if (sensors) {
        listed = true;
        for (const hue::HueSensor& sensor : *sensors) {
          (void)netService.SendInclusionReport("s" + std::to_string(sensor.id));
        }
      } else {
        status = kStatusError;
        errorText = sensors.error().text;
      }
      if (listed) {
        spdlog::info(" --- Hue bridge connected successfully -----");
        status = kStatusOk;
        errorText.clear();
        return;
      }
      spdlog::info(" --- connection attempt failed . err :{}", errorText);
      if (!pause(timings.syncRetryPauseUnit * attempt)) return;  // the router is going away
    }
  }();

  if (status == kStatusOk) {
    appLifecycle.SetConnectionState(model::kConnConnected);
  } else {
    appLifecycle.SetConnectionState(model::kConnDisconnected);
    appLifecycle.SetLastError(errorText);
  }
  return {status, errorText};
}

}  // namespace tarvel::router
