/*
 * Moves the certificate key between the pin file, the bridge's live connection and the handle.
 * Handles without an HTTPS port pass through untouched, and an empty tlsKey means not pinned.
 */
#include "src/bridge/bridge_pinning.h"

#include <spdlog/spdlog.h>

namespace tarvel::router {

BridgePinning::BridgePinning(hue::HueClient& client, const std::string& workDir)
    : client(client), file(workDir) {}

void BridgePinning::ApplyPin(hue::HueBridge& handle) {
  if (handle.httpsPort == 0) return;
  // Overwrites any key in the handle: with no stored pin it becomes empty, and PinFirst will then
  // read one.
  handle.tlsKey = file.Load(handle.id).value_or("");
}

hue::Status BridgePinning::PinFirst(hue::HueBridge& handle) {
  if (handle.httpsPort == 0 || !handle.tlsKey.empty()) return {};
  auto key = client.ReadPeerKey(handle);
  if (!key) return std::unexpected(key.error());
  handle.tlsKey = *key;
  spdlog::info("Bridge certificate key pinned");
  Keep(handle);
  return {};
}

hue::Status BridgePinning::ReadForPairing(hue::HueBridge& handle) {
  if (handle.httpsPort == 0) return {};
  // Cleared first so that a failed read does not leave the old key in the handle.
  handle.tlsKey.clear();
  auto key = client.ReadPeerKey(handle);
  if (!key) return std::unexpected(key.error());
  handle.tlsKey = *key;
  return {};
}

void BridgePinning::Keep(const hue::HueBridge& handle) {
  if (handle.httpsPort == 0 || handle.tlsKey.empty()) return;
  if (auto saved = file.Save(handle.id, handle.tlsKey); !saved) {
    // The pin holds for this run; the next start pins again on its first connection.
    spdlog::warn("Can't save the bridge key: {}", saved.error().text);
  }
}

}  // namespace tarvel::router
