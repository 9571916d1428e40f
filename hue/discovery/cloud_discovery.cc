/*
 * Asks the cloud for its bridges through an injected fetch call and turns a 429 into a waiting
 * period that later calls honour without sending a request. Discover first checks the window, then
 * fetches, then sorts the answer by status; its 429 branch moves the window's end and its success
 * branch replaces the remembered list. BackoffLeft and LastGood read that same state, with no
 * lock, so calls must not overlap.
 */
#include "hue/discovery/cloud_discovery.h"

#include <cctype>
#include <ctime>

#include "hue/client.h"

namespace hue {
namespace {

constexpr long kTooManyRequests = 429;

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Anything longer than nine digits of seconds (31 years) is beyond every cap a caller applies.
constexpr std::chrono::seconds kLongestDelay(999999999);

// Seconds since the epoch, counted as such: a date centuries ahead is a valid date, but not a
// valid system_clock time point (its nanoseconds end in 2262).
std::optional<std::time_t> parseHttpDate(const std::string& text) {
  // IMF-fixdate first, then the two obsolete forms HTTP still asks receivers to accept.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zeroed afresh for each format, because a failed strptime may leave some fields already
    // filled.
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const std::time_t seconds = timegm(&tm);
    // timegm reports failure as -1, so the one second before the epoch counts as unreadable too.
    if (seconds == static_cast<std::time_t>(-1)) continue;
    return seconds;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  bool digits = true;
  for (char c : value) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    // Nine digits also fit a 32-bit long, so the stol below cannot throw for range: 999999999 is
    // less than 2147483647.
    if (value.size() > 9) return kLongestDelay;
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const auto date = parseHttpDate(std::string(value));
  if (!date) return std::nullopt;
  // Whole seconds from `now` to the date, a part of a second rounded up: the date is whole.
  const std::time_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // A date that has passed means no wait. For a later one, with now at 100.4 s and the date at 103
  // s, the floor gives 100 and the delay is 3 s.
  if (*date <= nowSeconds) return std::chrono::seconds(0);
  if (*date - nowSeconds >= kLongestDelay.count()) return kLongestDelay;
  return std::chrono::seconds(*date - nowSeconds);
}

CloudDiscovery::CloudDiscovery(Fetch fetch, std::string what, CloudClock clock,
                               CloudDiscoveryOptions options)
    : fetch(std::move(fetch)), what(std::move(what)), clock(std::move(clock)), options(options) {}

// The request's name is taken from the client once, here, while the lambda keeps a reference and
// calls the client at each fetch.
CloudDiscovery::CloudDiscovery(HueClient& client, CloudClock clock, CloudDiscoveryOptions options)
    : CloudDiscovery([&client] { return client.FetchCloudDiscovery(); },
                     client.CloudDiscoveryRequest(), std::move(clock), options) {}

std::string CloudDiscovery::rateLimited(std::chrono::seconds left) {
  return "cloud discovery rate-limited; next attempt in " + std::to_string(left.count()) + " s";
}

std::chrono::seconds CloudDiscovery::BackoffLeft() const {
  const auto now = clock.steady();
  if (now >= backoffUntil) return std::chrono::seconds(0);
  // Rounded up so that a remainder under a second still counts as waiting: 0.2 s left gives 1 s,
  // and Discover, which tests for more than zero, keeps refusing.
  return std::chrono::ceil<std::chrono::seconds>(backoffUntil - now);
}

std::optional<CloudDiscovery::Remembered> CloudDiscovery::LastGood() const {
  const auto now = clock.steady();
  if (!lastGood) return std::nullopt;
  return Remembered{*lastGood, std::chrono::floor<std::chrono::seconds>(now - lastGoodAt)};
}

Result<std::vector<HueBridge>> CloudDiscovery::Discover() {
  if (const auto left = BackoffLeft(); left.count() > 0) return Fail(rateLimited(left));
  auto response = fetch();
  // A transport failure leaves both the window and the last good list as they were.
  if (!response) return std::unexpected(response.error());
  if (response->status == kTooManyRequests) {
    // The default stands when the header is absent or unreadable. A readable zero replaces it: the
    // window then ends at once and the next call asks again.
    std::chrono::seconds wait = options.backoffWithoutRetryAfter;
    if (auto retryAfter = response->Header("Retry-After")) {
      if (auto parsed = ParseRetryAfter(*retryAfter, clock.wall())) wait = *parsed;
    }
    // With the default options a parsed 999999999 s becomes 86400 s.
    wait = std::min(wait, options.longestBackoff);
    backoffUntil = clock.steady() + wait;
    return Fail(rateLimited(wait));
  }
  if (response->status >= 500 && response->status <= 599) {
    return Fail("cloud discovery unavailable: HTTP " + std::to_string(response->status));
  }
  auto bridges = ReadDiscoveryResponse(what, *response);
  // An empty list that was read successfully is remembered as well; a failed reading keeps the
  // older list and its time.
  if (bridges) {
    lastGood = *bridges;
    lastGoodAt = clock.steady();
  }
  return bridges;
}

}  // namespace hue
