#include "src/service/environment.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tarvel::service {
namespace {

constexpr int kLongestPauseRatio = 60;

std::optional<std::chrono::milliseconds> Milliseconds(const EnvLookup& lookup, const char* name) {
  const char* raw = lookup(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    spdlog::warn("{} must be a positive number of milliseconds; ignored", name);
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

void ApplyEnvironment(ServiceSettings& settings, const EnvLookup& lookup) {
  if (auto timeout = Milliseconds(lookup, "TARVEL_HUE_TIMEOUT_MS")) {
    settings.hue.requestTimeout = *timeout;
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
  if (auto lag = Milliseconds(lookup, "TARVEL_STREAM_LAG_MS")) settings.monitor.streamLag = *lag;
}

}  // namespace tarvel::service
