// Bridges that answer plain HTTP only with a redirect to HTTPS on the same host (current
// firmware, and the newest model from the start). Once a bridge has redirected, every request
// to it goes over HTTPS at once, whichever handle it was made with: a request that carries
// the user never goes over plain HTTP again. Any thread; several at once is fine.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "hue/http/http.h"
#include "hue/records.h"

namespace hue {

// What a plain HTTP answer means for where the bridge is reached: not a redirect (nullopt), a
// redirect (301, 302, 307 or 308) to https:// on the host that was asked (the HTTPS port, 443
// when the location names none), or, for a redirect anywhere else, an error that quotes the
// location (kHttpStatus with the redirect's status: it is not followed).
[[nodiscard]] Result<std::optional<int>> HttpsPortOfRedirect(const std::string& askedUrl,
                                                             const HttpResponse& response);

// Whether a request failed because the bridge redirected where it is not followed: the bridge
// is there and answers, so looking for it elsewhere does not help.
[[nodiscard]] bool IsRefusedRedirect(const Error& error);

class HttpsUpgrades {
 public:
  // Called with the handle as it is reached from now on, on the thread whose request saw the
  // redirect first.
  using Observer = std::function<void(const HueBridge& upgraded)>;

  HttpsUpgrades() = default;
  HttpsUpgrades(const HttpsUpgrades&) = delete;
  HttpsUpgrades& operator=(const HttpsUpgrades&) = delete;

  void SetObserver(Observer observer);

  // `bridge` as it is reached now: over HTTPS when its plain address redirected there (the
  // host then bare, the port the redirect's, the pinned key kept), else unchanged.
  [[nodiscard]] HueBridge Apply(const HueBridge& bridge) const;

  // The plain bridge `bridge` redirected to HTTPS at `httpsPort`: its handle from now on.
  HueBridge Note(const HueBridge& bridge, int httpsPort);

 private:
  // Serves every thread whose requests go through the client (the bridge task, the event
  // stream's reader, tests that share a client).
  mutable std::mutex mu;
  std::map<std::string, int> httpsPorts;  // by plain origin ("http://host:port"); guarded by mu
  Observer observer;                      // guarded by mu
};

}  // namespace hue
