// Runs the build's simulated Hue bridge (tarvel-bridge-sim) as a process on a free loopback
// port for one test, and drives its control interface. Create it on a thread that outlives it
// (the simulator dies with that thread); the control calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hue/client.h"
#include "hue/records.h"

namespace httplib {
class Client;
}

namespace tarvel::testing {

// Pre-authorised user and bridge id the fixture gives the simulator unless told otherwise.
inline constexpr const char* kSimUser = "tarveltestuser00000000000000000000000001";
inline constexpr const char* kSimBridgeId = "001788FFFE4A7B01";

struct SimBridgeOptions {
  std::string fixture;                 // fixture file; empty: the shipped default fixture
  std::string bridgeId = kSimBridgeId;
  std::string user = kSimUser;         // accepted from the start; empty for none
  int searchDelayMs = 0;               // a light search finds the scripted lights after this
  std::vector<std::string> extraArgs;  // more command-line arguments
};

// One request the simulator received on its bridge or discovery side.
struct SimRequest {
  std::string method;
  std::string path;  // "/api/<user>/lights/3/state", "/discovery"
  std::string body;
  std::string contentType;
  int remotePort = -1;  // the client's port: equal ports mean a reused connection
};

// Bridge client options for the simulator: short time-outs, no cloud discovery.
hue::HueClientOptions SimClientOptions();

class SimBridge {
 public:
  explicit SimBridge(SimBridgeOptions options = {});
  ~SimBridge();
  SimBridge(const SimBridge&) = delete;
  SimBridge& operator=(const SimBridge&) = delete;

  // False when the simulator did not start (the test has then already failed).
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string host() const;          // "127.0.0.1:<port>", as the discovery answer gives it
  std::string url() const;           // "http://127.0.0.1:<port>"
  std::string discoveryUrl() const;  // url() + "/discovery"
  const std::string& user() const { return options_.user; }
  const std::string& bridgeId() const { return options_.bridgeId; }
  // A complete handle for the pre-authorised user.
  hue::HueBridge Handle() const { return hue::HueBridge{host(), user(), bridgeId()}; }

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
  bool SetCannedAnswer(const std::string& method, const std::string& path,
                       const std::string& body, int status = 200);
  bool ClearCannedAnswers();
  bool Reset();  // back to the fixture: records, users, settings, request log
  std::vector<SimRequest> Requests();
  bool ClearRequests();
  std::vector<std::string> Users();
  // GET /api/<user><path> as the pre-authorised user, e.g. Resource("/lights/1"); null on
  // failure.
  nlohmann::json Resource(const std::string& path);
  // Waits until some received request satisfies `match`, or `timeout` passes.
  bool WaitForRequest(const std::function<bool(const SimRequest&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool start();
  bool send(const std::string& method, const std::string& path, const std::string& body,
            std::string* answer = nullptr);

  const SimBridgeOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::unique_ptr<httplib::Client> control_;  // guarded by mu_
};

}  // namespace tarvel::testing
