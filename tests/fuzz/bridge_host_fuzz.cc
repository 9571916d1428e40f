// The host and port a discovery gives (cloud, mDNS or the remembered file), on their way into
// request URLs and data/bridge.json. The input is three lines: host, HTTPS port (decimal, 0
// for plain http) and bridge user. No user can change a request's path, and a host the file
// takes reads back the same from the text it is written as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/decimal.h"
#include "hue/client.h"
#include "hue/http/http_target.h"
#include "src/bridge/remembered_bridge.h"

namespace {

// The next line of `input`, removed from it.
std::string_view nextLine(std::string_view& input) {
  const size_t cut = input.find('\n');
  const std::string_view line = input.substr(0, cut);
  input.remove_prefix(cut == std::string_view::npos ? input.size() : cut + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  hue::HueBridge bridge;
  bridge.host = std::string(nextLine(input));
  bridge.httpsPort = tarvel::ParseDecimal<int>(nextLine(input)).value_or(0);
  bridge.user = std::string(nextLine(input));
  bridge.id = "001788fffe000001";

  (void)hue::BridgeOrigin(bridge);
  (void)hue::RedactedPath(bridge, {"lights", "3", "state"});
  const std::string url = hue::BridgeUrl(bridge, {"lights", "3", "state"});
  if (auto target = hue::ParseHttpUrl(url)) {
    (void)target->Origin();
    // Only a fragment mark in the host itself may cut what follows it.
    if (bridge.host.find('#') == std::string::npos && !target->path.ends_with("/lights/3/state")) {
      std::abort();
    }
  }
  if (auto target = hue::ParseHttpUrl(bridge.host)) (void)target->Origin();

  const auto seen = std::chrono::system_clock::from_time_t(1714564800);
  if (auto remembered = tarvel::model::RememberedBridgeFromHost("001788FFFE000001", bridge.host,
                                                               seen)) {
    (void)tarvel::model::RememberedBridgeText(*remembered);
    const std::string text = tarvel::model::HostText(*remembered);
    auto again = tarvel::model::RememberedBridgeFromHost("001788fffe000001", text, seen);
    if (!again || *again != *remembered) std::abort();
    if (!hue::ParseHttpUrl(hue::BridgeUrl(hue::HueBridge{.host = text}, {"config"}))) {
      std::abort();  // a host the file keeps always makes a request URL
    }
  }
  return 0;
}
