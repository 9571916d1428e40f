// The bridge client's HTTPS-only requests: the certificate key to pin, the v2 button list and
// the event stream. The user travels in the hue-application-key header; like every other
// request of the client, no error text built here carries it.
#include <string>
#include <utility>

#include "hue/client.h"

namespace hue {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// An error text from the HTTP stack or the bridge, with the user taken out should it quote it.
std::string withoutUser(std::string text, const std::string& user) {
  if (user.empty()) return text;
  for (size_t pos = text.find(user); pos != std::string::npos;
       pos = text.find(user, pos + kRedacted.size())) {
    text.replace(pos, user.size(), kRedacted);
  }
  return text;
}

HttpRequest v2Request(const HueBridge& bridge, std::string_view path) {
  HttpRequest request;
  request.url = BridgeOrigin(bridge) + std::string(path);
  request.direct = true;
  request.headers.emplace_back("hue-application-key", bridge.user);
  request.tlsPeer = TlsPeerOf(bridge);
  return request;
}

}  // namespace

Result<std::string> HueClient::ReadPeerKey(const HueBridge& asked) {
  const HueBridge bridge = upgrades.Apply(asked);
  const std::string what = "GET /api/config";
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  HttpRequest request;
  request.url = BridgeOrigin(bridge) + "/api/config";
  request.direct = true;
  request.tlsPeer = TlsPeerOf(bridge);
  auto response = http.Perform(request);
  if (!response) {
    response.error().text = withoutUser(response.error().text, bridge.user);
    return FailWithContext(what, std::move(response.error()));
  }
  if (response->peerKey.empty()) return Fail(what + ": no certificate key");
  return std::move(response->peerKey);
}

Result<V2ButtonMap> HueClient::GetV2Buttons(const HueBridge& asked) {
  const HueBridge bridge = upgrades.Apply(asked);
  const std::string what = "GET /clip/v2/resource/button";
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  auto response = http.Perform(v2Request(bridge, "/clip/v2/resource/button"));
  if (!response) {
    response.error().text = withoutUser(response.error().text, bridge.user);
    return FailWithContext(what, std::move(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    return Fail(ErrorKind::kHttpStatus, what + ": HTTP " + std::to_string(response->status),
                response->status);
  }
  auto buttons = ReadV2Buttons(response->body);
  if (!buttons) return Fail(what + ": " + withoutUser(buttons.error().text, bridge.user));
  return buttons;
}

Status HueClient::OpenEventStream(const HueBridge& asked, std::stop_token stop,
                                  const std::function<bool(std::string_view)>& onData,
                                  StreamOptions streamOptions) {
  const HueBridge bridge = upgrades.Apply(asked);
  const std::string what = "GET /eventstream/clip/v2";
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  HttpRequest request = v2Request(bridge, "/eventstream/clip/v2");
  request.headers.emplace_back("Accept", "text/event-stream");
  auto streamed = http.Stream(request, std::move(stop), onData, streamOptions);
  if (!streamed) {
    streamed.error().text = withoutUser(streamed.error().text, bridge.user);
    return FailWithContext(what, std::move(streamed.error()));
  }
  return {};
}

}  // namespace hue
