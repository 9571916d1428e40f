// Any Retry-After a bridge or the cloud sends with a refusal: both readers give nothing or a
// delay that is not negative, and the cloud's back-off never outlasts its cap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hue/client.h"
#include "hue/discovery/cloud_discovery.h"

namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:00:00.5Z: half a second past, so rounding is tried too.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::from_time_t(1714564800) + 500ms;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (auto delay = hue::ParseRetryAfter(value, kNow); delay && *delay < 0s) std::abort();

  // The bridge client's reading, on a 429 and on a 503.
  for (int status : {429, 503}) {
    const hue::HttpResponse response{.status = status, .headers = {{"Retry-After", value}}};
    auto read = hue::ReadDiscoveryResponse("GET cloud", response);
    if (read) std::abort();  // a refusal is never a list of bridges
    if (read.error().retryAfter && *read.error().retryAfter < 0ms) std::abort();
  }

  // The cloud discovery's back-off after a 429 with this header.
  const hue::CloudDiscoveryOptions options;
  const auto steadyNow = std::chrono::steady_clock::time_point() + 1000h;
  const hue::CloudClock clock{.steady = [&] { return steadyNow; }, .wall = [] { return kNow; }};
  hue::CloudDiscovery cloud(
      [&value]() -> hue::Result<hue::HttpResponse> {
        return hue::HttpResponse{.status = 429, .headers = {{"retry-after", value}}};
      },
      "GET cloud", clock, options);
  if (cloud.Discover()) std::abort();
  const auto left = cloud.BackoffLeft();
  if (left < 0s || left > options.longestBackoff) std::abort();
  return 0;
}
