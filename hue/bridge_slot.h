// The one shared cell holding the current bridge handle. Read at each use by the routing
// task, the bridge task and the event stream's reader; replaced on the bridge task alone, by
// the bridge session (discovery, pairing, a moved bridge, forgetting). A handle is immutable
// once stored, so a reader never sees a half-written one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "hue/records.h"

namespace hue {

class BridgeSlot {
 public:
  BridgeSlot() : BridgeSlot(HueBridge{}) {}
  explicit BridgeSlot(HueBridge bridge)
      : current(std::make_shared<const HueBridge>(std::move(bridge))) {}
  BridgeSlot(const BridgeSlot&) = delete;
  BridgeSlot& operator=(const BridgeSlot&) = delete;

  // The current handle; never null. Stays valid (and unchanged) after a later Store.
  std::shared_ptr<const HueBridge> Load() const {
    std::scoped_lock lock(mu);
    return current;
  }

  // Replaces the handle with a complete new one.
  void Store(HueBridge bridge) {
    auto next = std::make_shared<const HueBridge>(std::move(bridge));
    std::scoped_lock lock(mu);
    current.swap(next);
  }

 private:
  // Serves the bridge task (the one writer) and the readers: the routing task and the event
  // stream's reader.
  mutable std::mutex mu;
  std::shared_ptr<const HueBridge> current;  // guarded by mu
};

}  // namespace hue
