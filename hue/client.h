// The bridge client: every request the service makes of a Hue bridge (local REST API v1) and
// of the vendor's cloud discovery. Each call takes the bridge handle to use, so callers read
// the bridge slot at each use. Called from any thread; several at once is fine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hue/answers.h"
#include "hue/bridge_config.h"
#include "common/error.h"
#include "hue/http/http.h"
#include "hue/http/http_transport.h"
#include "hue/https_upgrade.h"
#include "hue/records.h"
#include "hue/v2_events.h"
#include "hue/v2_resources.h"

namespace hue {

inline constexpr std::string_view kDefaultDiscoveryUrl = "https://discovery.meethue.com/";

// TARVEL_HUE_DISCOVERY_URL when set and not empty, else kDefaultDiscoveryUrl.
std::string DiscoveryUrlFromEnv();

struct HueClientOptions {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds requestTimeout{10000};  // whole request, answer included
  std::string discoveryUrl = DiscoveryUrlFromEnv();
};

// The URL of a bridge request: "http://" in front of the host unless it already holds
// "http://" or "https://" (case ignored), then "api", the user and the segments joined with
// single slashes, no trailing slash. Empty parts are left out. The user is percent-encoded
// outside letters, digits and "-._~", so no token can change the path.
std::string BridgeUrl(const HueBridge& bridge, std::initializer_list<std::string_view> segments);

// "https://<host>:<httpsPort>" for a bridge reached over HTTPS, else "http://<host>" (or
// the host as it is when it holds "http://" or "https://"); no trailing slash.
std::string BridgeOrigin(const HueBridge& bridge);

// The certificate check every request to `bridge` carries: none over plain http, else the
// bridge id as common name and the handle's pinned key.
std::optional<TlsPeer> TlsPeerOf(const HueBridge& bridge);

// The error of a request that was refused because the bridge's certificate failed its check.
bool IsPeerRefused(const Error& error);

// The path part of BridgeUrl with the user shown as "<redacted>": the form error texts use.
std::string RedactedPath(const HueBridge& bridge, std::initializer_list<std::string_view> segments);

// Reads a cloud discovery answer as DiscoverBridges does: a v1 error array becomes its
// FormatBridgeError text, a non-2xx status "<what>: HTTP <status>", then the JSON array.
[[nodiscard]] Result<std::vector<HueBridge>> ReadDiscoveryResponse(const std::string& what,
                                                                   const HttpResponse& response);
// A status outside 2xx as an error of that kind ("<what>: HTTP <status>"), with the peer's
// Retry-After.
Error HttpStatusError(const std::string& what, const HttpResponse& response);

// The last answer of a list read, kept by a caller that polls the list, so that an answer
// identical to it byte for byte is not read again. Owned and used by one thread.
struct ListAnswerMemo {
  std::string url;   // holds the bridge user: never logged
  std::string body;  // empty: nothing remembered
};

class HueClient {
 public:
  HueClient();
  explicit HueClient(HueClientOptions options);
  // Sends every request through `transport` instead of an HttpClient of its own; the
  // transport must outlive the client. The options' time-outs are then the transport's
  // business.
  HueClient(HueClientOptions options, HttpTransport& transport);
  HueClient(const HueClient&) = delete;
  HueClient& operator=(const HueClient&) = delete;

  // `bridge` as it is reached now: over HTTPS when its plain address has redirected there
  // (every request of this client already goes there then).
  [[nodiscard]] HueBridge Reached(const HueBridge& bridge) const { return upgrades.Apply(bridge); }
  // Told, on the requesting thread, whenever a bridge redirects from plain HTTP to HTTPS; set
  // before the first request.
  void SetHttpsObserver(HttpsUpgrades::Observer observer) {
    upgrades.SetObserver(std::move(observer));
  }

  // Bridges on the local network from the cloud discovery (host and id of each).
  [[nodiscard]] Result<std::vector<HueBridge>> DiscoverBridges();
  // The cloud's raw answer, any status, for callers that read its status and headers
  // (CloudDiscovery). A transport failure reads "GET <url>: <reason>".
  [[nodiscard]] Result<HttpResponse> FetchCloudDiscovery();
  // "GET <discovery url>": how error texts name the cloud request.
  std::string CloudDiscoveryRequest() const;

  // GET /api/config without a user, which every bridge answers: who the bridge at this
  // address is. The handle's user is not sent.
  [[nodiscard]] Result<BridgeConfig> GetBridgeConfig(const HueBridge& bridge);

  // POST /api {"devicetype": ..., "generateclientkey": true}: the new user name. Refused with
  // "ERROR 101 []: \"link button not pressed\"" until the bridge's link button was pressed.
  [[nodiscard]] Result<std::string> RegisterUser(const HueBridge& bridge,
                                                 std::string_view deviceType);

  [[nodiscard]] Result<std::vector<HueLight>> GetLights(const HueBridge& bridge);
  [[nodiscard]] Result<HueLight> GetLight(const HueBridge& bridge, int id);
  // PUT /lights/<id>/state with `body` as it stands.
  [[nodiscard]] Status ChangeLightState(const HueBridge& bridge, int id,
                                        const nlohmann::ordered_json& body);


  // POST /lights with an empty body. The bridge's success entries as JSON text, for the log,
  // e.g. [{"/lights":"Searching for new devices"}].
  [[nodiscard]] Result<std::string> StartLightSearch(const HueBridge& bridge);
  [[nodiscard]] Result<NewLights> GetNewLights(const HueBridge& bridge);
  [[nodiscard]] Status DeleteLight(const HueBridge& bridge, int id);

  // Rooms, zones and the bridge's other groups; GET /groups lists neither group 0 (all
  // lights) nor anything of the scenes' light states.
  [[nodiscard]] Result<std::vector<HueGroup>> GetGroups(const HueBridge& bridge);
  [[nodiscard]] Result<HueGroup> GetGroup(const HueBridge& bridge, int id);
  [[nodiscard]] Result<std::vector<HueScene>> GetScenes(const HueBridge& bridge);
  // PUT /groups/<id>/action with `body` as it stands: one radio broadcast to every light of
  // the group ({"scene": id} recalls a stored scene).
  [[nodiscard]] Status ChangeGroupAction(const HueBridge& bridge, int id,
                                         const nlohmann::ordered_json& body);

  [[nodiscard]] Result<std::vector<HueRule>> GetRules(const HueBridge& bridge);
  [[nodiscard]] Result<std::vector<HueSensor>> GetSensors(const HueBridge& bridge);

  // As GetLights and GetSensors, but std::nullopt when the bridge answered exactly what `memo`
  // holds (same request, a 2xx status, the same bytes): the list is the one read last time.
  // A list read is remembered in `memo`; a failure forgets it.
  [[nodiscard]] Result<std::optional<std::vector<HueLight>>> GetLightsIfChanged(
      const HueBridge& bridge, ListAnswerMemo& memo);
  [[nodiscard]] Result<std::optional<std::vector<HueSensor>>> GetSensorsIfChanged(
      const HueBridge& bridge, ListAnswerMemo& memo);
  [[nodiscard]] Result<std::optional<std::vector<HueGroup>>> GetGroupsIfChanged(
      const HueBridge& bridge, ListAnswerMemo& memo);
  [[nodiscard]] Result<std::optional<std::vector<HueScene>>> GetScenesIfChanged(
      const HueBridge& bridge, ListAnswerMemo& memo);
  [[nodiscard]] Result<HueSensor> GetSensor(const HueBridge& bridge, int id);

  // HTTPS bridges only (client_stream.cc). GET /api/config over the handle's certificate
  // check: the key the bridge's certificate carries, to pin when the handle has none yet.
  [[nodiscard]] Result<std::string> ReadPeerKey(const HueBridge& bridge);
  // GET /clip/v2/resource/button with the user as hue-application-key: the button list as
  // ReadV2Buttons reads it.
  [[nodiscard]] Result<V2ButtonMap> GetV2Buttons(const HueBridge& bridge);
  // v2 resources (client_stream.cc), HTTPS bridges only, with the user as hue-application-key.
  // GET /clip/v2/resource/<type>, read by ReadV2Resources.
  [[nodiscard]] Result<V2Resources> GetV2Resources(const HueBridge& bridge, std::string_view type);
  // PUT /clip/v2/resource/<type>/<id> with `body`. A 429 or 503 is an error of kind
  // kHttpStatus with the bridge's Retry-After; errors in a 2xx answer without data, kApi.
  [[nodiscard]] Status PutV2Resource(const HueBridge& bridge, std::string_view type,
                                     std::string_view id, const nlohmann::ordered_json& body);
  // GET /eventstream/clip/v2 kept open: the body's bytes go to `onData` on the calling thread
  // until it returns false or `stop` is requested (both success), or the stream ends or fails
  // (the error says why, the user never in it).
  [[nodiscard]] Status OpenEventStream(const HueBridge& bridge, std::stop_token stop,
                                       const std::function<bool(std::string_view)>& onData,
                                       StreamOptions streamOptions = {});

 private:
  // Performs the request `build` makes for `bridge` as it is reached now. A plain HTTP answer
  // that redirects to HTTPS on the bridge's own address is followed: noted for every later
  // request, and the request sent again there (the same method and body); a redirect
  // anywhere else is an error. `usedUrl` gets the URL the answer came from.
  using RequestFor = std::function<HttpRequest(const HueBridge& reached)>;
  Result<HttpResponse> send(const HueBridge& bridge, const RequestFor& build,
                            std::string* usedUrl = nullptr);
  // The answer of a bridge request as JSON. Non-JSON answers and non-2xx statuses become
  // errors that start with `what` (the request with the user redacted); a v1 error array,
  // whatever the status, becomes FormatBridgeError's text. `user` is scrubbed from every
  // error text.
  static Result<nlohmann::ordered_json> readAnswer(const HttpResponse& response,
                                                   const std::string& what,
                                                   const std::string& user);
  template <class Record, class ReadList>
  Result<std::optional<std::vector<Record>>> getListIfChanged(const HueBridge& bridge,
                                                              std::string_view list,
                                                              ListAnswerMemo& memo,
                                                              ReadList readList);
  Result<nlohmann::ordered_json> callBridge(const HueBridge& bridge, std::string_view method,
                                            std::initializer_list<std::string_view> segments,
                                            std::optional<std::string> body, std::string& what);
  Status changeState(const HueBridge& bridge, int id, const nlohmann::ordered_json& body);

  // Set at construction, read-only after.
  const HueClientOptions options;
  std::unique_ptr<HttpClient> ownHttp;  // null when the transport was given
  HttpTransport& http;
  HttpsUpgrades upgrades;  // its own lock
};

}  // namespace hue
