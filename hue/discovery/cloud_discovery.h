// The vendor's cloud discovery asked with care: it allows a client very few requests and
// answers 429 beyond them. After a 429 the cloud is not asked again before its Retry-After
// (or 15 minutes without one); the last good answer is kept with its age so that callers can
// use it meanwhile. One task at a time: the bridge task, where the bridge session discovers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hue/http/http.h"
#include "hue/records.h"

namespace hue {

class HueClient;

// The clocks the back-off reads: steady time for the window and ages, wall time only to turn
// an HTTP date into a delay. Tests set both.
struct CloudClock {
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

struct CloudDiscoveryOptions {
  std::chrono::seconds backoffWithoutRetryAfter{15 * 60};
  // A Retry-After beyond this is read as this: a wrong header must not stop the cloud for good.
  std::chrono::seconds longestBackoff{24 * 60 * 60};
};

// A Retry-After value as a delay from `now`: delta seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT", and the obsolete RFC 850 and asctime forms). A date in
// the past gives zero; more than 999999999 s (a long digit string, a date centuries ahead)
// gives that. Nothing for any other text.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

class CloudDiscovery {
 public:
  // The raw answer of the cloud; a transport failure is an error whose text names the request.
  using Fetch = std::function<Result<HttpResponse>()>;

  // `what` names the request in error texts, e.g. "GET https://discovery.meethue.com/".
  CloudDiscovery(Fetch fetch, std::string what, CloudClock clock = {},
                 CloudDiscoveryOptions options = {});
  // Asks through `client` (FetchCloudDiscovery), which must outlive this object.
  explicit CloudDiscovery(HueClient& client, CloudClock clock = {},
                          CloudDiscoveryOptions options = {});
  CloudDiscovery(const CloudDiscovery&) = delete;
  CloudDiscovery& operator=(const CloudDiscovery&) = delete;

  // The bridges the cloud lists. Inside a back-off window the cloud is not asked and the
  // error reads "cloud discovery rate-limited; next attempt in 412 s"; a 429 answer starts
  // such a window and fails with the same text. A 5xx answer fails with "cloud discovery
  // unavailable: HTTP 503". Other failures read as ReadDiscoveryResponse writes them.
  [[nodiscard]] Result<std::vector<HueBridge>> Discover();

  // Time left in the back-off window; zero outside one.
  std::chrono::seconds BackoffLeft() const;

  struct Remembered {
    std::vector<HueBridge> bridges;
    std::chrono::seconds age;  // since the answer came
  };
  // The last successful answer, if there was one.
  std::optional<Remembered> LastGood() const;

 private:
  static std::string rateLimited(std::chrono::seconds left);

  // Set at construction, read-only after.
  const Fetch fetch;
  const std::string what;
  const CloudClock clock;
  const CloudDiscoveryOptions options;

  std::chrono::steady_clock::time_point backoffUntil{};
  std::optional<std::vector<HueBridge>> lastGood;
  std::chrono::steady_clock::time_point lastGoodAt{};
};

}  // namespace hue
