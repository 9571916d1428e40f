/*
 * Finds bridges by mDNS on the local network and through the cloud discovery. Discover runs both
 * at once and unites the results, while Find asks for one id by mDNS and turns to the cloud only
 * if that does not give it. ConfirmBridge asks an address which bridge answers there and compares
 * the ids.
 */
#include "hue/bridge_discovery.h"

#include <future>

#include "hue/bridge_config.h"
#include "hue/client.h"
#include "hue/discovery_union.h"

namespace hue {
namespace {

// An mDNS failure is passed on as an error, so that uniting can tell it from an empty list.
Result<std::vector<HueBridge>> asHandles(const Result<std::vector<MdnsBridge>>& found) {
  if (!found) return std::unexpected(found.error());
  std::vector<HueBridge> bridges;
  for (const auto& bridge : *found) bridges.push_back(HueBridge{HostOf(bridge), "", bridge.id});
  return bridges;
}

}  // namespace

BridgeDiscovery::BridgeDiscovery(CloudDiscovery& cloud, MdnsQuery mdns)
    : cloud_(cloud), mdns_(std::move(mdns)) {}

Result<BridgeDiscovery::Found> BridgeDiscovery::Discover() {
  // mDNS waits its whole window while the cloud request runs; neither waits for the other.
  auto local = std::async(std::launch::async, [this] { return mdns_(""); });
  Result<std::vector<HueBridge>> cloud = cloud_.Discover();
  std::vector<std::string> notes;
  // Only a failure during the back-off is covered by the last good answer, and a note tells its
  // age. With no such answer the failure stands.
  if (!cloud && cloud_.BackoffLeft().count() > 0) {
    if (auto last = cloud_.LastGood()) {
      notes.push_back("using the cloud discovery answer from " +
                      std::to_string(last->age.count()) + " s ago");
      cloud = last->bridges;
    }
  }
  // get() waits for the mDNS thread, which uses `this`, so the query has ended before Discover
  // returns.
  auto united = UniteDiscoveries(cloud, asHandles(local.get()));
  if (!united) return std::unexpected(united.error());
  return Found{std::move(united->bridges), std::move(united->failures), std::move(notes)};
}

// `unlisted` becomes true only when the cloud answered and its list lacks the id. A failed cloud
// request leaves it false, so the caller can tell "not listed" from "could not ask". `why` gathers
// the reason from both ways for the final text.
Result<HueBridge> BridgeDiscovery::Find(std::string_view bridgeId, bool* unlisted) {
  if (unlisted != nullptr) *unlisted = false;
  std::string why = "bridge " + LowerBridgeId(bridgeId) + " not found: ";
  auto local = mdns_(bridgeId);
  if (local) {
    for (const auto& bridge : *local) {
      if (SameBridgeId(bridge.id, bridgeId)) return HueBridge{HostOf(bridge), "", bridge.id};
    }
    why += "no mDNS answer";
  } else {
    why += local.error().text;
  }
  auto cloud = cloud_.Discover();
  if (!cloud) return Fail(why + "; " + cloud.error().text);
  for (const auto& bridge : *cloud) {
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
