#include "tests/support/sim_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace tarvel::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr const char* kReadyPrefix = "listening on ";

// Reads one line from `fd` until `deadline`; false on time-out or end of file.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  line.clear();
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

SimBridge::SimBridge(SimBridgeOptions options) : options_(std::move(options)) {
  if (!start()) {
    ADD_FAILURE() << "the simulated bridge " << TARVEL_BRIDGE_SIM_PATH << " did not start";
    return;
  }
  control_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  control_->set_connection_timeout(std::chrono::seconds(2));
  control_->set_read_timeout(std::chrono::seconds(10));
}

SimBridge::~SimBridge() {
  control_.reset();
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool SimBridge::start() {
  std::vector<std::string> args = {TARVEL_BRIDGE_SIM_PATH, "--port", "0", "--host", "127.0.0.1",
                                   "--search-delay-ms", std::to_string(options_.searchDelayMs)};
  if (!options_.fixture.empty()) args.insert(args.end(), {"--fixture", options_.fixture});
  if (!options_.bridgeId.empty()) args.insert(args.end(), {"--bridge-id", options_.bridgeId});
  if (!options_.user.empty()) args.insert(args.end(), {"--user", options_.user});
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  const bool gotLine = readLine(fds[0], std::chrono::steady_clock::now() + kStartTimeout, line);
  close(fds[0]);
  if (!gotLine || line.rfind(kReadyPrefix, 0) != 0) return false;
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  try {
    port_ = std::stoi(line.substr(colon + 1));
  } catch (const std::exception&) {
    port_ = 0;
  }
  return port_ > 0;
}

std::string SimBridge::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string SimBridge::url() const { return "http://" + host(); }
std::string SimBridge::discoveryUrl() const { return url() + "/discovery"; }

bool SimBridge::send(const std::string& method, const std::string& path,
                     const std::string& body, std::string* answer) {
  std::scoped_lock lock(mu_);
  if (!control_) return false;
  auto call = [&]() -> httplib::Result {
    if (method == "GET") return control_->Get(path);
    if (method == "POST") return control_->Post(path, body, "application/json");
    if (method == "PUT") return control_->Put(path, body, "application/json");
    return control_->Delete(path);
  };
  const httplib::Result result = call();
  if (!result || result->status < 200 || result->status > 299) return false;
  if (answer != nullptr) *answer = result->body;
  return true;
}

bool SimBridge::PressLinkButton() { return send("POST", "/control/linkbutton", ""); }
bool SimBridge::ReleaseLinkButton() { return send("DELETE", "/control/linkbutton", ""); }

bool SimBridge::SetSensorState(int id, const nlohmann::json& state) {
  return send("PUT", "/control/sensors/" + std::to_string(id) + "/state", state.dump());
}
bool SimBridge::SetSensorConfig(int id, const nlohmann::json& config) {
  return send("PUT", "/control/sensors/" + std::to_string(id) + "/config", config.dump());
}
bool SimBridge::SetLightState(int id, const nlohmann::json& state) {
  return send("PUT", "/control/lights/" + std::to_string(id) + "/state", state.dump());
}
bool SimBridge::PutLight(int id, const nlohmann::json& light) {
  return send("PUT", "/control/lights/" + std::to_string(id), light.dump());
}
bool SimBridge::PutSensor(int id, const nlohmann::json& sensor) {
  return send("PUT", "/control/sensors/" + std::to_string(id), sensor.dump());
}
bool SimBridge::RemoveLight(int id) {
  return send("DELETE", "/control/lights/" + std::to_string(id), "");
}
bool SimBridge::RemoveSensor(int id) {
  return send("DELETE", "/control/sensors/" + std::to_string(id), "");
}

bool SimBridge::SetDelay(std::chrono::milliseconds delay) {
  return send("PUT", "/control/delay", nlohmann::json{{"ms", delay.count()}}.dump());
}
bool SimBridge::SetFailureStatus(int status) {
  return send("PUT", "/control/status", nlohmann::json{{"status", status}}.dump());
}
bool SimBridge::SetDiscovery(const nlohmann::json& entries) {
  return send("PUT", "/control/discovery", entries.dump());
}
bool SimBridge::ResetDiscovery() { return send("DELETE", "/control/discovery", ""); }

bool SimBridge::SetSearch(std::chrono::milliseconds delay, const nlohmann::json& newLights) {
  nlohmann::json body = {{"delay_ms", delay.count()}};
  if (!newLights.is_null()) body["new_lights"] = newLights;
  return send("PUT", "/control/search", body.dump());
}

bool SimBridge::SetCannedAnswer(const std::string& method, const std::string& path,
                                const std::string& body, int status) {
  nlohmann::json canned = {{"method", method}, {"path", path}, {"body", body}, {"status", status}};
  return send("PUT", "/control/canned", canned.dump());
}
bool SimBridge::ClearCannedAnswers() { return send("DELETE", "/control/canned", ""); }
bool SimBridge::Reset() { return send("POST", "/control/reset", ""); }

std::vector<SimRequest> SimBridge::Requests() {
  std::string answer;
  std::vector<SimRequest> requests;
  if (!send("GET", "/control/requests", "", &answer)) return requests;
  const auto list = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return requests;
  for (const auto& entry : list) {
    requests.push_back(SimRequest{entry.value("method", ""), entry.value("path", ""),
                                  entry.value("body", ""), entry.value("content_type", ""),
                                  entry.value("remote_port", -1)});
  }
  return requests;
}

bool SimBridge::ClearRequests() { return send("DELETE", "/control/requests", ""); }

std::vector<std::string> SimBridge::Users() {
  std::string answer;
  if (!send("GET", "/control/users", "", &answer)) return {};
  const auto list = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return {};
  return list.get<std::vector<std::string>>();
}

nlohmann::json SimBridge::Resource(const std::string& path) {
  std::string answer;
  if (!send("GET", "/api/" + options_.user + path, "", &answer)) return nullptr;
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  return json.is_discarded() ? nlohmann::json() : json;
}

bool SimBridge::WaitForRequest(const std::function<bool(const SimRequest&)>& match,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const auto& request : Requests()) {
      if (match(request)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

hue::HueClientOptions SimClientOptions() {
  hue::HueClientOptions options;
  options.connectTimeout = std::chrono::milliseconds(1000);
  options.requestTimeout = std::chrono::milliseconds(2000);
  options.discoveryUrl = "";
  return options;
}

}  // namespace tarvel::testing
