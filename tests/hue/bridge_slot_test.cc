#include "hue/bridge_slot.h"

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

}  // namespace
}  // namespace hue
