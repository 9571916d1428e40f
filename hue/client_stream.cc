// The bridge client's HTTPS-only requests: the certificate key to pin, the v2 button list,
// resources and changes, and the event stream. The user travels in the hue-application-key
// header; like every other request of the client, no error text built here carries it.
#include <string>
#include <utility>

#include "hue/client.h"

namespace hue {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// An error text from the HTTP stack or the bridge, with the user taken out should it quote it.
std::string withoutUser(std::string text, const std::string& user) {
  // An empty user would be found at every position, so without this return the loop below would
  // insert the marker without end.
  if (user.empty()) return text;
  // The search resumes behind the inserted marker, not inside it: a user that is itself a piece of
  // the marker, such as "red", would otherwise be found there again and again. With user "abc" in
  // "key abc bad", the match at 4 is replaced and the next search starts at 4 + 10 = 14.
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

// Builds its request by hand because v2Request would add the user, which this read does not need.
Result<std::string> HueClient::ReadPeerKey(const HueBridge& asked) {
  const HueBridge bridge = upgrades.Apply(asked);
  const std::string what = "GET /api/config";
  // Port 0 means plain HTTP, where there is no certificate to take a key from. Apply has run by
  // now, so a handle that still holds the plain address passes once the bridge has redirected to
  // HTTPS.
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  HttpRequest request;
  request.url = BridgeOrigin(bridge) + "/api/config";
  request.direct = true;
  // Even with no key pinned yet, the check still asks for the bridge id as common name, so the key
  // returned for pinning belongs to a certificate that names this bridge.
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
  // The reader's error may quote the body, hence the scrubbing here as well as on transport
  // errors.
  if (!buttons) return Fail(what + ": " + withoutUser(buttons.error().text, bridge.user));
  return buttons;
}

Result<V2Resources> HueClient::GetV2Resources(const HueBridge& bridge, std::string_view type) {
  const std::string path = "/clip/v2/resource/" + std::string(type);
  const std::string what = "GET " + path;
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  auto response = http.Perform(v2Request(bridge, path));
  if (!response) {
    response.error().text = withoutUser(response.error().text, bridge.user);
    return FailWithContext(what, std::move(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    // HttpStatusError keeps the peer's Retry-After, so a caller that gets a 429 can see how long
    // to hold off.
    return std::unexpected(HttpStatusError(what, *response));
  }
  auto resources = ReadV2Resources(response->body);
  if (!resources) return Fail(what + ": " + withoutUser(resources.error().text, bridge.user));
  return resources;
}

Status HueClient::PutV2Resource(const HueBridge& bridge, std::string_view type,
                                std::string_view id, const nlohmann::ordered_json& body) {
  const std::string path = "/clip/v2/resource/" + std::string(type) + "/" + std::string(id);
  const std::string what = "PUT " + path;
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  HttpRequest request = v2Request(bridge, path);
  request.method = "PUT";
  request.body = body.dump();
  auto response = http.Perform(request);
  if (!response) {
    response.error().text = withoutUser(response.error().text, bridge.user);
    return FailWithContext(what, std::move(response.error()));
  }
  // The bridge's refusal names the reason in "errors" of any status.
  const auto answer = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  std::string description;
  bool hasData = false;
  // A body that is not JSON parses to a discarded value instead of throwing. It is no object, so
  // description stays empty and hasData false, and the status alone decides the result.
  if (answer.is_object()) {
    const auto errors = answer.find("errors");
    if (errors != answer.end() && errors->is_array() && !errors->empty() &&
        errors->front().is_object()) {
      description = errors->front().value("description", "");
    }
    const auto data = answer.find("data");
    hasData = data != answer.end() && data->is_array() && !data->empty();
  }
  if (response->status < 200 || response->status > 299) {
    Error error = HttpStatusError(what, *response);
    if (!description.empty()) {
      error.text += " (" + withoutUser(description.substr(0, 120), bridge.user) + ")";
    }
    return std::unexpected(std::move(error));
  }
  // A 2xx answer can carry errors and data together. {"errors":[{"description":"x"}],"data":[]}
  // fails with "x", while the same errors beside a non-empty data array count as success, since
  // the bridge took the change at least in part.
  if (!hasData && !description.empty()) {
    return Fail(ErrorKind::kApi,
                what + ": " + withoutUser(description.substr(0, 120), bridge.user));
  }
  return {};
}

Status HueClient::OpenEventStream(const HueBridge& asked, std::stop_token stop,
                                  const std::function<bool(std::string_view)>& onData,
                                  StreamOptions streamOptions) {
  // Resolved once for the whole stream: a redirect noted while it is open takes effect only at the
  // next call.
  const HueBridge bridge = upgrades.Apply(asked);
  const std::string what = "GET /eventstream/clip/v2";
  if (bridge.httpsPort == 0) return Fail(what + ": the bridge is not reached over HTTPS");
  HttpRequest request = v2Request(bridge, "/eventstream/clip/v2");
  request.headers.emplace_back("Accept", "text/event-stream");
  // Blocks until the stream is over, running onData on this thread. An end asked for through stop
  // or by onData returning false comes back as success, so an error here means the stream ended or
  // failed by itself.
  auto streamed = http.Stream(request, std::move(stop), onData, streamOptions);
  if (!streamed) {
    streamed.error().text = withoutUser(streamed.error().text, bridge.user);
    return FailWithContext(what, std::move(streamed.error()));
  }
  return {};
}

}  // namespace hue
