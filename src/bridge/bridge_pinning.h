// BridgePinning: the bridge's certificate key, pinned at pairing and checked on every HTTPS
// connection. Bridges present a self-signed certificate (or one of the vendor's own root),
// which no CA the system knows can vouch for: the name must be the bridge id and the key the
// one pinned. The bridge task only (the session's jobs).
#pragma once

#include <string>

#include "hue/client.h"
#include "hue/records.h"
#include "src/bridge/bridge_key.h"

namespace tarvel::router {

// The last error shown to the hub when the bridge's certificate fails its check.
inline constexpr const char* kCertificateChanged = "bridge certificate changed; pair again";

class BridgePinning {
 public:
  // `client` must outlive this object. The pin is kept in <workDir>/data/bridge_key.json.
  BridgePinning(hue::HueClient& client, const std::string& workDir);

  // An HTTPS handle gets the key pinned for its bridge, if any.
  void ApplyPin(hue::HueBridge& handle);
  // An HTTPS handle without a pin (a bridge paired before it was reached over HTTPS) pins the
  // key its certificate shows now, name checked, and keeps it. Success at once for plain http
  // and for pinned handles.
  [[nodiscard]] hue::Status PinFirst(hue::HueBridge& handle);
  // Pairing: the key the bridge shows now (name checked) into the handle, whatever was pinned.
  [[nodiscard]] hue::Status ReadForPairing(hue::HueBridge& handle);
  // The paired handle's key replaces the pin.
  void Keep(const hue::HueBridge& handle);

 private:
  hue::HueClient& client;
  model::BridgeKeyFile file;
};

}  // namespace tarvel::router
