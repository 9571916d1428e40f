/*
 * Merges two discovery results into one list keyed by lower-case bridge id, keeping a failed
 * source's reason beside what the other one found.
 */
#include "hue/discovery/discovery_union.h"

#include "hue/bridge_config.h"

namespace hue {

Result<DiscoveryUnion> UniteDiscoveries(const Result<std::vector<HueBridge>>& cloud,
                                        const Result<std::vector<HueBridge>>& mdns) {
  if (!cloud && !mdns) {
    return Fail("cloud discovery failed: " + cloud.error().text +
                "; mDNS discovery failed: " + mdns.error().text);
  }
  // Nothing found anywhere while the cloud failed: that failure is the answer, not "none".
  if (!cloud && mdns->empty()) return std::unexpected(cloud.error());
  DiscoveryUnion result;
  if (!cloud) result.failures.push_back("cloud discovery failed: " + cloud.error().text);
  if (!mdns) result.failures.push_back("mDNS discovery failed: " + mdns.error().text);
  // Each bridge is copied so that its id can be lowered before the comparison. An empty id matches
  // nothing, so two entries without one both stay.
  auto add = [&result](const std::vector<HueBridge>& bridges) {
    for (HueBridge bridge : bridges) {
      bridge.id = LowerBridgeId(bridge.id);
      bool seen = false;
      for (const auto& kept : result.bridges) {
        seen = seen || (!bridge.id.empty() && kept.id == bridge.id);
      }
      if (!seen) result.bridges.push_back(std::move(bridge));
    }
  };
  // The order decides conflicts: when both sources list an id, the cloud's host is the one
  // reported.
  if (cloud) add(*cloud);
  if (mdns) add(*mdns);
  return result;
}

}  // namespace hue
