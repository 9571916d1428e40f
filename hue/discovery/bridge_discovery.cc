#include "hue/discovery/bridge_discovery.h"

#include <future>

#include "common/thread_name.h"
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

BridgeDiscovery::BridgeDiscovery(CloudDiscovery& cloud, MdnsQuery mdns)
    : cloud(cloud), mdns(std::move(mdns)) {}

Result<BridgeDiscovery::Found> BridgeDiscovery::Discover() {
  // mDNS waits its whole window while the cloud request runs; neither waits for the other.
  auto local = std::async(std::launch::async, [this] {
    tarvel::NameThisThread("mdns-query");
    return mdns("");
  });
  Result<std::vector<HueBridge>> fromCloud = cloud.Discover();
  std::vector<std::string> notes;
  if (!fromCloud && cloud.BackoffLeft().count() > 0) {
    if (auto last = cloud.LastGood()) {
      notes.push_back("using the cloud discovery answer from " +
                      std::to_string(last->age.count()) + " s ago");
      fromCloud = last->bridges;
    }
  }
  auto united = UniteDiscoveries(fromCloud, asHandles(local.get()));
  if (!united) return std::unexpected(united.error());
  return Found{std::move(united->bridges), std::move(united->failures), std::move(notes)};
}

Result<HueBridge> BridgeDiscovery::Find(std::string_view bridgeId, bool* unlisted) {
  if (unlisted != nullptr) *unlisted = false;
  std::string why = "bridge " + LowerBridgeId(bridgeId) + " not found: ";
  auto local = mdns(bridgeId);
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
  for (const auto& bridge : *fromCloud) {
    if (SameBridgeId(bridge.id, bridgeId)) return bridge;
  }
  if (unlisted != nullptr) *unlisted = true;
  return Fail(why + "; not in the cloud discovery answer");
}

Status ConfirmBridge(HueClient& client, const HueBridge& bridge) {
  auto config = client.GetBridgeConfig(bridge);
  if (!config) return std::unexpected(config.error());
  if (!SameBridgeId(config->bridgeid, bridge.id)) {
    return Fail("bridge at " + bridge.host + " is " + LowerBridgeId(config->bridgeid) + ", not " +
                LowerBridgeId(bridge.id));
  }
  return {};
}

}  // namespace hue
