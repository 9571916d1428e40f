/*
 * Splits a broker URI by cutting pieces off a view from the front: scheme, then path, then host
 * and port, with the port falling back to one chosen by scheme.
 */
#include "tesk/mqtt/broker_endpoint.h"

namespace tesk {

namespace {

std::string defaultPort(std::string_view scheme) {
  if (scheme == "ssl" || scheme == "mqtts") return "8883";
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  return "1883";
}

}  // namespace

std::optional<BrokerEndpoint> BrokerEndpointFromUri(std::string_view uri) {
  std::string_view scheme = "tcp";
  if (const auto sep = uri.find("://"); sep != std::string_view::npos) {
    scheme = uri.substr(0, sep);
    uri.remove_prefix(sep + 3);
  }
  uri = uri.substr(0, uri.find('/'));  // websocket path
  BrokerEndpoint endpoint{"", defaultPort(scheme), std::string(scheme)};
  // Brackets are tested first because the last-colon search below would cut an IPv6 address in
  // two.
  if (uri.starts_with('[')) {  // IPv6 literal
    const auto close = uri.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(uri.substr(1, close - 1));
    uri.remove_prefix(close + 1);
    if (uri.starts_with(':')) endpoint.port = std::string(uri.substr(1));
  } else if (const auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    endpoint.host = std::string(uri.substr(0, colon));
    endpoint.port = std::string(uri.substr(colon + 1));
  } else {
    endpoint.host = std::string(uri);
  }
  if (endpoint.host.empty() || endpoint.port.empty()) return std::nullopt;
  return endpoint;
}

}  // namespace tesk
