// The bridge the service last reached, kept in data/bridge.json under the work directory so
// that a restart or a reconnect asks that address first, without the cloud. Holds no
// credential: the token stays in data/config.json. Called by the one task that owns the
// bridge connection; not safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::model {

struct RememberedBridge {
  std::string bridgeId;         // "bridge_id", lower case
  std::string scheme = "http";  // "scheme": "http" or "https"
  std::string host;             // "host": an IPv4 address or a host name, no port
  int port = 80;                // "port"
  std::string lastSeen;         // "last_seen": UTC to the second, 2024-05-01T13:45:12Z
  bool operator==(const RememberedBridge&) const = default;
};

// Reads a bridge handle's host text ("192.168.1.20", "127.0.0.2:8080",
// "https://10.0.0.5") into scheme, host and port (80 for http, 443 for https when none is
// given). Nothing when the text holds a path, user information or a bad port.
std::optional<RememberedBridge> RememberedBridgeFromHost(
    std::string_view bridgeId, std::string_view hostText,
    std::chrono::system_clock::time_point seen);

// The host text of a bridge handle: the bare host for http on port 80, "host:port" for
// another http port, "https://host" or "https://host:port" for https.
std::string HostText(const RememberedBridge& bridge);

// The file form: one compact JSON object, members in the order of the record.
std::string RememberedBridgeText(const RememberedBridge& bridge);

class RememberedBridgeFile {
 public:
  // The file is <workDir>/data/bridge.json.
  explicit RememberedBridgeFile(const std::string& workDir);
  RememberedBridgeFile(const RememberedBridgeFile&) = delete;
  RememberedBridgeFile& operator=(const RememberedBridgeFile&) = delete;

  // The remembered bridge when the file holds a valid one with `bridgeId` (compared
  // ignoring case). A missing, empty, unreadable, invalid or foreign file gives nothing and
  // one log line (info when missing, else warn), not repeated until a Save succeeds.
  std::optional<RememberedBridge> Load(std::string_view bridgeId);

  // Replaces the file atomically (mode 0660), creating data/ if needed.
  [[nodiscard]] tesk::Status Save(const RememberedBridge& bridge);

  const std::string& Path() const { return path; }

 private:
  void ignore(bool missing, const std::string& why);

  // Set at construction, read-only after.
  const std::string path;
  bool ignoredLogged = false;
};

}  // namespace tarvel::model
