/*
 * Overlays operator overrides on the settings the caller passes in. Each variable goes through the
 * injected lookup and one of two strict parsers, which return an empty optional for both unset and
 * rejected text, so either way the field keeps what it had. Some variables also set or cap related
 * pauses. A rejected value does not stop the variables after it from being read.
 */
#include "src/service/environment.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tarvel::service {
namespace {

// Multiplies whatever first pause the operator gives: 2000 ms makes the longest pause 120000 ms.
constexpr int kLongestPauseRatio = 60;
// Far beyond what any bridge takes; keeps the pacer's window small.
constexpr int kMostChangesPerSecond = 1000;

std::optional<std::chrono::milliseconds> Milliseconds(const EnvLookup& lookup, const char* name) {
  const char* raw = lookup(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and still reports success, so the end check is what
  // turns down "500ms" instead of reading it as 500. Empty text, a leading space or plus sign, and
  // a number too large for long long fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    spdlog::warn("{} must be a positive number of milliseconds; ignored", name);
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

// A count of at least 0 and at most `most`.
std::optional<int> Count(const EnvLookup& lookup, const char* name, int most) {
  const char* raw = lookup(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range counts are refused, not clamped: with a limit of 1000, 1001 leaves the setting
  // untouched.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > most) {
    spdlog::warn("{} must be a whole number from 0 to {}; ignored", name, most);
    return std::nullopt;
  }
  return value;
}

}  // namespace

void ApplyEnvironment(ServiceSettings& settings, const EnvLookup& lookup) {
  if (auto timeout = Milliseconds(lookup, "TARVEL_HUE_TIMEOUT_MS")) {
    settings.hue.requestTimeout = *timeout;
    // The connect limit can only shrink here, to stay within the whole request: 3000 lowers a
    // limit of 5000 to 3000, while 20000 leaves it at 5000.
    settings.hue.connectTimeout = std::min(settings.hue.connectTimeout, *timeout);
  }
  if (auto timeout = Milliseconds(lookup, "TARVEL_RECEIVE_TIMEOUT_MS")) {
    settings.receiveChTimeout = *timeout;
  }
  if (auto pause = Milliseconds(lookup, "TARVEL_POLL_ERROR_PAUSE_MS")) {
    settings.monitor.errorPause = *pause;
  }
  if (auto unit = Milliseconds(lookup, "TARVEL_POLL_UNIT_MS")) {
    settings.monitor.intervalUnit = *unit;
  }
  if (auto unit = Milliseconds(lookup, "TARVEL_BROKER_RETRY_MS")) {
    settings.brokerRetryPauseUnit = *unit;
  }
  // The longest pauses keep their ratio to the first ones: 5 s -> 5 min is 60 times.
  auto& session = settings.timings.session;
  if (auto pause = Milliseconds(lookup, "TARVEL_BRIDGE_RETRY_MS")) {
    session.testPauseFirst = *pause;
    session.testPauseMax = *pause * kLongestPauseRatio;
    session.refusedUserPause = *pause * kLongestPauseRatio;
  }
  if (auto pause = Milliseconds(lookup, "TARVEL_DISCOVERY_PAUSE_MS")) {
    session.discoveryPauseUnit = *pause;
    session.discoveryPauseMax = *pause * kLongestPauseRatio;
  }
  auto& stream = session.eventStream;
  if (auto pause = Milliseconds(lookup, "TARVEL_STREAM_REOPEN_MS")) {
    stream.reopenFirst = *pause;
    stream.reopenMax = *pause * kLongestPauseRatio;
  }
  if (auto pause = Milliseconds(lookup, "TARVEL_STREAM_CHECK_MS")) stream.missCheck = *pause;
  if (auto idle = Milliseconds(lookup, "TARVEL_STREAM_IDLE_MS")) stream.stream.idleTimeout = *idle;
  if (auto lag = Milliseconds(lookup, "TARVEL_STREAM_LAG_MS")) {
    settings.monitor.devices.streamLag = *lag;
  }
  // The condition tests that a value is present, not that it is non-zero, so a count of 0 is
  // applied.
  if (auto pace = Count(lookup, "TARVEL_BRIDGE_CHANGES_PER_S", kMostChangesPerSecond)) {
    settings.monitor.devices.lightChangesPerSecond = *pace;
  }
  if (auto pace = Count(lookup, "TARVEL_BRIDGE_GROUP_CHANGES_PER_S", kMostChangesPerSecond)) {
    settings.monitor.devices.groupChangesPerSecond = *pace;
  }
}

}  // namespace tarvel::service
