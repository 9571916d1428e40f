/*
 * Splits http and https URLs into a target, writes a target back as an origin, and picks a proxy
 * from the environment. ParseHttpUrl and ProxyFor both hand their "host:port" part to
 * splitAuthority, so hosts and ports obey the same rules in each. The helpers work on views into
 * the caller's text, and only the host and path that are kept get copied. No state is held between
 * calls: ProxyFor reads the environment afresh each time.
 */
#include "hue/http/http_target.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace hue {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool hasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number must fill the whole text: "80a" stops at the "a" and is refused, while "0" and
  // "65536" parse but fall outside the range.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port" into host and port.
bool splitAuthority(std::string_view authority, int defaultPort, std::string& host, int& port) {
  std::string_view portText;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080", close is 4, so the host is the 3 characters "::1" and the rest is ":8080".
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  // "hub" and "hub:" both end here and get the default port.
  if (portText.empty()) {
    port = defaultPort;
    return true;
  }
  auto parsed = parsePort(portText);
  if (!parsed) return false;
  port = *parsed;
  return true;
}

const char* envEither(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == '\0') value = std::getenv(upper);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool listedInNoProxy(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The character before the suffix must be a dot. With the entry "example.com" (11),
    // "hub.example.com" (15) has its dot at index 3 and matches; "badexample.com" (14) has a "d"
    // at index 2 and does not. The size test keeps that index from wrapping below zero.
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string HttpTarget::Origin() const {
  std::string origin = tls ? "https://" : "http://";
  // Puts back the brackets that splitAuthority took off; without them the port would run into the
  // IPv6 address.
  if (host.find(':') != std::string::npos) {
    origin += "[" + host + "]";
  } else {
    origin += host;
  }
  return origin + ":" + std::to_string(port);
}

Result<HttpTarget> ParseHttpUrl(std::string_view url) {
  HttpTarget target;
  if (tarvel::StartsWithNoCase(url, "https://")) {
    target.tls = true;
    url.remove_prefix(8);
  } else if (tarvel::StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return Fail("URL is neither http:// nor https://");
  }
  if (hasBlankOrControl(url)) return Fail("URL holds blanks or control characters");
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t pathStart = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, pathStart);
  if (authority.find('@') != std::string_view::npos) return Fail("URL with user info");
  if (!splitAuthority(authority, target.tls ? 443 : 80, target.host, target.port)) {
    return Fail("URL has no valid host and port");
  }
  target.path = pathStart == std::string_view::npos ? "/" : std::string(url.substr(pathStart));
  if (target.path.front() == '?') target.path.insert(0, "/");
  return target;
}

std::optional<ProxyAddress> ProxyFor(const HttpTarget& target) {
  const char* proxy =
      target.tls ? envEither("https_proxy", "HTTPS_PROXY") : envEither("http_proxy", "HTTP_PROXY");
  if (proxy == nullptr || isLoopback(target.host)) return std::nullopt;
  if (const char* noProxy = envEither("no_proxy", "NO_PROXY")) {
    if (listedInNoProxy(target.host, noProxy)) return std::nullopt;
  }
  std::string_view text = proxy;
  if (tarvel::StartsWithNoCase(text, "http://")) text.remove_prefix(7);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find_first_of("/@") != std::string_view::npos || hasBlankOrControl(text)) {
    return std::nullopt;
  }
  ProxyAddress address;
  if (!splitAuthority(text, 80, address.host, address.port)) return std::nullopt;
  return address;
}

}  // namespace hue
