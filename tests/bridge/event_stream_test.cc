// The event stream's two tasks end when told to, wherever they are: reading an open stream,
// pausing before a reopen, or waiting for the next check of the watch. Every pause is an hour,
// so a stop path that waits one out never returns within the deadline.
#include "src/bridge/event_stream.h"

#include <gtest/gtest.h>

#include <chrono>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/bridge/state_monitor.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
using router::EventStream;
using router::EventStreamTimings;

class EventStreamStopTest : public ::testing::Test {
 protected:
  EventStreamStopTest() {
    transport.SetStreamsAnswered(true);
    slot.Store(hue::HueBridge{"127.0.0.1", "streamuser", "001788fffe4a7b01", 8443, "key"});
  }

  static EventStreamTimings hourLong() {
    EventStreamTimings timings;
    timings.reopenFirst = 1h;
    timings.reopenMax = 1h;
    timings.missCheck = 1h;
    return timings;
  }

  LogCapture log;
  FakeHttpTransport transport;
  hue::BridgeSlot slot;
  hue::HueClient client{hue::HueClientOptions{}, transport};
  router::StateMonitor monitor{nullptr, slot, client, "1"};
  EventStream stream{slot, client, monitor, hourLong()};
};

TEST_F(EventStreamStopTest, StopEndsBothTasksWhereverTheyWait) {
  struct Case {
    const char* name;
    bool failing;  // the bridge is away: the reader pauses before the next opening
  };
  for (const Case c : {Case{"reading an open stream", false},
                       Case{"pausing before a reopen", true}}) {
    SCOPED_TRACE(c.name);
    log.Clear();
    transport.SetStreamsAnswered(!c.failing);
    stream.Start();
    ASSERT_TRUE(stream.IsRunning());
    if (c.failing) {
      ASSERT_TRUE(log.WaitFor("reopening in 3600000 ms"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return transport.OpenStreams() == 1; }));
    }
    ReturnsWithin("EventStream::Stop", [&] { stream.Stop(); });
    EXPECT_FALSE(stream.IsRunning());
    EXPECT_EQ(transport.OpenStreams(), 0);
  }
  // Stopped twice, destroyed stopped: nothing waits.
  ReturnsWithin("a second EventStream::Stop", [&] { stream.Stop(); });
}

TEST_F(EventStreamStopTest, StartingAgainReplacesTheRunningStream) {
  stream.Start();
  ASSERT_TRUE(WaitUntil([&] { return transport.OpenStreams() == 1; }));
  ReturnsWithin("EventStream::Start on a running stream", [&] { stream.Start(); });
  ASSERT_TRUE(
      WaitUntil([&] { return transport.StreamsOpened() == 2 && transport.OpenStreams() == 1; }));
  ReturnsWithin("EventStream::Stop", [&] { stream.Stop(); });
}

// A quiet home may send its first event long after the stream opened: the log says it when
// the bridge answers.
TEST_F(EventStreamStopTest, OpenIsLoggedWhenTheBridgeAnswersNotAtTheFirstEvent) {
  stream.Start();
  ASSERT_TRUE(WaitUntil([&] { return transport.OpenStreams() == 1; }));
  EXPECT_TRUE(log.Contains("Event stream open"));
  stream.Stop();
  log.Clear();
  transport.SetStreamsAnswered(false);
  stream.Start();
  ASSERT_TRUE(log.WaitFor("Event stream ended"));
  EXPECT_FALSE(log.Contains("Event stream open"));
  stream.Stop();
}

// A plain http bridge has no event stream: nothing starts.
TEST_F(EventStreamStopTest, APlainHttpBridgeStartsNoTask) {
  slot.Store(hue::HueBridge{"127.0.0.1", "streamuser", "001788fffe4a7b01"});
  stream.Start();
  EXPECT_FALSE(stream.IsRunning());
  EXPECT_EQ(transport.StreamsOpened(), 0);
}

}  // namespace
}  // namespace tarvel::testing
