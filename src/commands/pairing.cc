// Bridge discovery and pairing: the two router operations behind the connection commands.
// Both run on the routing task and block it while the bridge session carries them out.
#include <spdlog/spdlog.h>

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/commands/from_tesk.h"

namespace tarvel::router {
namespace {

constexpr int kSyncAttempts = 3;

// "full" and "lights" both ask for every light and every sensor; anything else for none.
bool syncRequested(const std::string& syncMode) {
  return syncMode == "full" || syncMode == "lights";
}

}  // namespace

tesk::Result<tesk::StrMap> FromTeskRouter::discoverBridge() {
  auto bridges = session.Discover();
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

PairingOutcome FromTeskRouter::connectToBridge(const std::string& bridgeId,
                                               const std::string& deviceType,
                                               const std::string& host, const std::string& syncMode,
                                               bool connectButton) {
  BridgeSession::SyncFn sync;
  if (syncRequested(syncMode)) {
    sync = [this](const hue::HueBridge& paired) { return syncPairedBridge(paired); };
  }
  PairingOutcome outcome = session.Pair(bridgeId, deviceType, connectButton, std::move(sync));
  spdlog::debug("{}", host);
  return outcome;
}

PairingOutcome FromTeskRouter::syncPairedBridge(const hue::HueBridge& paired) {
  PairingOutcome outcome;
  for (int attempt = 1; attempt <= kSyncAttempts; ++attempt) {
    bool listed = false;
    auto lights = client.GetLights(paired);
    if (lights) netService.RefreshV2(paired);  // effects, contact sensors, smart scenes
    if (lights) {
      listed = true;
      for (const hue::HueLight& light : *lights) {
        // A light that can't be read is left out; the hub can ask again with a sync.
        (void)netService.SendInclusionReport("l" + std::to_string(light.id));
      }
    } else {
      outcome = {PairingOutcome::Status::kFailed, lights.error().text};
    }
    auto sensors = client.GetSensors(paired);
    if (sensors) {
      listed = true;
      for (const hue::HueSensor& sensor : *sensors) {
        (void)netService.SendInclusionReport("s" + std::to_string(sensor.id));
      }
    } else {
      outcome = {PairingOutcome::Status::kFailed, sensors.error().text};
    }
    if (lights || sensors) (void)netService.SendContactReports(paired);  // always succeeds
    // Rooms and zones after the lights and sensors; their colour temperature needs the lights.
    if (lights) (void)netService.SendRoomAndZoneReports(paired, *lights);
    if (listed) {
      spdlog::info(" --- Hue bridge connected successfully -----");
      return {PairingOutcome::Status::kSynchronised, ""};
    }
    spdlog::info(" --- connection attempt failed . err :{}", outcome.errorText);
    if (!pause(timings.syncRetryPauseUnit * attempt)) break;  // the router is going away
  }
  return outcome;
}

}  // namespace tarvel::router
