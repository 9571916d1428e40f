#include "src/bridge/bridge_finder.h"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "hue/bridge_config.h"

namespace tarvel::router {

BridgeFinder::BridgeFinder(hue::HueClient& client, const std::string& workDir,
                           hue::BridgeDiscovery::MdnsQuery mdns)
    : client(client), cloud(client), discovery(cloud, std::move(mdns)), remembered(workDir) {}

hue::Result<std::vector<hue::HueBridge>> BridgeFinder::Discover() {
  auto found = discovery.Discover();
  if (!found) return std::unexpected(found.error());
  for (const auto& warning : found->warnings) spdlog::warn("{}", warning);
  for (const auto& note : found->notes) spdlog::info("Bridge discovery: {}", note);
  return std::move(found->bridges);
}

void BridgeFinder::SetPinning(PinFn applyPin) { pin = std::move(applyPin); }

BridgeAnswer BridgeFinder::Check(const hue::HueBridge& bridge) {
  // Over HTTPS the pinned key is checked too: a changed certificate hears nothing at all.
  hue::HueBridge asked = bridge;
  if (asked.tlsKey.empty() && pin) pin(asked);
  auto config = client.GetBridgeConfig(asked);
  if (!config) return BridgeAnswer::kNoAnswer;
  if (hue::SameBridgeId(config->bridgeid, bridge.id)) return BridgeAnswer::kTheBridge;
  spdlog::warn("The bridge at {} is {}, not {}; not used", bridge.host,
               hue::LowerBridgeId(config->bridgeid), hue::LowerBridgeId(bridge.id));
  return BridgeAnswer::kAnotherBridge;
}

hue::Result<hue::HueBridge> BridgeFinder::Locate(const std::string& bridgeId, bool& unlisted) {
  unlisted = false;
  std::string silentAt;  // the remembered address, when nobody answered there
  if (auto known = remembered.Load(bridgeId)) {
    hue::HueBridge there{model::HostText(*known), "", bridgeId};
    if (known->scheme == "https") {
      // Reached over HTTPS as before: the address and the port the certificate is served on.
      there.host = known->host;
      there.httpsPort = known->port;
    }
    switch (Check(there)) {
      case BridgeAnswer::kTheBridge:
        return there;
      case BridgeAnswer::kNoAnswer:
        silentAt = there.host;
        break;
      case BridgeAnswer::kAnotherBridge:
        break;  // the address went to another bridge: look for ours
    }
  }
  auto found = findConfirmed(bridgeId, /*acceptSilent=*/true, &unlisted);
  if (!found) {
    if (silentAt.empty()) return std::unexpected(found.error());
    // Our bridge was there and is silent now (switched off, say): keep looking for it.
    unlisted = false;
    return hue::Fail(found.error().text + "; no answer at the remembered address " + silentAt);
  }
  return found;
}

hue::Result<hue::HueBridge> BridgeFinder::Relocate(const std::string& bridgeId) {
  return findConfirmed(bridgeId, /*acceptSilent=*/false, nullptr);
}

hue::Result<hue::HueBridge> BridgeFinder::findConfirmed(const std::string& bridgeId,
                                                        bool acceptSilent, bool* unlisted) {
  auto found = discovery.Find(bridgeId, unlisted);
  if (!found) return std::unexpected(found.error());
  // The id as configured: the slot and the stored configuration keep its form; how the
  // bridge is reached (its HTTPS port) stays as discovered.
  hue::HueBridge there = *found;
  there.user.clear();
  there.id = bridgeId;
  switch (Check(there)) {
    case BridgeAnswer::kTheBridge:
      return there;
    case BridgeAnswer::kAnotherBridge:
      return hue::Fail("bridge " + hue::LowerBridgeId(bridgeId) + " not found: " + there.host +
                       " holds another bridge");
    case BridgeAnswer::kNoAnswer:
      break;
  }
  if (!acceptSilent) {
    return hue::Fail("bridge " + hue::LowerBridgeId(bridgeId) + " does not answer at " +
                     there.host);
  }
  return there;
}

void BridgeFinder::Remember(const hue::HueBridge& bridge) {
  const std::string host = bridge.httpsPort != 0 ? "https://" + bridge.host + ":" +
                                                       std::to_string(bridge.httpsPort)
                                                 : bridge.host;
  auto record = model::RememberedBridgeFromHost(bridge.id, host, std::chrono::system_clock::now());
  if (!record) {
    spdlog::warn("Can't remember the bridge address {}: not a host", host);
    return;
  }
  if (auto saved = remembered.Save(*record); !saved) {
    spdlog::warn("Can't save the remembered bridge: {}", saved.error().text);
  }
}

}  // namespace tarvel::router
