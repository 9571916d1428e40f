/*
 * Recognises a bridge's redirect to HTTPS and remembers the port, so that later handles for the
 * same plain origin are rewritten. HttpsPortOfRedirect judges the answer, Note stores the port
 * under the origin, and Apply looks it up. The map and the observer share one mutex, which is
 * released before the observer runs.
 */
#include "hue/https_upgrade.h"

#include <cctype>

#include "common/text.h"
#include "hue/client.h"
#include "hue/http/http_target.h"

namespace hue {
namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

// A location from the network, fit for an error text: printable ASCII, not too long.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  }
  return out;
}

// The plain origin of a handle, "http://host:port"; empty when it has none.
std::string plainOrigin(const HueBridge& bridge) {
  if (bridge.httpsPort != 0) return {};
  auto target = ParseHttpUrl(BridgeOrigin(bridge));
  if (!target || target->tls) return {};
  return target->Origin();
}

}  // namespace

Result<std::optional<int>> HttpsPortOfRedirect(const std::string& askedUrl,
                                               const HttpResponse& response) {
  // A 200 gives success holding an empty optional, so callers must check the result and the
  // optional separately.
  if (!isRedirect(response.status)) return std::optional<int>();
  const auto location = response.Header("Location");
  const std::string said = "HTTP " + std::to_string(response.status) + " redirect";
  if (!location || location->empty()) {
    return Fail(ErrorKind::kHttpStatus, said + " without a location; not followed",
                response.status);
  }
  auto asked = ParseHttpUrl(askedUrl);
  auto to = ParseHttpUrl(*location);
  // A relative location such as "/api" has no scheme, fails to parse and is refused here too. The
  // port may differ from the one asked.
  if (!asked || !to || !to->tls || !tarvel::EqualNoCase(to->host, asked->host)) {
    return Fail(ErrorKind::kHttpStatus,
                said + " to " + printable(*location) +
                    " not followed: a bridge is only followed to HTTPS on its own address",
                response.status);
  }
  return std::optional<int>(to->port);  // 443 when the location names no port
}

bool IsRefusedRedirect(const Error& error) {
  return error.kind == ErrorKind::kHttpStatus && isRedirect(error.code);
}

void HttpsUpgrades::SetObserver(Observer newObserver) {
  std::scoped_lock lock(mu);
  observer = std::move(newObserver);
}

HueBridge HttpsUpgrades::Apply(const HueBridge& bridge) const {
  if (bridge.httpsPort != 0) return bridge;
  const std::string origin = plainOrigin(bridge);
  int port = 0;
  {
    std::scoped_lock lock(mu);
    auto it = httpsPorts.find(origin);
    if (it == httpsPorts.end()) return bridge;
    port = it->second;
  }
  HueBridge secure = bridge;
  // Dereferenced unchecked because the origin was found: Note stores no empty origin, and
  // plainOrigin gives a non-empty one only when this same parse succeeded.
  secure.host = ParseHttpUrl(BridgeOrigin(bridge))->host;
  secure.httpsPort = port;
  return secure;
}

HueBridge HttpsUpgrades::Note(const HueBridge& bridge, int httpsPort) {
  const std::string origin = plainOrigin(bridge);
  Observer notify;
  {
    std::scoped_lock lock(mu);
    if (!origin.empty()) httpsPorts[origin] = httpsPort;
    // Copied under the lock and called after it, so an observer may call back into this object
    // without a deadlock.
    notify = observer;
  }
  // Has to stay outside the block above: Apply locks mu itself, and a std::mutex cannot be locked
  // twice by one thread.
  HueBridge secure = Apply(bridge);
  if (notify && secure.httpsPort != 0) {
    HueBridge told = secure;
    told.user.clear();  // the observer learns where the bridge is, not who asked it
    notify(told);
  }
  return secure;
}

}  // namespace hue
