/*
 * Talks to a bridge over HTTP or HTTPS and to the cloud discovery, and turns the responses into
 * records or errors. A typed call goes through callBridge, which builds the request, lets send
 * carry it out and readAnswer judge the response; a reader from the answers or configuration code
 * then makes the record. The polling calls take a path of their own that compares the body with
 * the previous one before parsing. send can move a bridge from HTTP to HTTPS and notes that in
 * `upgrades`, which later requests consult.
 */
#include "hue/client.h"

#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace hue {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kRedacted = "<redacted>";

// Escapes all but letters, digits and four marks, so that a user cannot break up the path: "a b/c"
// becomes "a%20b%2Fc". The loop variable is unsigned because a negative char is invalid for
// isalnum and would index outside kHex.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string_view trimSlashes(std::string_view part) {
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  while (!part.empty() && part.back() == '/') part.remove_suffix(1);
  return part;
}

// "/api/<user>/<segments...>" with the user as given (already encoded or redacted).
std::string joinPath(std::string_view user, std::initializer_list<std::string_view> segments) {
  // Empty parts vanish together with their slash: no user and the segment "config" give
  // "/api/config", and no segments at all give "/api".
  std::string path = "/api";
  auto add = [&path](std::string_view part) {
    part = trimSlashes(part);
    if (part.empty()) return;
    path.push_back('/');
    path.append(part);
  };
  add(user);
  for (std::string_view segment : segments) add(segment);
  return path;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text is found at every position, so the loop below would not end.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// The user never leaves the client: not in texts built here, nor in texts from the bridge
// that might quote the URL.
std::string scrub(std::string text, const std::string& user) {
  if (!user.empty()) {
    replaceAll(text, user, kRedacted);
    const std::string encoded = percentEncode(user);
    // The URL carries the encoded spelling, so a text that quotes it would slip past a search for
    // the plain user: "a/b" stands there as "a%2Fb".
    if (encoded != user) replaceAll(text, encoded, kRedacted);
  }
  return text;
}

// Puts the request in front of an error text and passes a success through unchanged. Used for the
// readers, whose own texts do not name the request.
template <class T>
Result<T> withContext(Result<T> result, const std::string& what) {
  if (!result) return FailWithContext(what, std::move(result.error()));
  return result;
}

// A transport failure of `what`, its kind kept and the user scrubbed from its text.
std::unexpected<Error> transportFailure(const std::string& what, Error error,
                                        const std::string& user) {
  // Scrubbed after joining, so that both the transport's text and `what` are covered.
  error.text = scrub(what + ": " + error.text, user);
  return std::unexpected(std::move(error));
}

// Retry-After in its delta-seconds form; an HTTP date is not worth a clock for a bridge.
std::optional<std::chrono::milliseconds> retryAfterOf(const HttpResponse& response) {
  const auto header = response.Header("Retry-After");
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int64_t seconds = 0;
  // Nine digits at most keep the sum far from overflow, also once it is converted to milliseconds.
  // Longer values, signs and dates all count as no Retry-After.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

std::unexpected<Error> statusFailure(const std::string& what, const HttpResponse& response) {
  return std::unexpected(HttpStatusError(what, response));
}

// The bridge's own refusal, its type as the code.
std::unexpected<Error> apiFailure(const HueBridgeError& error, const std::string& user) {
  return Fail(ErrorKind::kApi, scrub(FormatBridgeError(error), user), static_cast<int>(error.type));
}

// For calls whose caller needs to know only whether the change was accepted; the entries are
// dropped.
Status asStatus(const Result<SuccessEntries>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

Error HttpStatusError(const std::string& what, const HttpResponse& response) {
  // The status is both in the text and the error's code, as in "GET /api/config: HTTP 503" with
  // code 503.
  Error error{what + ": HTTP " + std::to_string(response.status), ErrorKind::kHttpStatus,
              response.status};
  error.retryAfter = retryAfterOf(response);
  return error;
}

std::string DiscoveryUrlFromEnv() {
  const char* url = std::getenv("TARVEL_HUE_DISCOVERY_URL");
  // A variable that is set but empty counts as unset.
  if (url != nullptr && *url != '\0') return url;
  return std::string(kDefaultDiscoveryUrl);
}

std::string BridgeOrigin(const HueBridge& bridge) {
  std::string_view host = bridge.host;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (bridge.httpsPort != 0) {
    // The discovery gives the address and the port apart; a scheme is never part of it.
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
      host.remove_prefix(scheme + 3);
    }
    return "https://" + std::string(host) + ":" + std::to_string(bridge.httpsPort);
  }
  std::string origin;
  // Without an HTTPS port, a scheme given in the host is kept, in any case of letters; a bare host
  // gets http.
  if (!tarvel::ContainsNoCase(host, "http://") && !tarvel::ContainsNoCase(host, "https://"))
    origin = "http://";
  origin.append(host);
  return origin;
}

std::optional<TlsPeer> TlsPeerOf(const HueBridge& bridge) {
  // No HTTPS port means plain HTTP, where there is no certificate to check. Otherwise the peer is
  // described by the bridge's id and the key held in the handle.
  if (bridge.httpsPort == 0) return std::nullopt;
  return TlsPeer{bridge.id, bridge.tlsKey};
}

bool IsPeerRefused(const Error& error) { return error.kind == ErrorKind::kPeerRefused; }

std::string BridgeUrl(const HueBridge& bridge, std::initializer_list<std::string_view> segments) {
  // The user is encoded here and nowhere later, since joinPath takes it as it is. Segments are not
  // encoded, so callers must pass text that is fit for a path.
  return BridgeOrigin(bridge) + joinPath(percentEncode(bridge.user), segments);
}

std::string RedactedPath(const HueBridge& bridge,
                         std::initializer_list<std::string_view> segments) {
  // An empty user stays empty, so that the path in an error text has the same shape as the one
  // requested.
  return joinPath(bridge.user.empty() ? std::string_view() : kRedacted, segments);
}

HueClient::HueClient() : HueClient(HueClientOptions{}) {}

// Inside the initializers `options` means the parameter, which has been moved from by the time the
// timeouts are read; hence this->options. This relies on the class declaring options before
// ownHttp, and ownHttp before http.
HueClient::HueClient(HueClientOptions options)
    : options(std::move(options)),
      ownHttp(std::make_unique<HttpClient>(
          HttpTimeouts{this->options.connectTimeout, this->options.requestTimeout})),
      http(*ownHttp) {}

// The transport is borrowed: ownHttp stays empty, and the caller must keep the transport alive as
// long as the client.
HueClient::HueClient(HueClientOptions options, HttpTransport& transport)
    : options(std::move(options)), http(transport) {}

// `build` may run twice, with different handles, so it must take address and peer from its
// argument and must not use up what it captures. The response is returned whatever its status;
// judging it is left to the caller.
Result<HttpResponse> HueClient::send(const HueBridge& bridge, const RequestFor& build,
                                     std::string* usedUrl) {
  const HueBridge reached = upgrades.Apply(bridge);
  HttpRequest request = build(reached);
  auto response = http.Perform(request);
  if (response && reached.httpsPort == 0) {
    // Three outcomes: an error means the redirect cannot be followed and fails the request, an
    // empty value means the response stands as it is, and a port means the bridge wants HTTPS.
    auto httpsPort = HttpsPortOfRedirect(request.url, *response);
    if (!httpsPort) return std::unexpected(httpsPort.error());
    if (*httpsPort) {
      // Sent again over HTTPS, the same method and body; never over plain HTTP again.
      request = build(upgrades.Note(reached, **httpsPort));
      response = http.Perform(request);
    }
  }
  // Taken after the last attempt, so the caller learns the URL that was really used, also when
  // that attempt failed. An error from reading the redirect returns earlier and leaves usedUrl
  // untouched.
  if (usedUrl) *usedUrl = std::move(request.url);
  return response;
}

// The order of the checks decides which error is told. The bridge's own error comes first, being
// the most exact, whatever the HTTP status. The status comes next, so a 404 with an HTML page
// reads as HTTP 404 and not as "answer is not JSON". Only a 2xx response can fail for its syntax.
Result<ojson> HueClient::readAnswer(const HttpResponse& response, const std::string& what,
                                    const std::string& user) {
  auto answer = ParseAnswer(response.body);
  if (answer) {
    if (auto error = FirstBridgeError(*answer)) return apiFailure(*error, user);
  }
  if (response.status < 200 || response.status > 299) return statusFailure(what, response);
  if (!answer) return FailWithContext(what, std::move(answer.error()));
  return answer;
}

// An empty optional means the list is the same as last time; a vector, even an empty one, is a new
// list. The memo belongs to the caller and holds the URL and body of the last answer that was read
// successfully.
template <class Record, class ReadList>
Result<std::optional<std::vector<Record>>> HueClient::getListIfChanged(const HueBridge& bridge,
                                                                       std::string_view list,
                                                                       ListAnswerMemo& memo,
                                                                       ReadList readList) {
  const std::string what = "GET " + RedactedPath(bridge, {list});
  std::string url;
  auto response = send(
      bridge,
      [&](const HueBridge& reached) {
        HttpRequest request;
        request.url = BridgeUrl(reached, {list});
        request.tlsPeer = TlsPeerOf(reached);
        return request;
      },
      &url);
  if (!response) {
    // Forgetting the last answer makes the next good one count as changed, so the caller gets a
    // full list after an outage even if nothing differs.
    memo = {};
    return transportFailure(what, std::move(response.error()), bridge.user);
  }
  // The body is compared byte for byte, which spares parsing. The URL must match too, because
  // another bridge or user could give an equal body. An empty memo does not match.
  if (response->status >= 200 && response->status <= 299 && !memo.body.empty() &&
      memo.url == url && memo.body == response->body) {
    return std::nullopt;
  }
  // Cleared before reading, so that an unreadable answer is read and reported again at the next
  // poll instead of passing as unchanged.
  memo = {};
  // The lambda is there for its scope: the parsed tree dies at its end, before the trim below.
  // Moving `answer` out of it would keep the tree alive and defeat the trim.
  Result<std::vector<Record>> records = [&]() -> Result<std::vector<Record>> {
    auto answer = readAnswer(*response, what, bridge.user);
    if (!answer) return std::unexpected(answer.error());
    return withContext(readList(*answer), what);
  }();
  // The answer's JSON tree is several times the answer's size and is gone now: hand its pages
  // back, so that the service at rest does not keep the peak of its largest list resident.
  // Only a changed answer gets here, and the trim costs microseconds.
  malloc_trim(0);
  if (!records) return std::unexpected(records.error());
  // Reached only for a list that could be read. The URL is the one send reported, so after a
  // switch to HTTPS the memo holds the https form, and a later poll sent there can match.
  memo.url = std::move(url);
  memo.body = std::move(response->body);
  return std::optional<std::vector<Record>>(std::move(*records));
}

Result<ojson> HueClient::callBridge(const HueBridge& bridge, std::string_view method,
                                    std::initializer_list<std::string_view> segments,
                                    std::optional<std::string> body, std::string& what) {
  // Set before sending, so that the caller can use it for its own errors too, whichever way the
  // call ends. It holds the redacted path and may go into any text.
  what = std::string(method) + " " + RedactedPath(bridge, segments);
  auto response = send(bridge, [&](const HueBridge& reached) {
    HttpRequest request;
    request.method = method;
    request.url = BridgeUrl(reached, segments);
    // Copied rather than moved, since a redirect makes send build the request a second time and
    // the body must still be there.
    request.body = body;
    request.direct = true;
    request.tlsPeer = TlsPeerOf(reached);  // every request to an HTTPS bridge checks its peer
    return request;
  });
  if (!response) return transportFailure(what, std::move(response.error()), bridge.user);
  return readAnswer(*response, what, bridge.user);
}

// Judges the response in the same order as readAnswer: bridge error, status, syntax. It needs no
// client, so a response fetched earlier can be read by it; there is no user to scrub, hence the
// empty text.
Result<std::vector<HueBridge>> ReadDiscoveryResponse(const std::string& what,
                                                     const HttpResponse& response) {
  auto answer = ParseAnswer(response.body);
  if (answer) {
    if (auto error = FirstBridgeError(*answer)) return apiFailure(*error, "");
  }
  if (response.status < 200 || response.status > 299) return statusFailure(what, response);
  if (!answer) return FailWithContext(what, std::move(answer.error()));
  return withContext(ReadDiscoveryAnswer(*answer), what);
}

std::string HueClient::CloudDiscoveryRequest() const { return "GET " + options.discoveryUrl; }

// Goes straight to the transport and not through send, as there is no bridge handle that could be
// upgraded to HTTPS. Only a transport failure is an error here; a bad status is left to
// ReadDiscoveryResponse.
Result<HttpResponse> HueClient::FetchCloudDiscovery() {
  HttpRequest request;
  request.url = options.discoveryUrl;
  request.direct = false;
  auto response = http.Perform(request);
  if (!response) return FailWithContext(CloudDiscoveryRequest(), std::move(response.error()));
  return response;
}

Result<std::vector<HueBridge>> HueClient::DiscoverBridges() {
  auto response = FetchCloudDiscovery();
  if (!response) return std::unexpected(response.error());
  return ReadDiscoveryResponse(CloudDiscoveryRequest(), *response);
}

Result<BridgeConfig> HueClient::GetBridgeConfig(const HueBridge& bridge) {
  // The user is cleared on a copy, so the request goes to "/api/config" and the caller's handle
  // keeps its user.
  HueBridge noUser = bridge;
  noUser.user.clear();
  std::string what;
  auto answer = callBridge(noUser, "GET", {"config"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadBridgeConfig(*answer), what);
}

Result<std::string> HueClient::RegisterUser(const HueBridge& bridge, std::string_view deviceType) {
  HueBridge noUser = bridge;
  noUser.user.clear();
  // Pairs that start with a string make the library build an object here, not an array.
  const ojson body = {{"devicetype", deviceType}, {"generateclientkey", true}};
  std::string what;
  // With neither user nor segments the path is just "/api".
  auto answer = callBridge(noUser, "POST", {},
                           body.dump(-1, ' ', false, ojson::error_handler_t::replace), what);
  if (!answer) return std::unexpected(answer.error());
  auto entries = withContext(ReadSuccessEntries(*answer), what);
  if (!entries) return std::unexpected(entries.error());
  auto user = entries->merged.find("username");
  // The type is tested before the text is read, because get would throw on a value that is not a
  // string. An empty username counts as none, as it could not serve as a user.
  if (user == entries->merged.end() || !user->is_string() || user->get<std::string>().empty()) {
    return Fail(what + ": answer has no username");
  }
  return user->get<std::string>();
}

Result<std::vector<HueLight>> HueClient::GetLights(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "GET", {"lights"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  // Transport, status and bridge errors have come back from callBridge already worded; only the
  // reader's own errors still need the request put in front. The other typed calls work the same
  // way.
  return withContext(ReadLightList(*answer), what);
}

Result<HueLight> HueClient::GetLight(const HueBridge& bridge, int id) {
  const std::string idText = std::to_string(id);
  std::string what;
  auto answer = callBridge(bridge, "GET", {"lights", idText}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  // The reader is given the id that was asked for, where a list takes it from the key.
  return withContext(ReadLightAnswer(id, *answer), what);
}

Status HueClient::changeState(const HueBridge& bridge, int id, const ojson& body) {
  const std::string idText = std::to_string(id);
  std::string what;
  // Texts from the hub may hold bytes that are not UTF-8: they go out replaced, never thrown.
  auto answer = callBridge(bridge, "PUT", {"lights", idText, "state"},
                           body.dump(-1, ' ', false, ojson::error_handler_t::replace), what);
  if (!answer) return std::unexpected(answer.error());
  // readAnswer has already turned an error entry into a failure, so a change refused in part is an
  // error as a whole. What can still fail here is an answer that is not an array.
  return asStatus(withContext(ReadSuccessEntries(*answer), what));
}

Status HueClient::ChangeLightState(const HueBridge& bridge, int id, const ojson& body) {
  return changeState(bridge, id, body);
}

Result<std::string> HueClient::StartLightSearch(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "POST", {"lights"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  auto entries = withContext(ReadSuccessEntries(*answer), what);
  if (!entries) return std::unexpected(entries.error());
  // Rebuilt as an array of the success values alone, so the caller gets them as one JSON text.
  ojson list = ojson::array();
  for (const auto& entry : entries->entries) list.push_back(entry);
  // Plain dump would throw on invalid UTF-8, but these texts came through the parser, which
  // rejects it.
  return scrub(list.dump(), bridge.user);
}

Result<NewLights> HueClient::GetNewLights(const HueBridge& bridge) {
  std::string what;
  // "new" stands where an id would, so this asks for the result of a search and not for one light.
  auto answer = callBridge(bridge, "GET", {"lights", "new"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadNewLights(*answer), what);
}

Status HueClient::DeleteLight(const HueBridge& bridge, int id) {
  const std::string idText = std::to_string(id);
  std::string what;
  auto answer = callBridge(bridge, "DELETE", {"lights", idText}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return asStatus(withContext(ReadSuccessEntries(*answer), what));
}

Result<std::vector<HueGroup>> HueClient::GetGroups(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "GET", {"groups"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadGroupList(*answer), what);
}

Result<HueGroup> HueClient::GetGroup(const HueBridge& bridge, int id) {
  const std::string idText = std::to_string(id);
  std::string what;
  auto answer = callBridge(bridge, "GET", {"groups", idText}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadGroupAnswer(id, *answer), what);
}

Result<std::vector<HueScene>> HueClient::GetScenes(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "GET", {"scenes"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadSceneList(*answer), what);
}

Status HueClient::ChangeGroupAction(const HueBridge& bridge, int id, const ojson& body) {
  const std::string idText = std::to_string(id);
  std::string what;
  auto answer = callBridge(bridge, "PUT", {"groups", idText, "action"},
                           body.dump(-1, ' ', false, ojson::error_handler_t::replace), what);
  if (!answer) return std::unexpected(answer.error());
  return asStatus(withContext(ReadSuccessEntries(*answer), what));
}

Result<std::vector<HueRule>> HueClient::GetRules(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "GET", {"rules"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadRuleList(*answer), what);
}

Result<std::vector<HueSensor>> HueClient::GetSensors(const HueBridge& bridge) {
  std::string what;
  auto answer = callBridge(bridge, "GET", {"sensors"}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  return withContext(ReadSensorList(*answer), what);
}

Result<std::optional<std::vector<HueLight>>> HueClient::GetLightsIfChanged(const HueBridge& bridge,
                                                                           ListAnswerMemo& memo) {
  // The record type must be named because it occurs only in the return type and cannot be deduced.
  // Use one memo per list: shared between two lists, the URLs would differ at each switch and the
  // answer would be parsed anew.
  return getListIfChanged<HueLight>(bridge, "lights", memo, ReadLightList);
}

Result<std::optional<std::vector<HueSensor>>> HueClient::GetSensorsIfChanged(
    const HueBridge& bridge, ListAnswerMemo& memo) {
  return getListIfChanged<HueSensor>(bridge, "sensors", memo, ReadSensorList);
}

Result<std::optional<std::vector<HueGroup>>> HueClient::GetGroupsIfChanged(const HueBridge& bridge,
                                                                           ListAnswerMemo& memo) {
  return getListIfChanged<HueGroup>(bridge, "groups", memo, ReadGroupList);
}

Result<std::optional<std::vector<HueScene>>> HueClient::GetScenesIfChanged(const HueBridge& bridge,
                                                                           ListAnswerMemo& memo) {
  return getListIfChanged<HueScene>(bridge, "scenes", memo, ReadSceneList);
}

Result<HueSensor> HueClient::GetSensor(const HueBridge& bridge, int id) {
  const std::string idText = std::to_string(id);
  std::string what;
  auto answer = callBridge(bridge, "GET", {"sensors", idText}, std::nullopt, what);
  if (!answer) return std::unexpected(answer.error());
  // An answer that is valid JSON but not an object fails here, with the request in front of the
  // text.
  return withContext(ReadSensorAnswer(id, *answer), what);
}

}  // namespace hue
