// A simulated Hue bridge speaking the subset of the local v1 API the service uses, plus the
// vendor's cloud discovery answer and a control interface for tests and demos. A test fixture
// and demo tool, not part of the service. Handlers run on the HTTP server's worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/sim_limits.h"
#include "tools/sim_v2.h"

namespace tarvel::sim {

class TlsIdentity;

struct SimOptions {
  std::string bridgeId;                     // empty: the fixture's "bridge_id"
  std::vector<std::string> users;           // accepted besides the fixture's "users"
  int searchDelayMs = -1;                   // < 0: the fixture's "search_delay_ms" (else 3000)
  std::chrono::milliseconds linkWindow{30000};  // how long a press of the link button lasts
  bool announceHttps = false;  // the discovery answer gives the HTTPS address and "port"
  SimLimits limits;            // the rate limits and answer delay at start and after a reset
  std::string usersFile;       // registrations are saved here; empty: nowhere
  std::set<std::string> savedUsers;  // the users read from usersFile at start
  // The model the public configuration gives. "BSB003", the newest, answers every API request
  // on plain HTTP with a 301 redirect to HTTPS (POST /control/redirect changes that).
  std::string model = "BSB002";
  std::string replaces;  // the public configuration's "replacesbridgeid"; empty: null
};

class BridgeSimulator {
 public:
  // `fixture`: {"bridge_id", "users": [...], "search_delay_ms", "lights": {id: light},
  // "sensors": {id: sensor}, "rules": {id: rule}, "groups": {id: group}, "scenes": {id: scene},
  // "new_lights": {id: light found by a search}, and of the v2 side only "contact_sensors",
  // "smart_scenes" and "light_effects" (see the members below)}.
  BridgeSimulator(nlohmann::ordered_json fixture, SimOptions options);
  BridgeSimulator(const BridgeSimulator&) = delete;
  BridgeSimulator& operator=(const BridgeSimulator&) = delete;

  // "host:port" the discovery answer points at.
  void SetAdvertisedHost(std::string host);
  // Registers every handler on the plain HTTP server (on the HTTPS one when `secure`). The
  // simulator must outlive the server's use of them.
  void Mount(httplib::Server& server, bool secure = false);
  // The HTTPS server (sim_v2.cc): the v1 API as on HTTP, plus the v2 event stream and button
  // list. `tls` must outlive the simulator; control requests replace its certificate.
  void MountHttps(httplib::Server& server, TlsIdentity& tls);
  void SetHttpsPort(int port);

  // Where the bridge is now, "host:port", as the discovery and mDNS answers give it.
  std::string AdvertisedHost();
  const std::string& BridgeId() const { return bridgeId; }
  // What a move request calls: listen on host and port (0: any free one) instead, and
  // return the new "host:port" (nothing when that address cannot be bound).
  using Mover = std::function<std::optional<std::string>(const std::string& host, int port)>;
  void SetMover(Mover mover);
  // The UDP port of the mDNS responder, which GET /control/mdns reports; 0 for none.
  void SetMdnsPort(int port);

 private:
  using ojson = nlohmann::ordered_json;
  using Clock = std::chrono::steady_clock;

  // A bridge or discovery handler. It sets `outcome` when it did not carry the request out
  // ("rate_limited", "failed"), which the request log then shows.
  using BridgeHandler =
      std::function<void(const httplib::Request&, httplib::Response&, std::string& outcome)>;
  // Wraps a bridge or discovery handler: logs the request, applies the delay (with the
  // answer delay when `answerDelayed`), the forced status and any canned answer, then runs
  // `handler` and logs the answer's status.
  // On plain HTTP (not `secure`) an API request is answered with the redirect when one is set.
  httplib::Server::Handler bridgeRoute(BridgeHandler handler, bool answerDelayed = true,
                                       bool secure = false);
  void handleApi(const httplib::Request& req, httplib::Response& res, std::string& outcome);
  void handleRegister(const httplib::Request& req, httplib::Response& res);
  void handleDiscovery(const httplib::Request& req, httplib::Response& res);
  void mountControl(httplib::Server& server);
  // Moves, the cloud discovery's faults and the mDNS port (sim_net_control.cc).
  void mountNetControl(httplib::Server& server);
  // Where a plain HTTP request to `path` is sent instead, or empty (sim_net_control.cc).
  std::string redirectLocationLocked(const std::string& path) const;
  // GET /api/config without a user, as every bridge answers it.
  ojson publicConfig() const;
  // Device changes that also go out on the event stream, and the stream's controls (sim_v2.cc).
  void mountEventControl(httplib::Server& server);
  void handleEventStream(const httplib::Request& req, httplib::Response& res);
  void handleButtonList(const httplib::Request& req, httplib::Response& res);
  // Light changes as a person makes them, failures, groups and scenes (sim_light_control.cc),
  // the rate limits (sim_limits_control.cc).
  void mountLightControl(httplib::Server& server);
  void mountLimitsControl(httplib::Server& server);

  // All below run with mu held.
  void resetLocked();
  void advanceSearchLocked();
  ojson resourceLocked(const std::string& method, const std::string& path, const std::string& body);
  // Refuses a change past the rate limit or one set to fail; true when it answered `res`.
  bool refuseChangeLocked(const std::string& method, const std::string& path,
                          const std::string& body, httplib::Response& res, std::string& outcome);
  // A light's state change through the API (sim_light_state.cc): the bridge's answer.
  ojson setLightStateLocked(const std::string& id, const std::string& body);
  // Applies `body` to light `id`; the answer entries use `base` ("/lights/1/state").
  ojson applyLightStateLocked(const std::string& id, const ojson& body, const std::string& base);
  // Brings lights whose brightness or colour temperature is moving up to now; a value that
  // moved goes out on the event stream.
  void settleLightsLocked();
  // The v2 event of what changed in light `id`'s state since `before`, as a bridge sends for
  // every change however it was made; nothing when nothing changed.
  void emitLightChangeLocked(const std::string& id, const ojson& before);
  // A change as a person makes it (wall switch, vendor app): the record changes and the v2
  // event goes out. Keys a light cannot take are an error, or skipped when `skipUnfit`. The
  // error text, or empty.
  std::string personalChangeLocked(const std::string& id, const ojson& change, bool skipUnfit);
  // Drops a removed light from every group and scene, as the bridge does.
  void forgetLightLocked(const std::string& id);
  // Groups and scenes (sim_groups.cc).
  ojson groupRecordLocked(const std::string& id);
  ojson groupListLocked();
  ojson sceneListLocked();
  std::vector<std::string> groupLightsLocked(const std::string& id);
  ojson groupResourceLocked(const std::string& method, const std::vector<std::string>& parts,
                            const std::string& path, const std::string& body);
  ojson setGroupActionLocked(const std::string& id, const std::string& body);
  // Folds the keys of a change into a group's last "action".
  void recordGroupActionLocked(const std::string& id, const ojson& change);
  ojson& groupActionLocked(const std::string& id);
  // Writes fileUsers to the users file; failures go to standard error.
  void saveUsersLocked();
  std::string nextTimestampLocked();
  // v2 shapes of the v1 records, and publishing a change on the event stream.
  ojson v2ResourceLocked(const std::string& type, const std::string& kind, const std::string& id,
                         const std::string& key);
  ojson buttonListLocked();
  void emitLocked(ojson resource);
  // An event of `type` ("update", "add", "delete") with the one resource.
  void emitTypedLocked(const std::string& type, ojson resource);
  // The v2 resources the v1 API does not show (sim_v2_resources.cc): contact sensors, light
  // effects, rooms and zones, smart scenes; read, changed, and changed as a person would.
  void mountV2Resources(httplib::Server& server);
  void mountV2Control(httplib::Server& server);
  void handleV2Get(const httplib::Request& req, httplib::Response& res);
  void handleV2Put(const httplib::Request& req, httplib::Response& res, std::string& outcome);
  void resetV2Locked();
  // The "data" of GET /clip/v2/resource/<type>; null for a type the simulator does not serve.
  ojson v2ListLocked(const std::string& type);
  ojson contactResourceLocked(const std::string& key, const std::string& type);
  std::string groupV2IdLocked(const std::string& group);

  // Set at construction, read-only after.
  const ojson fixture;
  const SimOptions options;
  std::string bridgeId;

  std::mutex mu;
  // Everything below is guarded by mu.
  std::string advertisedHost = "127.0.0.1";
  ojson lights;
  ojson sensors;
  ojson rules;
  ojson groups;  // without group 0, which is all lights and only keeps its last action
  ojson groupZeroAction;
  ojson scenes;
  // By fixture key: {"name", "open", "battery", "tampered", "model_id", ...}.
  ojson contactDevices;
  // By fixture key: {"name", "group" (a v1 room or zone), "state"}.
  ojson smartScenes;
  // By v1 light: {"form": "effects_v2" or "effects", "values": [...], "running"}.
  ojson lightEffects;
  ojson newLightScript;
  std::set<std::string> users;
  std::set<std::string> fileUsers;  // what the users file holds (if any); survives a reset
  Clock::time_point linkPressedUntil{};
  int searchDelayMs = 3000;
  bool searchActive = false;
  Clock::time_point searchStarted{};
  ojson newLights = ojson::object();  // ids found by the last search, with their names
  std::string lastScan = "none";
  std::time_t lastStamp = 0;
  int delayMs = 0;
  std::condition_variable delayChanged;  // wakes delayed requests when the delay is changed
  int forcedStatus = 0;
  ojson discoveryOverride;                                    // null: answer with this bridge
  std::map<std::string, std::pair<int, std::string>> canned;  // "METHOD path" -> status, body
  ojson requests = ojson::array();
  uint64_t nextRequestSeq = 0;  // "seq" of the request log's entries
  SimLimits limits;
  ChangeWindow lightChanges;
  ChangeWindow groupChanges;
  // A light's next state changes answered with an API error instead of being carried out.
  struct Failure {
    int type = 201;
    int count = 0;
    std::string description;  // empty: the bridge's own text for `type`
  };
  std::map<std::string, Failure> failures;  // by light id
  // A light's brightness or colour temperature moving over a transition (bri_inc, ct_inc).
  struct Sweep {
    double from = 0;
    double to = 0;
    Clock::time_point start{};
    Clock::duration length{};
  };
  std::map<std::pair<std::string, std::string>, Sweep> sweeps;  // by light id and key
  // How the cloud discovery answers: "normal", "429", "503", "garbage" or "hang".
  std::string cloudMode = "normal";
  std::string cloudRetryAfter;           // the Retry-After of "429"; empty for none
  std::condition_variable cloudChanged;  // ends a hanging discovery request
  Mover mover;
  int mdnsPort = 0;
  int httpsPort = 0;
  // Plain HTTP API requests are redirected: "https" to this bridge's HTTPS port, an origin
  // ("https://127.0.0.2:8443", "http://...") to there, empty: not at all.
  std::string redirectTo;
  int redirectStatus = 301;
  TlsIdentity* tls = nullptr;  // set by MountHttps before serving

  EventHub events;  // its own lock, taken after mu
};

// Reads a fixture file; an empty object when the path is empty. Throws on unreadable JSON.
nlohmann::ordered_json LoadFixture(const std::string& path);

// Answers with `answer` as JSON, as every bridge and control route does.
void ReplyJson(httplib::Response& res, const nlohmann::ordered_json& answer, int status = 200);

// The v1 API's error answer: [{"error": {"type", "address", "description"}}].
nlohmann::ordered_json ErrorAnswer(int type, const std::string& address,
                                   const std::string& description);
// "/lights/1/state" gives {"lights", "1", "state"}.
std::vector<std::string> SplitPath(const std::string& path);
// A whole number in [lo, hi], or nothing.
std::optional<int64_t> IntIn(const nlohmann::ordered_json& value, int64_t lo, int64_t hi);

// Lights' records (sim_light_state.cc). The member `key` of `object`, or null when `object`
// is no object or has none.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& object, const char* key);
// The colour temperatures (mirek) a light takes: its "capabilities", else 153..500.
std::pair<int64_t, int64_t> CtRange(const nlohmann::ordered_json& light);
bool LightIsOn(const nlohmann::ordered_json& light);
// The CIE xy of a hue (0..65535) and saturation (0..254) at full brightness, rounded to four
// decimals as a bridge gives it (sim_light_control.cc).
std::pair<double, double> HsToXy(int64_t hue, int64_t sat);
// The value a light state parameter is stored with (bri and sat clamped to 1/0..254, xy to
// 0..1), or nothing when `value` is not one the bridge takes. Other keys pass unchanged.
std::optional<nlohmann::ordered_json> CheckedStateValue(const std::string& key,
                                                        const nlohmann::ordered_json& value);

}  // namespace tarvel::sim
