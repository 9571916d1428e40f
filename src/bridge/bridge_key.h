// The public key of the bridge's certificate, pinned when the bridge is paired (or, for a
// bridge paired before it was reached over HTTPS, at its first HTTPS connection), kept in
// data/bridge_key.json under the work directory. A key is public: the file holds no secret,
// but a changed file changes which bridge the service trusts, so it is written like the
// configuration (atomically, mode 0660). Called by the task that owns the bridge connection
// only; not safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::model {

class BridgeKeyFile {
 public:
  // The file is <workDir>/data/bridge_key.json.
  explicit BridgeKeyFile(const std::string& workDir);
  BridgeKeyFile(const BridgeKeyFile&) = delete;
  BridgeKeyFile& operator=(const BridgeKeyFile&) = delete;

  // The key pinned for `bridgeId` (compared ignoring case), or nothing when the file is
  // missing, unreadable, or pins another bridge (one log line then, not repeated).
  std::optional<std::string> Load(std::string_view bridgeId);

  // Pins `key` (64 hex digits) for `bridgeId`, replacing any earlier pin; creates data/.
  [[nodiscard]] tesk::Status Save(std::string_view bridgeId, std::string_view key);

  const std::string& Path() const { return path; }

 private:
  // Set at construction, read-only after.
  const std::string path;
  bool ignoredLogged = false;
};

}  // namespace tarvel::model
