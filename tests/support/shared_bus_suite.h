// A base for test suites that share one private mosquitto and one simulated bridge, started
// once for the suite (the test thread) and reset before each test. `Suite` is the deriving
// fixture, so every suite has a broker and a bridge of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/mosquitto.h"
#include "tests/support/sim_bridge.h"

namespace tarvel::testing {

template <class Suite>
class SharedBusSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = std::make_unique<MosquittoBroker>();
    ASSERT_TRUE(broker->Start());
    sim = std::make_unique<SimBridge>();
    ASSERT_TRUE(sim->ok());
  }
  static void TearDownTestSuite() {
    sim.reset();
    broker.reset();
  }

  void SetUp() override { ASSERT_TRUE(sim->Reset()); }

  static inline std::unique_ptr<MosquittoBroker> broker;
  static inline std::unique_ptr<SimBridge> sim;
};

}  // namespace tarvel::testing
