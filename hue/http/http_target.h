// Where an HTTP request goes: the URL taken apart, and the proxy the environment names for it.
// Pure functions of their inputs (ProxyFor reads the environment); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hue {

struct HttpTarget {
  bool tls = false;
  std::string host;  // an IPv6 address without its brackets
  int port = 0;
  std::string path;  // from the first "/" on, query included, fragment dropped; at least "/"

  // "https://host:port": one kept-alive connection per key and kind of certificate check.
  [[nodiscard]] std::string Origin() const;
};

// http:// or https:// (case ignored), a host, an optional port and path. Refused: other
// schemes, user info, an empty host, a bad port, blanks or control characters anywhere (they
// could split the request line).
[[nodiscard]] Result<HttpTarget> ParseHttpUrl(std::string_view url);

struct ProxyAddress {
  std::string host;
  int port = 0;
};

// The proxy for `target` from https_proxy / http_proxy (lower case first, then upper case),
// unless no_proxy / NO_PROXY lists the host ("*", a name, or a domain suffix such as
// ".example.com" or "example.com") or the host is a loopback address. Proxies are given as
// "[http://]host[:port]" (port 80 when left out); anything else is ignored.
[[nodiscard]] std::optional<ProxyAddress> ProxyFor(const HttpTarget& target);

}  // namespace hue
