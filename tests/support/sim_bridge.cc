/*
 * Starts the bridge simulator as a child process and steers it over HTTP, so tests can change the
 * bridge's state, make it fail and see what it was asked. start builds the command line, forks and
 * waits for the ready line, from which it takes the port. The constructor then makes the HTTP
 * client, and the control methods turn their arguments into requests through send, which uses that
 * client under mu. Stop and ProcessState reap the child and set simulatorPid to -1; Restart joins
 * Stop and start. RunSimulatorToExit stands apart and runs a simulator of its own until it ends.
 */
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
// start accepts a simulator only when its first line of output begins with this text.
constexpr const char* kReadyPrefix = "listening on ";

// Reads one line from `fd` until `deadline`; false on time-out or end of file.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  // The line is cleared first and filled as bytes come, so after a false return it holds what came
  // before the time-out or the end of file. RunSimulatorToExit relies on that to keep an
  // unfinished last line.
  line.clear();
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.4 ms becomes 0 and counts as a time-out.
    // The check also keeps negative numbers from poll, which would take them as a wait without
    // limit.
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    // One byte is read at a time, so nothing after the line break is taken from the pipe and lost
    // to the next call.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// The object in `text`, or an empty object.
nlohmann::json parseObject(const std::string& text) {
  // With exceptions off, bad text gives a discarded value, which is not an object. Callers can
  // then read their defaults from the empty object instead of handling an error.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return json.is_object() ? json : nlohmann::json::object();
}

}  // namespace

SimBridge::SimBridge(SimBridgeOptions options) : options(std::move(options)) {
  // After a failed start control stays null, so every later send returns false. A process that was
  // forked but gave no ready line is ended by the destructor through Stop.
  if (!start()) {
    ADD_FAILURE() << "the simulated bridge " << TARVEL_BRIDGE_SIM_PATH << " did not start";
    return;
  }
  // The parameter has the same name as the member and was moved from, so the member must be
  // reached through this.
  currentAddress = this->options.address;
  control = std::make_unique<httplib::Client>(currentAddress, currentPort);
  // MoveTo builds a new client and sets the same two time-outs, so change both places together.
  control->set_connection_timeout(std::chrono::seconds(2));
  control->set_read_timeout(std::chrono::seconds(10));
  if (this->options.mdns != SimBridgeOptions::Mdns::None) {
    std::string answer;
    // start reads only the HTTP port from the ready line, so the responder's port is asked for
    // here. An answer without a port gives 0, which fails the test below.
    if (send("GET", "/control/mdns", "", &answer)) {
      const auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) mdnsResponderPort = j.value("port", 0);
    }
    if (mdnsResponderPort <= 0)
      ADD_FAILURE() << "the simulated bridge's mDNS responder did not start";
  }
  std::string tls;
  if (send("GET", "/control/tls", "", &tls)) {
    httpsServerPort = parseObject(tls).value("https_port", 0);
  }
  if (httpsServerPort <= 0) ADD_FAILURE() << "the simulated bridge serves no HTTPS";
}

SimBridge::~SimBridge() {
  control.reset();
  Stop();
}

void SimBridge::Stop() {
  if (simulatorPid <= 0) return;
  const pid_t pid = simulatorPid;
  // Cleared before the wait, so a second Stop finds nothing to do and sends no signal to a pid
  // that was already reaped.
  simulatorPid = -1;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // After SIGKILL this wait may block until the process is gone, which leaves no zombie behind.
  waitpid(pid, nullptr, 0);
}

// waitpid gives 0 while the child runs and its pid once it has ended. The way it ended is told
// only once: that call reaps the child, and the next one answers "stopped".
std::string SimBridge::ProcessState() {
  if (simulatorPid <= 0) return "stopped";
  int status = 0;
  if (waitpid(simulatorPid, &status, WNOHANG) != simulatorPid) return "running";
  simulatorPid = -1;  // reaped: Stop has nothing left to end
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool SimBridge::Restart() {
  Stop();
  // Same port as before: the bridge comes back where the service knows it.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!start()) {
    Stop();  // reaps a simulator that did not come up
    // The time is checked only after a failed attempt, and each attempt may itself wait 10 s for
    // the ready line: one that begins at 9 s can run until 19 s.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool SimBridge::start() {
  // A restart keeps the port the simulator had, so the service finds it where it was.
  std::vector<std::string> args = {TARVEL_BRIDGE_SIM_PATH,
                                   "--port",
                                   std::to_string(currentPort),
                                   "--host",
                                   options.address,
                                   "--search-delay-ms",
                                   std::to_string(options.searchDelayMs)};
  if (!options.fixture.empty()) args.insert(args.end(), {"--fixture", options.fixture});
  if (!options.bridgeId.empty()) args.insert(args.end(), {"--bridge-id", options.bridgeId});
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (options.mdns == SimBridgeOptions::Mdns::Unicast) {
    // Port 0 leaves the choice open, and the constructor asks over /control/mdns which port it
    // became.
    args.insert(args.end(), {"--mdns-port", "0"});
  }
  if (options.mdns == SimBridgeOptions::Mdns::Group) {
    args.insert(args.end(), {"--mdns-group", std::string(kTestMdnsGroup) + ":" +
                                                 std::to_string(kTestMdnsPort)});
  }
  if (options.announceHttps) args.insert(args.end(), {"--announce-https", "1"});
  if (!options.model.empty()) args.insert(args.end(), {"--model", options.model});
  if (!options.replaces.empty()) args.insert(args.end(), {"--replaces", options.replaces});
  if (!options.tlsCommonName.empty()) {
    args.insert(args.end(), {"--tls-common-name", options.tlsCommonName});
  }
  if (!options.tlsKeyFile.empty()) args.insert(args.end(), {"--tls-key-file", options.tlsKeyFile});
  // A restarted bridge serves HTTPS where it did before, as a real one keeps port 443.
  if (httpsServerPort > 0) {
    args.insert(args.end(), {"--https-port", std::to_string(httpsServerPort)});
  }
  if (options.rateLimit > 0) {
    args.insert(args.end(), {"--rate-limit", std::to_string(options.rateLimit)});
  }
  if (options.groupRateLimit > 0) {
    args.insert(args.end(), {"--group-rate-limit", std::to_string(options.groupRateLimit)});
  }
  // Unlike the flags around it, this one is passed whatever its value, even when overload is
  // empty.
  args.insert(args.end(), {"--overload", options.overload});
  if (options.retryAfterS > 0) {
    args.insert(args.end(), {"--retry-after", std::to_string(options.retryAfterS)});
  }
  if (options.answerDelayMs > 0) {
    args.insert(args.end(), {"--answer-delay-ms", std::to_string(options.answerDelayMs)});
  }
  if (!options.usersFile.empty()) args.insert(args.end(), {"--users-file", options.usersFile});
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change from here until execv.
  // The null pointer added last ends the list, as execv requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  // With O_CLOEXEC the child loses both pipe ends at execv and keeps only the copy that dup2 makes
  // as its standard output. Other programs started meanwhile do not hold the pipe open either.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t parent = getpid();
  simulatorPid = fork();
  if (simulatorPid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (simulatorPid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A changed parent pid means the parent ended before prctl took effect, in which case no death
    // signal would come.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end. Otherwise readLine would see no end of file when the child
  // fails at once, and would wait the full 10 seconds.
  close(fds[1]);
  std::string line;
  const bool gotLine = readLine(fds[0], std::chrono::steady_clock::now() + kStartTimeout, line);
  close(fds[0]);
  // A false return from here on leaves the child to Stop, as simulatorPid is still set.
  if (!gotLine || line.rfind(kReadyPrefix, 0) != 0) return false;
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  try {
    currentPort = std::stoi(line.substr(colon + 1));
  } catch (const std::exception&) {
    currentPort = 0;
  }
  return currentPort > 0;
}

std::string SimBridge::address() const {
  std::scoped_lock lock(mu);
  return currentAddress;
}
std::string SimBridge::host() const { return address() + ":" + std::to_string(currentPort); }
std::string SimBridge::url() const { return "http://" + host(); }
std::string SimBridge::discoveryUrl() const { return url() + "/discovery"; }
std::string SimBridge::httpsUrl() const {
  return "https://127.0.0.1:" + std::to_string(httpsServerPort);
}

bool SimBridge::send(const std::string& method, const std::string& path,
                     const std::string& body, std::string* answer) {
  // The lock is held for the whole exchange, so one request runs at a time and a caller may have
  // to wait for another's slow answer. It also keeps MoveTo from replacing the client during a
  // call.
  std::scoped_lock lock(mu);
  if (!control) return false;
  auto call = [&]() -> httplib::Result {
    if (method == "GET") return control->Get(path);
    if (method == "POST") return control->Post(path, body, "application/json");
    if (method == "PUT") return control->Put(path, body, "application/json");
    // Any other method name ends up as DELETE. The body is sent only with POST and PUT.
    return control->Delete(path);
  };
  const httplib::Result result = call();
  // The result is empty when no answer came at all. Only 2xx passes, so a 302 counts as a failure,
  // and answer is left untouched then.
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
  // A null newLights leaves the key out, while an empty array is sent as one, so the two are
  // different requests.
  if (!newLights.is_null()) body["new_lights"] = newLights;
  return send("PUT", "/control/search", body.dump());
}

bool SimBridge::SetCannedAnswer(const std::string& method, const std::string& path,
                                const std::string& body, int status) {
  // The body travels as a JSON string, not as nested JSON, so it may be text that does not parse
  // as JSON itself.
  nlohmann::json canned = {{"method", method}, {"path", path}, {"body", body}, {"status", status}};
  return send("PUT", "/control/canned", canned.dump());
}
bool SimBridge::ClearCannedAnswers() { return send("DELETE", "/control/canned", ""); }
bool SimBridge::Reset() { return send("POST", "/control/reset", ""); }

bool SimBridge::SetRedirect(const std::string& to, int status) {
  return send("POST", "/control/redirect", nlohmann::json{{"to", to}, {"status", status}}.dump());
}

bool SimBridge::SetCloudDiscovery(const std::string& mode, const std::string& retryAfter) {
  return send("PUT", "/control/cloud",
              nlohmann::json{{"mode", mode}, {"retry_after", retryAfter}}.dump());
}

bool SimBridge::MoveTo(const std::string& address, int port) {
  std::string answer;
  if (!send("POST", "/control/move", nlohmann::json{{"host", address}, {"port", port}}.dump(),
            &answer)) {
    return false;
  }
  const auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  const std::string moved = j.is_object() ? j.value("host", "") : "";
  const size_t colon = moved.rfind(':');
  if (colon == std::string::npos) return false;
  std::scoped_lock lock(mu);
  currentAddress = moved.substr(0, colon);
  currentPort = std::stoi(moved.substr(colon + 1));
  // The old client is bound to the old address, so it must be replaced for the next send to reach
  // the simulator. send takes mu itself, which is why the lock comes only after the answer is in.
  control = std::make_unique<httplib::Client>(currentAddress, currentPort);
  control->set_connection_timeout(std::chrono::seconds(2));
  control->set_read_timeout(std::chrono::seconds(10));
  return true;
}

nlohmann::json SimBridge::PublicConfig() {
  std::string answer;
  if (!send("GET", "/api/config", "", &answer)) return nullptr;
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  // An answer that does not parse gives null, just as a failed call does, so callers have one
  // value to test for.
  return json.is_discarded() ? nlohmann::json() : json;
}

bool SimBridge::PressButton(int sensor, int button, const std::vector<std::string>& events) {
  nlohmann::json body = {{"button", button}};
  if (!events.empty()) body["events"] = events;
  return send("POST", "/control/sensors/" + std::to_string(sensor) + "/button", body.dump());
}
bool SimBridge::TriggerMotion(int sensor, bool presence) {
  return send("POST", "/control/sensors/" + std::to_string(sensor) + "/motion",
              nlohmann::json{{"presence", presence}}.dump());
}
// The value is in hundredths, so 21.5 is passed as 2150.
bool SimBridge::SetTemperature(int sensor, int hundredths) {
  return send("POST", "/control/sensors/" + std::to_string(sensor) + "/temperature",
              nlohmann::json{{"temperature", hundredths}}.dump());
}
bool SimBridge::SetLightLevel(int sensor, int lightlevel) {
  return send("POST", "/control/sensors/" + std::to_string(sensor) + "/lightlevel",
              nlohmann::json{{"lightlevel", lightlevel}}.dump());
}
bool SimBridge::SetBattery(int sensor, int percent) {
  return send("POST", "/control/sensors/" + std::to_string(sensor) + "/battery",
              nlohmann::json{{"battery", percent}}.dump());
}
bool SimBridge::SwitchLightAtWall(int light, bool on, int bri) {
  nlohmann::json body = {{"on", on}};
  // A negative bri means that none was given; 0 is a value and is sent.
  if (bri >= 0) body["bri"] = bri;
  return send("POST", "/control/lights/" + std::to_string(light) + "/wall", body.dump());
}
bool SimBridge::DropEventStream() { return send("POST", "/control/eventstream/drop", ""); }
bool SimBridge::SilenceEventStream() { return send("POST", "/control/eventstream/silence", ""); }

int SimBridge::OpenEventStreams() {
  std::string answer;
  // -1 stands for no usable answer, so it can't be mistaken for 0 open streams.
  if (!send("GET", "/control/eventstream", "", &answer)) return -1;
  return parseObject(answer).value("open", -1);
}

bool SimBridge::WaitForEventStreams(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The number must match exactly: a wait for 1 goes on while 2 are open. The count is read before
  // the deadline is checked, so a zero timeout still makes one check.
  while (OpenEventStreams() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string SimBridge::SetCertificate(const std::string& commonName, bool newKey) {
  nlohmann::json body = {{"new_key", newKey}};
  if (!commonName.empty()) body["common_name"] = commonName;
  std::string answer;
  if (!send("PUT", "/control/tls", body.dump(), &answer)) return "";
  return parseObject(answer).value("key_sha256", "");
}

std::string SimBridge::CertificateKeySha256() {
  std::string answer;
  if (!send("GET", "/control/tls", "", &answer)) return "";
  return parseObject(answer).value("key_sha256", "");
}

std::vector<SimRequest> SimBridge::Requests() {
  std::string answer;
  std::vector<SimRequest> requests;
  // A failed call gives the same empty list as a simulator that was asked nothing.
  if (!send("GET", "/control/requests", "", &answer)) return requests;
  const auto list = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return requests;
  for (const auto& entry : list) {
    // A field missing from an entry gets a default, such as -1 for remote_port, so an incomplete
    // entry still appears in the list.
    requests.push_back(SimRequest{entry.value("method", ""), entry.value("path", ""),
                                  entry.value("body", ""), entry.value("content_type", ""),
                                  entry.value("remote_port", -1), entry.value("status", 0),
                                  entry.value("outcome", ""), entry.value("tls", false)});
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
  // The path must begin with a slash, as it is put right behind the user name: Light(3) passes
  // "/lights/3".
  if (!send("GET", "/api/" + options.user + path, "", &answer)) return nullptr;
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  return json.is_discarded() ? nlohmann::json() : json;
}

bool SimBridge::WaitForRequest(const std::function<bool(const SimRequest&)>& match,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Each pass fetches the whole list, so a request made before this call also matches; call
    // ClearRequests first to wait for a new one. The deadline is checked after the look, so a zero
    // timeout still looks once.
    for (const auto& request : Requests()) {
      if (match(request)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<SimLimits> SimBridge::Limits() {
  std::string answer;
  if (!send("GET", "/control/limits", "", &answer)) return std::nullopt;
  const nlohmann::json j = parseObject(answer);
  // Without this check an empty object would be turned into limits of 0, which a caller could not
  // tell from real values.
  if (!j.contains("rate_limit")) return std::nullopt;
  return SimLimits{j.value("rate_limit", 0), j.value("group_rate_limit", 0),
                   j.value("overload", ""), j.value("retry_after", 0),
                   j.value("answer_delay_ms", 0)};
}

bool SimBridge::SetLimits(const SimLimits& limits) {
  nlohmann::json body = nlohmann::json::object();
  // Only the fields that are set go into the body, so a caller can send one limit without naming
  // the others.
  if (limits.rateLimit) body["rate_limit"] = *limits.rateLimit;
  if (limits.groupRateLimit) body["group_rate_limit"] = *limits.groupRateLimit;
  if (limits.overload) body["overload"] = *limits.overload;
  if (limits.retryAfterS) body["retry_after"] = *limits.retryAfterS;
  if (limits.answerDelayMs) body["answer_delay_ms"] = *limits.answerDelayMs;
  return send("POST", "/control/limits", body.dump());
}

bool SimBridge::FailNextChanges(int light, int type, int count) {
  return send("POST", "/control/lights/" + std::to_string(light) + "/fail",
              nlohmann::json{{"type", type}, {"count", count}}.dump());
}
// This posts to the same path as SwitchLightAtWall, but with a body the caller makes up.
bool SimBridge::WallChange(int light, const nlohmann::json& change) {
  return send("POST", "/control/lights/" + std::to_string(light) + "/wall", change.dump());
}
bool SimBridge::GroupChange(int group, const nlohmann::json& change) {
  return send("POST", "/control/groups/" + std::to_string(group), change.dump());
}
bool SimBridge::PutGroup(const nlohmann::json& group) {
  return send("POST", "/control/groups", group.dump());
}
bool SimBridge::RemoveGroup(int group) {
  return send("DELETE", "/control/groups/" + std::to_string(group), "");
}
bool SimBridge::PutScene(const nlohmann::json& scene) {
  return send("POST", "/control/scenes", scene.dump());
}
bool SimBridge::DeleteScene(const std::string& id) {
  return send("DELETE", "/control/scenes/" + id, "");
}
bool SimBridge::ChangeContact(const std::string& key, const nlohmann::json& change) {
  return send("POST", "/control/contacts/" + key, change.dump());
}
// ChangeContact uses the same path with POST, so the method alone tells the two requests apart.
bool SimBridge::PutContact(const std::string& key, const nlohmann::json& contact) {
  return send("PUT", "/control/contacts/" + key, contact.dump());
}
bool SimBridge::RemoveContact(const std::string& key) {
  return send("DELETE", "/control/contacts/" + key, "");
}
nlohmann::json SimBridge::V2State() {
  std::string answer;
  if (!send("GET", "/control/v2", "", &answer)) return nullptr;
  return parseObject(answer);
}

nlohmann::json SimBridge::Light(int id) { return Resource("/lights/" + std::to_string(id)); }
nlohmann::json SimBridge::Group(int id) { return Resource("/groups/" + std::to_string(id)); }
nlohmann::json SimBridge::Scene(const std::string& id) { return Resource("/scenes/" + id); }

SimExit RunSimulatorToExit(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  std::vector<std::string> all = {TARVEL_BRIDGE_SIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The result goes back with its default exitStatus when the pipe or the fork fails, and also
  // when the process outlives the timeout.
  SimExit result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Here standard error goes to the pipe and standard output is thrown away, the other way round
    // from start, which needs the ready line.
    dup2(fds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Its standard error until it closes it by ending (or the deadline).
  while (readLine(fds[0], deadline, line)) result.standardError += line + "\n";
  // A last piece without a line break is still in line; after a complete line this adds nothing.
  result.standardError += line;
  close(fds[0]);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // An end by signal is given as 128 plus its number, so SIGTERM (15) gives 143, while a plain
      // exit keeps its own status.
      result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is still there at the deadline, so it is killed and reaped; what it wrote to
  // standard error until then is returned.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return result;
}

hue::HueClientOptions SimClientOptions() {
  hue::HueClientOptions options;
  options.connectTimeout = std::chrono::milliseconds(1000);
  options.requestTimeout = std::chrono::milliseconds(2000);
  options.discoveryUrl = "";
  return options;
}

}  // namespace tarvel::testing
