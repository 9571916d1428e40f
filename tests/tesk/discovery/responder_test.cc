// The discovery responder's task ends when the responder goes, waiting for a request that
// never comes (the broker away: nothing connects).
#include "tesk/discovery/responder.h"

#include <gtest/gtest.h>

#include <memory>

#include "tesk/discovery/resource.h"
#include "tesk/mqtt/mqtt_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tesk::discovery {
namespace {

TEST(ServiceDiscoveryResponderTest, DestroyedWhileWaitingForARequestItsTaskEnds) {
  tarvel::testing::LogCapture log;  // the failed subscription's line goes here
  auto transport = NewMqttTransport("tcp://127.0.0.1:1", "unit-test", "", "", true, 1, 1);
  auto responder = NewServiceDiscoveryResponder(transport);
  responder->RegisterResource(ServiceResource());
  responder->Start();
  tarvel::testing::ReturnsWithin("~ServiceDiscoveryResponder", [&] { responder.reset(); });
}

}  // namespace
}  // namespace tesk::discovery
