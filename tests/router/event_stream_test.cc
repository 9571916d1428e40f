// The event stream's two tasks end when told to, wherever they are: reading an open stream,
// pausing before a reopen, or waiting for the next check of the watch. Every pause is an hour,
// so a stop path that waits one out never returns within the deadline.
#include "src/router/event_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "hue/bridge_slot.h"
#include "hue/client.h"
#include "src/router/state_monitor.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
using router::EventStream;
using router::EventStreamTimings;

// A bridge whose event stream answers and then stays open, sending nothing, until stopped;
// or one whose stream fails at once (the bridge switched off).
class StreamingTransport : public FakeHttpTransport {
 public:
  void SetFailing(bool fail) {
    std::scoped_lock lock(mu);
    failing = fail;
  }
  int Opened() const {
    std::scoped_lock lock(mu);
    return opened;
  }
  int Streaming() const {
    std::scoped_lock lock(mu);
    return streaming;
  }

  hue::Status Stream(const hue::HttpRequest& /*request*/, std::stop_token stop,
                     const std::function<bool(std::string_view)>& onData,
                     const hue::StreamOptions& options) override {
    {
      std::scoped_lock lock(mu);
      ++opened;
      if (failing) return hue::Fail(hue::ErrorKind::kConnection, "connection refused");
    }
    if (options.onAnswer) options.onAnswer();
    if (!onData(": hi\n\n")) return {};  // a comment, as a bridge sends first: no event
    std::unique_lock lock(mu);
    ++streaming;
    (void)ended.wait(lock, stop, [] { return false; });  // only a stop ends it
    --streaming;
    return {};
  }

 private:
  mutable std::mutex mu;
  std::condition_variable_any ended;
  bool failing = false;  // guarded by mu
  int opened = 0;        // guarded by mu
  int streaming = 0;     // guarded by mu
};

class EventStreamStopTest : public ::testing::Test {
 protected:
  EventStreamStopTest() {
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
  StreamingTransport transport;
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
    transport.SetFailing(c.failing);
    stream.Start();
    ASSERT_TRUE(stream.IsRunning());
    if (c.failing) {
      ASSERT_TRUE(log.WaitFor("reopening in 3600000 ms"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return transport.Streaming() == 1; }));
    }
    ReturnsWithin("EventStream::Stop", [&] { stream.Stop(); });
    EXPECT_FALSE(stream.IsRunning());
    EXPECT_EQ(transport.Streaming(), 0);
  }
  // Stopped twice, destroyed stopped: nothing waits.
  ReturnsWithin("a second EventStream::Stop", [&] { stream.Stop(); });
}

TEST_F(EventStreamStopTest, StartingAgainReplacesTheRunningStream) {
  stream.Start();
  ASSERT_TRUE(WaitUntil([&] { return transport.Streaming() == 1; }));
  ReturnsWithin("EventStream::Start on a running stream", [&] { stream.Start(); });
  ASSERT_TRUE(WaitUntil([&] { return transport.Opened() == 2 && transport.Streaming() == 1; }));
  ReturnsWithin("EventStream::Stop", [&] { stream.Stop(); });
}

// A quiet home may send its first event long after the stream opened: the log says it when
// the bridge answers.
TEST_F(EventStreamStopTest, OpenIsLoggedWhenTheBridgeAnswersNotAtTheFirstEvent) {
  stream.Start();
  ASSERT_TRUE(WaitUntil([&] { return transport.Streaming() == 1; }));
  EXPECT_TRUE(log.Contains("Event stream open"));
  stream.Stop();
  log.Clear();
  transport.SetFailing(true);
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
  EXPECT_EQ(transport.Opened(), 0);
}

}  // namespace
}  // namespace tarvel::testing
