// The one shared cell holding the current bridge handle. Read at each use by the routing
// task, the bridge task and the event stream's reader; replaced on the bridge task alone, by
// the bridge session (discovery, pairing, a moved bridge, forgetting). The cell is an atomic
// pointer and a handle is immutable once stored, so a reader never sees a half-written one.
#pragma once

#include <atomic>
#include <memory>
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
  std::shared_ptr<const HueBridge> Load() const { return current.load(); }

  // Replaces the handle with a complete new one.
  void Store(HueBridge bridge) {
    current.store(std::make_shared<const HueBridge>(std::move(bridge)));
  }

 private:
  std::atomic<std::shared_ptr<const HueBridge>> current;
};

}  // namespace hue
