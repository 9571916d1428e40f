// The answer of "discover bridges": the cloud's bridges and the ones mDNS found, as one list.
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "hue/records.h"

namespace hue {

struct DiscoveryUnion {
  std::vector<HueBridge> bridges;
  // One line per failed source, for the caller to log at warn, e.g.
  // "mDNS discovery failed: mDNS query: socket: Address family not supported by protocol".
  std::vector<std::string> failures;
};

// Cloud entries first in their order, then the mDNS entries whose id the cloud did not give;
// one entry per bridge id (ids compared ignoring case, reported in lower case; of two entries
// with one id the first is kept). Entries without an id are kept as they are. A failed source
// leaves the other's answer standing. When both failed the result is an error whose text
// names both reasons; when the cloud failed and mDNS found nothing, the cloud's error.
[[nodiscard]] Result<DiscoveryUnion> UniteDiscoveries(const Result<std::vector<HueBridge>>& cloud,
                                                      const Result<std::vector<HueBridge>>& mdns);

}  // namespace hue
