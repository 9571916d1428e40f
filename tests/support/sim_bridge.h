// Runs the build's simulated Hue bridge (tarvel-bridge-sim) as a process on a free loopback
// port for one test, and drives its control interface. Create it on a thread that outlives it
// (the simulator dies with that thread); the control calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hue/client.h"
#include "hue/records.h"

namespace httplib {
class Client;
}

namespace tarvel::testing {

// Pre-authorised user and bridge id the fixture gives the simulator unless told otherwise.
inline constexpr const char* kSimUser = "tarveltestuser00000000000000000000000001";
inline constexpr const char* kSimBridgeId = "001788FFFE4A7B01";
// A multicast group and port of the tests' own (administratively scoped), never the mDNS one.
inline constexpr const char* kTestMdnsGroup = "239.255.77.251";
inline constexpr uint16_t kTestMdnsPort = 15353;

struct SimBridgeOptions {
  std::string fixture;  // fixture file; empty: the shipped default fixture
  std::string bridgeId = kSimBridgeId;
  std::string user = kSimUser;         // accepted from the start; empty for none
  int searchDelayMs = 0;               // a light search finds the scripted lights after this
  std::vector<std::string> extraArgs;  // more command-line arguments
  std::string address = "127.0.0.1";   // any loopback address: 127.0.0.2, 127.0.0.3, ...
  // Answer mDNS queries: on a free UDP port of `address` (Unicast), or by joining the
  // multicast group kTestMdnsGroup:kTestMdnsPort (Group: only inside a network namespace the
  // test made itself).
  enum class Mdns { None, Unicast, Group } mdns = Mdns::None;
  // HTTPS is always served beside HTTP. The discovery answer gives its address and "port"
  // only when `announceHttps` is set.
  bool announceHttps = false;
  std::string tlsCommonName;  // empty: the bridge id in lower case, as bridges do
  std::string tlsKeyFile;     // keeps the key across restarts when set (a temp file path)
  // Load: light changes (PUT .../lights/<id>/state) and group changes (PUT .../groups/<id>/
  // action) past this many within any second are refused; 0 for no limit.
  int rateLimit = 0;
  int groupRateLimit = 0;
  // The refusal: "429" (HTML page, with Retry-After: retryAfterS when > 0), "503" (no body)
  // or "901" (HTTP 200 with API error 901).
  std::string overload = "429";
  int retryAfterS = 0;
  int answerDelayMs = 0;  // every bridge API answer waits this long
  std::string usersFile;  // registered users are kept here across restarts (a temp file path)
  // "BSB003": plain HTTP API requests are answered with a 301 redirect to HTTPS.
  std::string model;          // empty: the simulator's default ("BSB002")
  std::string replaces;       // "replacesbridgeid" of the public configuration; empty: null
};

// The load settings changed at run time; members left empty stay as they are.
struct SimLimits {
  std::optional<int> rateLimit{};
  std::optional<int> groupRateLimit{};
  std::optional<std::string> overload{};  // "429", "503" or "901"
  std::optional<int> retryAfterS{};       // 0: no Retry-After
  std::optional<int> answerDelayMs{};
};

// One request the simulator received on its bridge or discovery side.
struct SimRequest {
  std::string method;
  std::string path;  // "/api/<user>/lights/3/state", "/discovery"
  std::string body;
  std::string contentType;
  int remotePort = -1;  // the client's port: equal ports mean a reused connection
  int status = 0;       // the HTTP status answered; 0 while the request waits for its answer
  // Why the bridge did not carry the request out: "rate_limited" (past the rate limit),
  // "failed" (FailNextChanges), "forced" (SetFailureStatus), "canned" (SetCannedAnswer);
  // empty when it did.
  std::string outcome;
  bool tls = false;  // received on the HTTPS side
  bool refused() const { return !outcome.empty(); }
};

// Bridge client options for the simulator: short time-outs, no cloud discovery.
hue::HueClientOptions SimClientOptions();

// How a simulator run with `args` (after the program name) ended: for tests of start-up
// failures. exitStatus is -1 when it was still running at `timeout` (it is then killed).
struct SimExit {
  int exitStatus = -1;
  std::string standardError;
};
SimExit RunSimulatorToExit(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

class SimBridge {
 public:
  explicit SimBridge(SimBridgeOptions options = {});
  ~SimBridge();
  SimBridge(const SimBridge&) = delete;
  SimBridge& operator=(const SimBridge&) = delete;

  // False when the simulator did not start (the test has then already failed).
  bool ok() const { return currentPort > 0; }
  int port() const { return currentPort; }
  std::string address() const;       // the loopback address it listens on now
  std::string host() const;          // "<address>:<port>", as the discovery answer gives it
  std::string url() const;           // "http://127.0.0.1:<port>"
  std::string discoveryUrl() const;  // url() + "/discovery"
  const std::string& user() const { return options.user; }
  const std::string& bridgeId() const { return options.bridgeId; }
  // A complete handle for the pre-authorised user.
  hue::HueBridge Handle() const { return hue::HueBridge{host(), user(), bridgeId()}; }
  int httpsPort() const { return httpsServerPort; }
  std::string httpsUrl() const;  // "https://127.0.0.1:<https port>"

  // Ends the simulator: its port refuses connections, as a bridge that is switched off.
  void Stop();
  // "running", or how the process ended ("exited with status 66", "killed by signal 9"), for
  // a failed test's evidence. Call it from the thread that made the simulator.
  std::string ProcessState();
  // Starts it again on the same ports, with the fixture's records (a bridge after a reboot).
  // Set tlsKeyFile for it to keep its key, as a real bridge does.
  bool Restart();

  // Control interface; each returns true when the simulator accepted the change.
  bool PressLinkButton();
  bool ReleaseLinkButton();
  // Merges keys into a sensor's state with a new "lastupdated" (unless `state` holds one).
  bool SetSensorState(int id, const nlohmann::json& state);
  bool SetSensorConfig(int id, const nlohmann::json& config);
  // Merges keys into a light's state, as a wall switch or the vendor's app would.
  bool SetLightState(int id, const nlohmann::json& state);
  bool PutLight(int id, const nlohmann::json& light);  // adds or replaces a whole record
  bool PutSensor(int id, const nlohmann::json& sensor);
  bool RemoveLight(int id);
  bool RemoveSensor(int id);
  // Every bridge and discovery request waits this long before it is answered.
  bool SetDelay(std::chrono::milliseconds delay);
  // Every bridge and discovery request is answered with this HTTP status; 0 ends that.
  bool SetFailureStatus(int status);
  // The discovery answer (a JSON array of {"id", "internalipaddress"}); Reset... restores it.
  bool SetDiscovery(const nlohmann::json& entries);
  bool ResetDiscovery();
  // A search finds `newLights` ({id: light record}) after `delay`; null keeps the script.
  bool SetSearch(std::chrono::milliseconds delay, const nlohmann::json& newLights = nullptr);
  // Serves `body` verbatim with `status` for one method and full path ("/api/<user>/lights").
  bool SetCannedAnswer(const std::string& method, const std::string& path, const std::string& body,
                       int status = 200);
  bool ClearCannedAnswers();
  bool Reset();  // back to the fixture: records, users, settings, request log
  // How the cloud discovery endpoint answers: "normal", "429" (with `retryAfter` as its
  // Retry-After header unless empty), "503", "garbage" (not JSON) or "hang" (no answer until
  // the mode changes).
  bool SetCloudDiscovery(const std::string& mode, const std::string& retryAfter = "");
  // Plain HTTP API requests are redirected with `status`: `to` "https" to the simulator's
  // HTTPS port, an origin ("https://127.0.0.2:1234") to there, "" not at all.
  bool SetRedirect(const std::string& to, int status = 301);
  // Makes the bridge listen on `address`:`port` (0: a free port) instead; the old address
  // then refuses connections, and the discovery and mDNS answers name the new one. The
  // control calls follow the bridge.
  bool MoveTo(const std::string& address, int port = 0);
  // The UDP port of the unicast mDNS responder (Mdns::Unicast), else 0.
  int mdnsPort() const { return mdnsResponderPort; }
  // GET /api/config without a user; null on failure.
  nlohmann::json PublicConfig();
  std::vector<SimRequest> Requests();
  bool ClearRequests();
  std::vector<std::string> Users();
  // GET /api/<user><path> as the pre-authorised user, e.g. Resource("/lights/1"); null on
  // failure.
  nlohmann::json Resource(const std::string& path);
  // Device changes that also go out on the event stream, as on a real bridge. A button
  // press is "initial_press" then "short_release" (a tap switch: "initial_press" only);
  // `events` gives another sequence ("repeat", "long_release", ...).
  bool PressButton(int sensor, int button, const std::vector<std::string>& events = {});
  bool TriggerMotion(int sensor, bool presence = true);
  bool SetTemperature(int sensor, int hundredths);  // v1 unit: 2150 is 21.5 degrees
  bool SetLightLevel(int sensor, int lightlevel);
  bool SetBattery(int sensor, int percent);
  // A light switched at the wall or in the vendor's app; `bri` < 0 leaves brightness alone.
  bool SwitchLightAtWall(int light, bool on, int bri = -1);
  // Ends every open event stream / keeps them open but sends nothing more on them. Streams
  // opened afterwards work normally.
  bool DropEventStream();
  bool SilenceEventStream();
  int OpenEventStreams();  // open and not silenced; -1 on failure
  bool WaitForEventStreams(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Presents a new certificate with `commonName` (empty: the bridge id in lower case), with a
  // new key when `newKey`. The SHA-256 of the public key now presented, or "" on failure.
  std::string SetCertificate(const std::string& commonName, bool newKey);
  std::string CertificateKeySha256();

  // The load settings now (all members set), or nothing on failure / changes them.
  std::optional<SimLimits> Limits();
  bool SetLimits(const SimLimits& limits);
  // The next `count` state changes of `light` get API error `type` (201: "parameter, <key>,
  // is not modifiable. Device is set to off.", 6, 7, 3, 901, ...) in a 200 answer and are not
  // carried out; one error per parameter, as a bridge answers. A count of 0 ends it.
  bool FailNextChanges(int light, int type, int count = 1);
  // A light changed at the wall or in the vendor's app: any of {"on", "bri", "hue", "sat",
  // "xy", "ct"}; the v2 event (on, dimming.brightness, color.xy, color_temperature.mirek)
  // goes out. False when the light has no state for one of the keys (xy on light 2).
  bool WallChange(int light, const nlohmann::json& change);
  // A group switched in the vendor's app (0: all lights); each light takes what it can.
  bool GroupChange(int group, const nlohmann::json& change);
  // Adds or replaces a group {"id": "7", "name", "lights": ["1"], "type", "class", ...} /
  // removes one.
  bool PutGroup(const nlohmann::json& group);
  bool RemoveGroup(int group);
  // Adds or replaces a scene {"id", "name", "group" (or none: a LightScene), "lightstates":
  // {light: state}, ...}; the members a bridge adds are filled in / removes one.
  bool PutScene(const nlohmann::json& scene);
  bool DeleteScene(const std::string& id);
  // The records as the API gives them (GET /lights/<id>, /groups/<id>, /scenes/<id>); null
  // on failure, an error answer for an unknown id.
  nlohmann::json Light(int id);
  nlohmann::json Group(int id);
  nlohmann::json Scene(const std::string& id);

  // The v2-only devices. A contact sensor of the fixture ("1": the front door) changes as the
  // door does: {"open": bool}, {"tampered": bool}, {"battery": percent}; its v2 events go out.
  bool ChangeContact(const std::string& key, const nlohmann::json& change);
  // Pairs (adds or replaces) / removes a contact sensor {"name", "open", "battery", ...}; an
  // "add" / "delete" event goes out.
  bool PutContact(const std::string& key, const nlohmann::json& contact);
  bool RemoveContact(const std::string& key);
  // {"contact_sensors", "smart_scenes" (each with its "state" and "recalls"),
  // "light_effects" (each with its "running")}; null on failure.
  nlohmann::json V2State();

  // Waits until some received request satisfies `match`, or `timeout` passes.
  bool WaitForRequest(const std::function<bool(const SimRequest&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool start();
  bool send(const std::string& method, const std::string& path, const std::string& body,
            std::string* answer = nullptr);

  const SimBridgeOptions options;
  pid_t simulatorPid = -1;
  std::atomic<int> currentPort = 0;
  int mdnsResponderPort = 0;
  int httpsServerPort = 0;
  mutable std::mutex mu;
  std::string currentAddress;                // guarded by mu
  std::unique_ptr<httplib::Client> control;  // guarded by mu
};

}  // namespace tarvel::testing
