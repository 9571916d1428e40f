// Ordering barrier for tests on the real bus: publishes a marker through the transport under
// test and waits until the hub client has it, so everything the transport published before
// has arrived too (one session delivers in order). The test thread calls it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tesk/codec/message.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/mqtt_test_client.h"

namespace tarvel::testing {

inline ::testing::AssertionResult FlushThrough(tesk::MqttTransport& transport, MqttTestClient& hub,
                                               const std::string& markerTopic) {
  const size_t before = hub.ReceivedOn(markerTopic).size();
  if (!transport.PublishToTopic(markerTopic, tesk::NewStringMessage("test.flush", "test", ""))) {
    return ::testing::AssertionFailure() << "flush publication refused";
  }
  if (!hub.WaitForCount(markerTopic, before + 1)) {
    return ::testing::AssertionFailure() << "flush did not arrive";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarvel::testing
