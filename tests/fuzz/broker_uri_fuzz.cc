// The broker address from the configuration ("mqtt_server_uri"): read into host, port and
// scheme or refused, and named in the log without the password it may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tesk/mqtt/broker_endpoint.h"
#include "tesk/mqtt/mqtt_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  if (auto endpoint = tesk::BrokerEndpointFromUri(uri)) {
    if (endpoint->host.empty() || endpoint->port.empty()) std::abort();
  }
  (void)tesk::BrokerNameForLog(uri);
  // A password in front of any address stays out of the log.
  constexpr std::string_view kPassword = "pw-7Qx9";
  if (uri.find(kPassword) == std::string::npos &&
      tesk::BrokerNameForLog("mqtt://hub:" + std::string(kPassword) + "@" + uri)
              .find(kPassword) != std::string::npos) {
    std::abort();
  }
  return 0;
}
