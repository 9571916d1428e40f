/*
 * Drives cloud discovery through rate limits, server errors and unreadable answers, with time
 * under the test's control. The discovery object calls back into the fixture for each request and
 * for both clocks, so a test scripts a run by queueing answers and advancing time. The request
 * counter shows whether a call reached the cloud or was stopped by the back-off window.
 */
#include "hue/discovery/cloud_discovery.h"

#include <gtest/gtest.h>

namespace hue {
namespace {

using namespace std::chrono_literals;

// The dates in the Retry-After table are measured from here, so moving it changes the expected
// windows.
const auto kWallStart = std::chrono::system_clock::from_time_t(1445412480);  // 2015-10-21 07:28 UTC

// The cloud as a queue of canned answers, and clocks the test moves by hand.
class CloudDiscoveryTest : public ::testing::Test {
 protected:
  // The callbacks capture this and use the queue and clocks later. Those members are declared
  // before discovery and so are set up first.
  CloudDiscoveryTest()
      : discovery([this] { return next(); }, "GET http://cloud.test/", clock(), {}) {}

  // An HTTP date can only be compared with wall time, while waiting times need a clock that does
  // not jump; hence both.
  CloudClock clock() {
    return CloudClock{[this] { return steadyNow; }, [this] { return wallNow; }};
  }
  void answer(int status, std::string body, HttpHeaders headers = {}) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    answers.push_back(std::move(response));
  }
  // Moves both clocks by the same amount, as real time would, so a window set from a date and one
  // set from seconds run down alike.
  void advance(std::chrono::seconds by) {
    steadyNow += by;
    wallNow += by;
  }
  Result<HttpResponse> next() {
    // Counted before the queue is looked at, so a refused connection is a request too.
    ++requests;
    if (answers.empty()) return Fail("GET http://cloud.test/: Connection refused");
    HttpResponse response = answers.front();
    answers.erase(answers.begin());
    return response;
  }

  std::chrono::steady_clock::time_point steadyNow{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wallNow = kWallStart;
  std::vector<HttpResponse> answers;
  int requests = 0;
  CloudDiscovery discovery;
};

const char* kOneBridge = R"([{"id":"001788fffe4a7b01","internalipaddress":"192.168.1.20"}])";

TEST_F(CloudDiscoveryTest, AfterA429WithoutRetryAfterWaitsFifteenMinutes) {
  answer(429, "Too Many Requests");
  auto first = discovery.Discover();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "cloud discovery rate-limited; next attempt in 900 s");
  // 898 of the 900 seconds are gone, leaving the 2 s in the message. The next step reaches 900
  // exactly, and at that point the cloud may be asked again.
  advance(898s);
  auto second = discovery.Discover();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "cloud discovery rate-limited; next attempt in 2 s");
  EXPECT_EQ(requests, 1);
  advance(2s);
  answer(200, kOneBridge);
  EXPECT_TRUE(discovery.Discover());
  EXPECT_EQ(requests, 2);
}

struct RetryAfterCase {
  const char* name;
  std::string header;
  std::chrono::seconds window;
};

// Uses WithParamInterface because TestWithParam would bring in ::testing::Test a second time, next
// to the one from the fixture.
class RetryAfterTest : public CloudDiscoveryTest,
                       public ::testing::WithParamInterface<RetryAfterCase> {};

TEST_P(RetryAfterTest, SetsTheBackOffWindow) {
  answer(429, "", {{"retry-after", GetParam().header}});
  ASSERT_FALSE(discovery.Discover());
  // The clock has not moved since the answer, so what is left is the whole window.
  EXPECT_EQ(discovery.BackoffLeft(), GetParam().window);
}

// The clock reads 07:28:00, so 07:30:00 gives 120 s and 07:29:00 gives 60 s, in whichever of the
// three HTTP date forms. A past date gives no wait at all. Text that is neither a date nor a
// non-negative number falls back to 900 s, and long waits are cut to 86400 s.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryAfterTest,
    ::testing::Values(RetryAfterCase{"Seconds", "120", 120s},
                      RetryAfterCase{"HttpDate", "Wed, 21 Oct 2015 07:30:00 GMT", 120s},
                      RetryAfterCase{"Rfc850Date", "Wednesday, 21-Oct-15 07:31:00 GMT", 180s},
                      RetryAfterCase{"AsctimeDate", "Wed Oct 21 07:29:00 2015", 60s},
                      RetryAfterCase{"DateInThePast", "Wed, 21 Oct 2015 07:00:00 GMT", 0s},
                      RetryAfterCase{"Garbage", "soon", 900s},
                      RetryAfterCase{"Negative", "-5", 900s},
                      RetryAfterCase{"CappedAtADay", "99999999999", 86400s},
                      // Past the nanosecond clock's end (2262): still a day, not an overflow.
                      RetryAfterCase{"DateCenturiesAhead", "Thu, 01 May 2520 12:00:00 GMT",
                                     86400s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudDiscoveryTest, ServerErrorsFailClearlyWithoutBackingOff) {
  answer(503, "<html>busy</html>");
  auto result = discovery.Discover();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "cloud discovery unavailable: HTTP 503");
  // Only a rate limit opens a window, so the next call may ask right away.
  EXPECT_EQ(discovery.BackoffLeft(), 0s);
  answer(200, kOneBridge);
  EXPECT_TRUE(discovery.Discover());
}

TEST_F(CloudDiscoveryTest, OtherFailuresReadAsBefore) {
  // Nothing is queued, and the transport's own message comes through unchanged. The later messages
  // begin with the request name given to the constructor.
  EXPECT_EQ(discovery.Discover().error().text, "GET http://cloud.test/: Connection refused");
  answer(404, "not here");
  EXPECT_EQ(discovery.Discover().error().text, "GET http://cloud.test/: HTTP 404");
  answer(200, "{garbage");
  EXPECT_EQ(discovery.Discover().error().text, "GET http://cloud.test/: answer is not JSON");
  EXPECT_EQ(discovery.BackoffLeft(), 0s);
}

TEST_F(CloudDiscoveryTest, RemembersTheLastGoodAnswerAndItsAge) {
  EXPECT_FALSE(discovery.LastGood());
  answer(200, kOneBridge);
  ASSERT_TRUE(discovery.Discover());
  advance(30s);
  // A failed request must not replace the remembered answer or restart its age.
  answer(429, "");
  ASSERT_FALSE(discovery.Discover());
  advance(12s);
  auto last = discovery.LastGood();
  ASSERT_TRUE(last);
  // 30 s before the 429 plus 12 s after it, counted from the good answer.
  EXPECT_EQ(last->age, 42s);
  ASSERT_EQ(last->bridges.size(), 1u);
  EXPECT_EQ(last->bridges[0].host, "192.168.1.20");
}

}  // namespace
}  // namespace hue
