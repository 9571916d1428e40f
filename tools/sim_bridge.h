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

#include "tools/sim_v2.h"

namespace tarvel::sim {

class TlsIdentity;

struct SimOptions {
  std::string bridgeId;                     // empty: the fixture's "bridge_id"
  std::vector<std::string> users;           // accepted besides the fixture's "users"
  int searchDelayMs = -1;                   // < 0: the fixture's "search_delay_ms" (else 3000)
  std::chrono::milliseconds linkWindow{30000};  // how long a press of the link button lasts
  bool announceHttps = false;  // the discovery answer gives the HTTPS address and "port"
};

class BridgeSimulator {
 public:
  // `fixture`: {"bridge_id", "users": [...], "search_delay_ms", "lights": {id: light},
  // "sensors": {id: sensor}, "rules": {id: rule}, "new_lights": {id: light found by a search}}.
  BridgeSimulator(nlohmann::ordered_json fixture, SimOptions options);
  BridgeSimulator(const BridgeSimulator&) = delete;
  BridgeSimulator& operator=(const BridgeSimulator&) = delete;

  // "host:port" the discovery answer points at.
  void SetAdvertisedHost(std::string host);
  // Registers every handler. The simulator must outlive the server's use of them.
  void Mount(httplib::Server& server);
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

  // Wraps a bridge or discovery handler: logs the request, applies the delay, the forced
  // status and any canned answer, then runs `handler`.
  httplib::Server::Handler bridgeRoute(httplib::Server::Handler handler);
  void handleApi(const httplib::Request& req, httplib::Response& res);
  void handleRegister(const httplib::Request& req, httplib::Response& res);
  void handleDiscovery(const httplib::Request& req, httplib::Response& res);
  void mountControl(httplib::Server& server);
  // Moves, the cloud discovery's faults and the mDNS port (sim_net_control.cc).
  void mountNetControl(httplib::Server& server);
  // GET /api/config without a user, as every bridge answers it.
  ojson publicConfig() const;
  // Device changes that also go out on the event stream, and the stream's controls (sim_v2.cc).
  void mountEventControl(httplib::Server& server);
  void handleEventStream(const httplib::Request& req, httplib::Response& res);
  void handleButtonList(const httplib::Request& req, httplib::Response& res);

  // All below run with mu held.
  void resetLocked();
  void advanceSearchLocked();
  ojson resourceLocked(const std::string& method, const std::string& path, const std::string& body);
  ojson setLightStateLocked(const std::string& id, const std::string& body);
  std::string nextTimestampLocked();
  // v2 shapes of the v1 records, and publishing a change on the event stream.
  ojson v2ResourceLocked(const std::string& type, const std::string& kind, const std::string& id,
                         const std::string& key);
  ojson buttonListLocked();
  void emitLocked(ojson resource);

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
  ojson newLightScript;
  std::set<std::string> users;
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
  // How the cloud discovery answers: "normal", "429", "503", "garbage" or "hang".
  std::string cloudMode = "normal";
  std::string cloudRetryAfter;           // the Retry-After of "429"; empty for none
  std::condition_variable cloudChanged;  // ends a hanging discovery request
  Mover mover;
  int mdnsPort = 0;
  int httpsPort = 0;
  TlsIdentity* tls = nullptr;  // set by MountHttps before serving

  EventHub events;  // its own lock, taken after mu
};

// Reads a fixture file; an empty object when the path is empty. Throws on unreadable JSON.
nlohmann::ordered_json LoadFixture(const std::string& path);

// Answers with `answer` as JSON, as every bridge and control route does.
void ReplyJson(httplib::Response& res, const nlohmann::ordered_json& answer, int status = 200);

}  // namespace tarvel::sim
