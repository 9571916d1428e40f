/*
 * Decides whether one more change fits the rate and writes the answer for one that does not.
 * Settings come in through MergeLimits and go out through LimitsJson under the same member names.
 * ChangeWindow remembers when changes were taken, and the overload text picks the form that
 * WriteOverload gives the refusal.
 */
#include "tools/sim_limits.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

constexpr auto kWindow = std::chrono::seconds(1);

// The upper bound keeps the cast to int in range. An unsigned number too big for int64_t turns
// negative in the conversion and is refused too.
std::optional<int> countIn(const ojson& value) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  const int64_t v = value.get<int64_t>();
  if (v < 0 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

ojson LimitsJson(const SimLimits& limits) {
  return {{"rate_limit", limits.rateLimit},
          {"group_rate_limit", limits.groupRateLimit},
          {"overload", limits.overload},
          {"retry_after", limits.retryAfterS},
          {"answer_delay_ms", limits.answerDelayMs}};
}

// WriteOverload answers anything but 901 and 503 as a 429, so a form added here needs a branch
// there.
bool KnownOverload(const std::string& overload) {
  return overload == "429" || overload == "503" || overload == "901";
}

std::optional<std::string> MergeLimits(SimLimits& limits, const ojson& changes) {
  if (!changes.is_object()) return "body must be a JSON object";
  // Changes go into a copy, so a bad member after good ones leaves limits as it was.
  SimLimits merged = limits;
  for (const auto& [key, value] : changes.items()) {
    if (key == "overload") {
      // 429 may come as a number or as text.
      const std::string form = value.is_string() ? value.get<std::string>() : value.dump();
      if (!KnownOverload(form)) return "overload must be 429, 503 or 901";
      merged.overload = form;
      continue;
    }
    int* target = key == "rate_limit"         ? &merged.rateLimit
                  : key == "group_rate_limit" ? &merged.groupRateLimit
                  : key == "retry_after"      ? &merged.retryAfterS
                  : key == "answer_delay_ms"  ? &merged.answerDelayMs
                                              : nullptr;
    if (target == nullptr) return "unknown member " + key;
    const auto count = countIn(value);
    if (!count) return key + " must be a whole number, 0 or more";
    *target = *count;
  }
  limits = merged;
  return std::nullopt;
}

// Times are added in order, so the oldest is in front; now must not run backwards. With a limit of
// 2 and changes at 0.0 and 0.4 s, one at 0.9 s is refused and one at 1.0 s is taken, as the first
// has just left the window.
bool ChangeWindow::Admit(Clock::time_point now, int limit) {
  while (!taken.empty() && taken.front() <= now - kWindow) taken.pop_front();
  if (limit <= 0) {
    taken.clear();  // nothing to count against; a limit set later starts afresh
    return true;
  }
  if (static_cast<int>(taken.size()) >= limit) return false;
  taken.push_back(now);
  return true;
}

void WriteOverload(httplib::Response& res, const SimLimits& limits, const std::string& address) {
  if (limits.overload == "901") {
    res.status = 200;
    const ojson error = ojson::array(
        {{{"error",
           {{"type", 901}, {"address", address}, {"description", "Internal error, 503"}}}}});
    res.set_content(error.dump(), "application/json");
    return;
  }
  if (limits.overload == "503") {
    res.status = 503;  // older firmware: no body at all
    return;
  }
  res.status = 429;
  if (limits.retryAfterS > 0) res.set_header("Retry-After", std::to_string(limits.retryAfterS));
  res.set_content("<html><body>429 Too Many Requests</body></html>", "text/html");
}

}  // namespace tarvel::sim
