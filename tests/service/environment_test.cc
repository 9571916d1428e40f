/*
 * Checks how ApplyEnvironment overlays values from environment variables on a default
 * ServiceSettings. Each test passes a lookup callback that stands in for the process environment,
 * returning text for the names it knows and nullptr for the rest. The settings object is then read
 * directly, both where a value should have arrived and where the default should have survived.
 * Some cases also cover fields with no variable of their own in the test, which are scaled from
 * one that is set.
 */
#include "src/service/environment.h"

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tarvel::service {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentTest, TimeoutsComeFromTheEnvironmentWhenReadable) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds expected;
  };
  // Untouched settings serve as the reference, so the fallback cases follow the defaults if those
  // change.
  const ServiceSettings defaults;
  const Case cases[] = {
      {nullptr, defaults.receiveChTimeout},
      {"2500", 2500ms},
      {"1", 1ms},
      {"", defaults.receiveChTimeout},
      {"0", defaults.receiveChTimeout},
      {"-5", defaults.receiveChTimeout},
      {"12x", defaults.receiveChTimeout},
      {"ten", defaults.receiveChTimeout},
      {"99999999999999999999999", defaults.receiveChTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    std::map<std::string, const char*> env;
    // For the unset case the map stays empty, so the lookup returns nullptr for every name.
    // Otherwise one text goes to three variables at once, which holds them to the same parsing
    // rules.
    if (c.value) {
      env = {{"TARVEL_HUE_TIMEOUT_MS", c.value},
             {"TARVEL_RECEIVE_TIMEOUT_MS", c.value},
             {"TARVEL_POLL_ERROR_PAUSE_MS", c.value}};
    }
    ServiceSettings settings;
    ApplyEnvironment(settings, [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second;
    });
    // Tells whether the text was accepted, as the other two timeouts have defaults of their own to
    // fall back to. A new readable case must therefore differ from the default receive timeout, or
    // it would count as rejected here.
    const bool applied = c.expected != defaults.receiveChTimeout;
    EXPECT_EQ(settings.receiveChTimeout, c.expected);
    EXPECT_EQ(settings.hue.requestTimeout, applied ? c.expected : defaults.hue.requestTimeout);
    EXPECT_EQ(settings.monitor.errorPause, applied ? c.expected : defaults.monitor.errorPause);
    // A connection never waits longer than the whole request may take.
    EXPECT_LE(settings.hue.connectTimeout, settings.hue.requestTimeout);
  }
}

TEST(EnvironmentTest, PollIntervalUnitComesFromTheEnvironment) {
  ServiceSettings settings;
  ApplyEnvironment(settings, [](const char* name) -> const char* {
    return std::string(name) == "TARVEL_POLL_UNIT_MS" ? "100" : nullptr;
  });
  EXPECT_EQ(settings.monitor.intervalUnit, 100ms);
}

TEST(EnvironmentTest, EventStreamWaitsComeFromTheEnvironment) {
  const std::map<std::string, const char*> env = {{"TARVEL_STREAM_REOPEN_MS", "100"},
                                                   {"TARVEL_STREAM_CHECK_MS", "200"},
                                                   {"TARVEL_STREAM_LAG_MS", "300"},
                                                   {"TARVEL_STREAM_IDLE_MS", "400"}};
  ServiceSettings settings;
  ApplyEnvironment(settings, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second;
  });
  const auto& stream = settings.timings.session.eventStream;
  // Only the first pause is set; the longest is derived from it. One minute is 60 times 1 s, so
  // 100 ms gives 6000 ms.
  EXPECT_EQ(stream.reopenFirst, 100ms);
  EXPECT_EQ(stream.reopenMax, 6000ms);  // keeps the ratio of 1 s to 1 minute
  EXPECT_EQ(stream.missCheck, 200ms);
  EXPECT_EQ(settings.monitor.devices.streamLag, 300ms);
  EXPECT_EQ(stream.stream.idleTimeout, 400ms);
}

TEST(EnvironmentTest, BridgePausesKeepTheirRatiosToTheFirstOne) {
  const std::map<std::string, const char*> env = {{"TARVEL_BRIDGE_RETRY_MS", "50"}};
  ServiceSettings settings;
  ApplyEnvironment(settings, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second;
  });
  const auto& session = settings.timings.session;
  // Both longer pauses are 60 times the first by default (300 s to 5 s), so 50 ms turns each into
  // 3000 ms.
  EXPECT_EQ(session.testPauseFirst, 50ms);
  EXPECT_EQ(session.testPauseMax, 3000ms);      // 5 s to 5 minutes
  EXPECT_EQ(session.refusedUserPause, 3000ms);  // 5 s to the 5 minutes of a refused user
}

TEST(EnvironmentTest, ChangesPerSecondIsACountWhereZeroMeansUnpaced) {
  const struct {
    const char* value;
    // Unlike the timeouts, 0 is accepted here. Negative, non-numeric and too large values leave
    // the default of 10; the upper limit lies somewhere from 25 to below 1000000.
    int expected;
  } cases[] = {{nullptr, 10}, {"0", 0}, {"25", 25}, {"-1", 10}, {"ten", 10}, {"1000000", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ServiceSettings settings;
    ApplyEnvironment(settings, [&](const char* name) -> const char* {
      // The string_view makes this compare characters; == on two const char pointers would compare
      // addresses.
      return std::string_view(name) == "TARVEL_BRIDGE_CHANGES_PER_S" ? c.value : nullptr;
    });
    EXPECT_EQ(settings.monitor.devices.lightChangesPerSecond, c.expected);
  }
}

TEST(EnvironmentTest, GroupChangesPerSecondIsACountOfItsOwn) {
  const struct {
    const char* value;
    int expected;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"3", 3}, {"-1", 1}, {"one", 1}, {"1000000", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ServiceSettings settings;
    ApplyEnvironment(settings, [&](const char* name) -> const char* {
      return std::string_view(name) == "TARVEL_BRIDGE_GROUP_CHANGES_PER_S" ? c.value : nullptr;
    });
    EXPECT_EQ(settings.monitor.devices.groupChangesPerSecond, c.expected);
    // The light rate must stay at its default whatever the group variable holds, which shows that
    // the two are read separately.
    EXPECT_EQ(settings.monitor.devices.lightChangesPerSecond, 10);
  }
}

}  // namespace
}  // namespace tarvel::service
