// BridgeFinder: where the configured bridge is, local first. The remembered address
// (data/bridge.json) is asked GET /api/config first; only when it does not hold the bridge
// are mDNS and the cloud asked. Holds the one cloud discovery of the process, so that its
// back-off lasts between calls. Called on the bridge task only (jobs of the session, or
// callers the session runs there); not safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hue/client.h"
#include "hue/discovery/bridge_discovery.h"
#include "hue/discovery/cloud_discovery.h"
#include "hue/records.h"
#include "src/bridge/remembered_bridge.h"

namespace tarvel::router {

// Who answers GET /api/config at an address.
enum class BridgeAnswer { kTheBridge, kAnotherBridge, kNoAnswer };

class BridgeFinder {
 public:
  // `client` must outlive the finder. The remembered bridge lives under `workDir`; `mdns`
  // asks the local network (QueryHueBridges in the service, a fake or a unicast query in
  // tests).
  BridgeFinder(hue::HueClient& client, const std::string& workDir,
               hue::BridgeDiscovery::MdnsQuery mdns);
  BridgeFinder(const BridgeFinder&) = delete;
  BridgeFinder& operator=(const BridgeFinder&) = delete;

  // Every bridge the cloud and mDNS know (ids in lower case). A failed source is logged at
  // warn, the age of a cloud answer used during the back-off at info; fails only when both
  // sources fail.
  [[nodiscard]] hue::Result<std::vector<hue::HueBridge>> Discover();

  // The bridge `bridgeId` (any case): the remembered address when it names that id, else
  // where mDNS or the cloud place it; host and the id as configured, no user. An address
  // that names another id is never used. A bridge discovered but silent at its address is
  // still returned: the caller tests it again. Fails when neither the remembered address nor
  // any discovery has it; `unlisted` then tells whether the cloud answered without it while
  // no remembered address of it was silent (a bridge that is gone, not one switched off).
  [[nodiscard]] hue::Result<hue::HueBridge> Locate(const std::string& bridgeId, bool& unlisted);

  // Looks for `bridgeId` again (mDNS, then the cloud unless it backs off), skipping the
  // remembered address: the bridge failed there. Only an address that confirms the id counts.
  [[nodiscard]] hue::Result<hue::HueBridge> Relocate(const std::string& bridgeId);

  // A bridge the last search for a bridge (Locate, Relocate) heard of whose public
  // configuration says it replaced `bridgeId` ("replacesbridgeid", ids compared ignoring
  // case): its handle as discovered (id in lower case, no user), or nothing. Nothing but
  // GET /api/config is sent to it, and no discovery source is asked again.
  [[nodiscard]] std::optional<hue::HueBridge> FindReplacement(const std::string& bridgeId);

  // Gives an HTTPS handle without a key the key pinned for its bridge; Check uses it.
  using PinFn = std::function<void(hue::HueBridge&)>;
  void SetPinning(PinFn applyPin);

  // Who answers at `bridge.host`: the bridge with `bridge.id`, another bridge, or nobody.
  BridgeAnswer Check(const hue::HueBridge& bridge);

  // The bridge answered at its address (over HTTPS when it has an HTTPS port):
  // data/bridge.json says so from now on.
  void Remember(const hue::HueBridge& bridge);

 private:
  hue::Result<hue::HueBridge> findConfirmed(const std::string& bridgeId, bool acceptSilent,
                                            bool* unlisted);

  // Set at construction, read-only after.
  hue::HueClient& client;
  // Bridge task only.
  hue::CloudDiscovery cloud;
  hue::BridgeDiscovery discovery;
  model::RememberedBridgeFile remembered;
  PinFn pin;  // set once, before the bridge task uses the finder
};

}  // namespace tarvel::router
