// "Discover bridges" and "find my bridge", local first: the cloud's answer and mDNS's joined
// (UniteDiscoveries), the cloud's last good answer standing in while it backs off, and the
// check that an address really holds the wanted bridge. Called by the task that owns the
// bridge connection (the bridge session's, for the routing task's discover commands too),
// one call at a time; each call blocks for at most the longer of the mDNS wait and the cloud
// request's time-out, since both run at once (mDNS on a thread of its own, "mdns-query").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hue/discovery/cloud_discovery.h"
#include "hue/discovery/mdns_query.h"
#include "hue/records.h"

namespace hue {

class HueClient;

class BridgeDiscovery {
 public:
  // Asks mDNS; `wantedId` empty means "every bridge", else the query may end once that one
  // answered. QueryHueBridges with fixed options in the service, a fake in tests.
  using MdnsQuery = std::function<Result<std::vector<MdnsBridge>>(std::string_view wantedId)>;

  // `cloud` must outlive this object.
  BridgeDiscovery(CloudDiscovery& cloud, MdnsQuery mdns);
  BridgeDiscovery(const BridgeDiscovery&) = delete;
  BridgeDiscovery& operator=(const BridgeDiscovery&) = delete;

  struct Found {
    std::vector<HueBridge> bridges;  // ids in lower case; hosts as handles take them
    std::vector<std::string> warnings;  // for the log at warn: a source that failed
    std::vector<std::string> notes;     // for the log at info: the cloud answer's age
  };

  // Every bridge either source knows. Inside the cloud's back-off window the cloud's last
  // good answer stands in for it (noted with its age). Fails only when both sources fail.
  [[nodiscard]] Result<Found> Discover();

  // Where the bridge with `bridgeId` (compared ignoring case) is: mDNS first, then the cloud
  // unless it backs off. The handle has host and id (as given), no user. The error says why
  // it was not found, e.g. "bridge 001788fffe4a7b01 not found: mDNS: no answer; cloud
  // discovery rate-limited; next attempt in 412 s". `unlisted`, when given, is set to true
  // when the cloud was asked and answered without the bridge (so it is not just out of reach
  // of a source that failed).
  [[nodiscard]] Result<HueBridge> Find(std::string_view bridgeId, bool* unlisted = nullptr);

 private:
  CloudDiscovery& cloud;
  const MdnsQuery mdns;
};

// The bridge at `bridge.host` is the one with `bridge.id`: GET /api/config there names the
// same id (ignoring case). An answer naming another bridge fails with "bridge at <host> is
// <other id>, not <id>"; an unreachable bridge with the request's error.
[[nodiscard]] Status ConfirmBridge(HueClient& client, const HueBridge& bridge);

}  // namespace hue
