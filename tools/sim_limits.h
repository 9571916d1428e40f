// How the simulated bridge copes with load: the rate at which it takes light and group
// changes, what it answers past that rate, and how long every answer takes. Pure values and
// functions; the simulator keeps them under its own lock.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tarvel::sim {

struct SimLimits {
  int rateLimit = 0;       // light changes taken within any second; 0: no limit
  int groupRateLimit = 0;  // group changes taken within any second; 0: no limit
  // The answer to a change past the rate: "429" (HTML page, as current firmware), "503"
  // (older firmware) or "901" (HTTP 200 with API error 901).
  std::string overload = "429";
  int retryAfterS = 0;    // the Retry-After of a 429 answer; 0 for none
  int answerDelayMs = 0;  // every bridge API answer waits this long
};

// {"rate_limit", "group_rate_limit", "overload", "retry_after", "answer_delay_ms"}.
nlohmann::ordered_json LimitsJson(const SimLimits& limits);
// Takes the members present in `changes` into `limits`; the text of what is wrong, in which
// case `limits` is unchanged.
std::optional<std::string> MergeLimits(SimLimits& limits, const nlohmann::ordered_json& changes);
// Whether `overload` names an answer form the simulator knows.
bool KnownOverload(const std::string& overload);

// The changes taken in the last second. Refused changes are not counted, so a client that
// keeps sending gets through again as soon as it is within the rate.
class ChangeWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a change at `now` is within `limit` per second (always, for 0); counts it if so.
  bool Admit(Clock::time_point now, int limit);

 private:
  std::deque<Clock::time_point> taken;
};

// The answer to a change past the rate. `address` is the requested resource path after the
// user ("/lights/1/state"), which the 901 error names.
void WriteOverload(httplib::Response& res, const SimLimits& limits, const std::string& address);

}  // namespace tarvel::sim
