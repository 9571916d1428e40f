/*
 * Finds Hue bridges through two sources, mDNS on the local network and the vendor's cloud
 * discovery, and turns both into bridge handles without a user. Discover runs the two side by side
 * and unites their answers, while Find looks for one id and asks the cloud only when mDNS did not
 * produce it. ConfirmBridge then checks that the address found really belongs to the expected
 * bridge.
 */
#include "hue/discovery/bridge_discovery.h"

#include "hue/bridge_config.h"
#include "hue/client.h"
#include "hue/discovery/discovery_union.h"

namespace hue {
namespace {

Result<std::vector<HueBridge>> asHandles(const Result<std::vector<MdnsBridge>>& found) {
  if (!found) return std::unexpected(found.error());
  std::vector<HueBridge> bridges;
  for (const auto& bridge : *found) bridges.push_back(HueBridge{HostOf(bridge), "", bridge.id});
  return bridges;
}

}  // namespace

MdnsQuery::Asked MdnsQuery::Ask(std::string_view wantedId) const {
  // With oneStep set, nothing is sent until Answers runs it. The result points into this
  // MdnsQuery, which must therefore outlive it.
  if (oneStep) return Asked(&oneStep, std::string(wantedId), std::nullopt);
  return Asked(nullptr, std::string(wantedId), StartMdnsQuery(options, wantedId));
}

Result<std::vector<MdnsBridge>> MdnsQuery::Asked::Answers() {
  if (!sent) return (*oneStep)(wantedId);
  // A query that could not be started is reported only here, so Discover still gets to ask the
  // cloud.
  if (!*sent) return std::unexpected(sent->error());
  return (*sent)->Collect();
}

BridgeDiscovery::BridgeDiscovery(CloudDiscovery& cloud, MdnsQuery mdns)
    : cloud(cloud), mdns(std::move(mdns)) {}

Result<BridgeDiscovery::Found> BridgeDiscovery::Discover() {
  // The mDNS query goes out first; its socket keeps the answers while the cloud request runs,
  // and the rest of its window is waited for after that.
  auto local = mdns.Ask("");
  Result<std::vector<HueBridge>> fromCloud = cloud.Discover();
  std::vector<std::string> notes;
  // An older answer stands in only while the cloud is in its backoff; any other failure goes on to
  // UniteDiscoveries as it is.
  if (!fromCloud && cloud.BackoffLeft().count() > 0) {
    if (auto last = cloud.LastGood()) {
      notes.push_back("using the cloud discovery answer from " +
                      std::to_string(last->age.count()) + " s ago");
      fromCloud = last->bridges;
    }
  }
  auto united = UniteDiscoveries(fromCloud, asHandles(local.Answers()));
  if (!united) return std::unexpected(united.error());
  return Found{std::move(united->bridges), std::move(united->failures), std::move(notes)};
}

Result<HueBridge> BridgeDiscovery::Find(std::string_view bridgeId, bool* unlisted) {
  if (unlisted != nullptr) *unlisted = false;
  // lastSeen holds what this call alone came across, also when the wanted bridge is not among it.
  // A match over mDNS returns before the cloud's bridges are added.
  lastSeen.clear();
  std::string why = "bridge " + LowerBridgeId(bridgeId) + " not found: ";
  auto local = mdns.Ask(bridgeId).Answers();
  if (auto handles = asHandles(local)) lastSeen = std::move(*handles);
  if (local) {
    for (const auto& bridge : *local) {
      if (SameBridgeId(bridge.id, bridgeId)) return HueBridge{HostOf(bridge), "", bridge.id};
    }
    why += "no mDNS answer";
  } else {
    why += local.error().text;
  }
  auto fromCloud = cloud.Discover();
  if (!fromCloud) return Fail(why + "; " + fromCloud.error().text);
  lastSeen.insert(lastSeen.end(), fromCloud->begin(), fromCloud->end());
  for (const auto& bridge : *fromCloud) {
    if (SameBridgeId(bridge.id, bridgeId)) return bridge;
  }
  // Set only when the cloud answered and did not list the id; a failed cloud request leaves it
  // false, since that proves nothing about the bridge.
  if (unlisted != nullptr) *unlisted = true;
  return Fail(why + "; not in the cloud discovery answer");
}

Status ConfirmBridge(HueClient& client, const HueBridge& bridge) {
  auto config = client.GetBridgeConfig(bridge);
  if (!config) return std::unexpected(config.error());
  // An address can pass to another bridge, so the id it reports itself decides.
  if (!SameBridgeId(config->bridgeid, bridge.id)) {
    return Fail("bridge at " + bridge.host + " is " + LowerBridgeId(config->bridgeid) + ", not " +
                LowerBridgeId(bridge.id));
  }
  return {};
}

}  // namespace hue
