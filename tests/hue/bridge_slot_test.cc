#include "hue/bridge_slot.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hue {
namespace {

TEST(BridgeSlotTest, StartsEmptyAndHandsOutTheStoredHandle) {
  BridgeSlot slot;
  EXPECT_EQ(*slot.Load(), HueBridge{});
  auto before = slot.Load();
  slot.Store({"10.0.0.2", "user", "id1"});
  EXPECT_EQ(*slot.Load(), (HueBridge{"10.0.0.2", "user", "id1"}));
  EXPECT_EQ(*before, HueBridge{});  // a handle already read does not change under its reader
}

// Readers on other threads must only ever see complete handles: host, user and id of one
// Store, never a mix of two.
TEST(BridgeSlotTest, ConcurrentReadersSeeOnlyCompleteHandles) {
  BridgeSlot slot({"host-0", "user-0", "id-0"});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto bridge = slot.Load();
        const std::string n = bridge->host.substr(5);
        if (bridge->user != "user-" + n || bridge->id != "id-" + n) ++torn;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) {
    const std::string n = std::to_string(i);
    slot.Store({"host-" + n, "user-" + n, "id-" + n});
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(slot.Load()->id, "id-20000");
}

}  // namespace
}  // namespace hue
