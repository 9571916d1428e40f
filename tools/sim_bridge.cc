/*
 * Answers Hue API requests from JSON collections held in memory and copied from a fixture. Each
 * discovery, registration and API request passes through one wrapper, which logs it, holds it for
 * the simulated delay, and answers with a redirect, a forced status or a canned reply before it
 * lets the real handler run. The handlers work under one lock shared by all server threads;
 * methods whose names end in Locked expect the caller to hold it already. There is no timer for
 * the light search: it is brought up to date when the next authorized API request arrives. A reset
 * copies the fixture again, so the fixture itself is never changed here.
 */
#include "tools/sim_bridge.h"

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tools/sim_users_file.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kJson = "application/json";
// The request log keeps the latest requests only, so a long demo does not grow without end.
constexpr size_t kMaxLoggedRequests = 10000;

// The engine is shared by all server threads, hence a mutex of its own, which also lets
// handleRegister call this while it holds the simulator's lock. The alphabet must not be empty:
// the distribution includes both ends, and size() - 1 would wrap around.
std::string randomText(size_t length, const std::string& alphabet) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::scoped_lock lock(mu);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[pick(engine)]);
  return text;
}

}  // namespace

// Builds the bridge's error form, an array with one object, such as
// [{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}]. The HTTP status is
// left to the caller.
ojson ErrorAnswer(int type, const std::string& address, const std::string& description) {
  return ojson::array(
      {{{"error", {{"type", type}, {"address", address}, {"description", description}}}}});
}

// Empty parts are dropped, so "/lights/3/state/" gives lights, 3 and state, while "" and "/" both
// give an empty list, which resourceLocked takes as a request for the whole state.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Accepts JSON integers from lo to hi, both included. With 0 and 254, the value 254 passes, while
// 255, 12.0, "12" and true give nullopt.
std::optional<int64_t> IntIn(const ojson& value, int64_t lo, int64_t hi) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  // Large unsigned values are sorted out before the conversion to int64_t, where
  // 18446744073709551615 would become -1 and could look like a small number.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return std::nullopt;
  }
  const int64_t v = value.get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// An empty path means a bridge without content. Other failures throw, parse errors included. The
// top level must be an object because the simulator looks up its sections by key.
ojson LoadFixture(const std::string& path) {
  if (path.empty()) return ojson::object();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  ojson fixture = ojson::parse(in);
  if (!fixture.is_object()) throw std::runtime_error("fixture is not a JSON object: " + path);
  return fixture;
}

void ReplyJson(httplib::Response& res, const ojson& answer, int status) {
  res.status = status;
  res.set_content(answer.dump(), kJson);
}

// The parameters have the same names as the members and have been moved from by the time the body
// runs, so the body must read through "this->".
BridgeSimulator::BridgeSimulator(ojson fixture, SimOptions options)
    : fixture(std::move(fixture)), options(std::move(options)) {
  bridgeId = this->options.bridgeId;
  // The id from the options goes first, then the fixture's "bridge_id", then the built-in one.
  if (bridgeId.empty()) bridgeId = this->fixture.value("bridge_id", "001788FFFE000001");
  std::scoped_lock lock(mu);
  // Must come before the reset, which merges these users into the set of accepted ones.
  fileUsers = this->options.savedUsers;
  resetLocked();
}

// Brings the state back to the fixture and the start options; the caller holds the lock. The
// bridge id, the advertised host, the users for the file, the last timestamp and the request
// counter are not touched here. Because the counter goes on, a request still in flight during a
// reset cannot write its result into a newer log entry.
void BridgeSimulator::resetLocked() {
  // A missing section, or one that is not an object, becomes an empty object, so later lookups by
  // id need no type check.
  auto objectOf = [this](const char* key) {
    auto it = fixture.find(key);
    return it != fixture.end() && it->is_object() ? *it : ojson::object();
  };
  lights = objectOf("lights");
  sensors = objectOf("sensors");
  rules = objectOf("rules");
  groups = objectOf("groups");
  // Group 0 is the bridge's built-in group of all lights. Only its action is kept, apart from the
  // others, and the entry is then erased from the stored groups. The contains() test comes first
  // because operator[] would insert a null entry.
  groupZeroAction = groups.contains("0") && groups["0"].is_object()
                        ? groups["0"].value("action", ojson::object())
                        : ojson{{"on", false}, {"alert", "none"}};
  groups.erase("0");
  scenes = objectOf("scenes");
  resetV2Locked();
  newLightScript = objectOf("new_lights");
  users.clear();
  if (auto it = fixture.find("users"); it != fixture.end() && it->is_array()) {
    for (const auto& user : *it) {
      if (user.is_string()) users.insert(user.get<std::string>());
    }
  }
  // The set joins three sources: the fixture, the options and the saved pairings. A user
  // registered without a users file is in none of them and is gone after a reset.
  users.insert(options.users.begin(), options.users.end());
  // The pairings saved on disk stay, as they do when a bridge reboots.
  users.insert(fileUsers.begin(), fileUsers.end());
  // An option of 0 counts as given and lets a search end at the next API request. A negative one
  // falls back to the fixture's value, then to 3000 ms.
  searchDelayMs =
      options.searchDelayMs >= 0 ? options.searchDelayMs : fixture.value("search_delay_ms", 3000);
  // The clock's epoch lies in the past, so handleRegister sees the link button as not pressed.
  linkPressedUntil = {};
  searchActive = false;
  newLights = ojson::object();
  lastScan = "none";
  delayMs = 0;
  // Wakes the requests held in bridgeRoute. They need the lock to go on, so they see the limits
  // set further down as well.
  delayChanged.notify_all();
  forcedStatus = 0;
  discoveryOverride = nullptr;
  cloudMode = "normal";
  cloudRetryAfter.clear();
  // Releases discovery requests held by the "hang" mode, which then get the normal answer.
  cloudChanged.notify_all();
  canned.clear();
  requests = ojson::array();
  limits = options.limits;
  redirectTo = options.model == "BSB003" ? "https" : "";
  redirectStatus = 301;
  lightChanges = {};
  groupChanges = {};
  failures.clear();
  sweeps.clear();
}

// Expects "host:port": the discovery answer and the mDNS advert cut it at the last colon.
void BridgeSimulator::SetAdvertisedHost(std::string host) {
  std::scoped_lock lock(mu);
  advertisedHost = std::move(host);
}

// Two calls within 12:00:00 give 12:00:00 and 12:00:01, and a system clock set back does not make
// the stamps go back. The text is UTC without a zone mark.
std::string BridgeSimulator::nextTimestampLocked() {
  // Strictly increasing, so two changes within one second still differ in "lastupdated".
  lastStamp = std::max(std::time(nullptr), lastStamp + 1);
  std::tm tm{};
  gmtime_r(&lastStamp, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// Wraps a handler with the steps common to the simulated routes. The handler is captured by value
// because the server keeps the returned function after Mount has ended; the simulator is captured
// by pointer and must outlive the server.
httplib::Server::Handler BridgeSimulator::bridgeRoute(BridgeHandler handler,
                                                      bool answerDelayed, bool secure) {
  return [this, handler, answerDelayed, secure](const httplib::Request& req,
                                                httplib::Response& res) {
    // Taken before the lock, so time spent waiting for the lock counts towards the simulated
    // delay.
    const auto arrival = Clock::now();
    int statusNow = 0;
    std::string location;
    std::optional<std::pair<int, std::string>> cannedAnswer;
    uint64_t seq = 0;
    {
      // The lock ends with this block because the handlers take it themselves. The entry is logged
      // before the wait, so a stalled request already shows in the log with status 0.
      std::unique_lock lock(mu);
      if (requests.size() >= kMaxLoggedRequests) requests.erase(requests.begin());
      seq = nextRequestSeq++;
      requests.push_back({{"method", req.method},
                          {"path", req.path},
                          {"body", req.body},
                          {"content_type", req.get_header_value("Content-Type")},
                          {"remote_port", req.remote_port},
                          {"tls", secure},
                          {"seq", seq},
                          {"status", 0},  // not answered yet
                          {"outcome", ""}});
      // A stalled bridge that "comes back" (the delay is lowered) answers the waiting
      // requests at once instead of holding the server's workers for the old delay.
      for (;;) {
        // Computed again after each wake-up, counting from the arrival. With delays of 2000 and
        // 500 ms a request waits until 2500 ms; if the first is lowered to 100 at 1000 ms, the new
        // end of 600 ms has passed and the answer goes out. The wait gives up the lock meanwhile.
        const int waitMs = delayMs + (answerDelayed ? limits.answerDelayMs : 0);
        const auto until = arrival + std::chrono::milliseconds(waitMs);
        if (Clock::now() >= until) break;
        delayChanged.wait_until(lock, until);
      }
      // Read after the wait, so a failure, redirect or canned reply set while the request was held
      // still applies to it.
      statusNow = forcedStatus;
      if (!secure) location = redirectLocationLocked(req.path);
      // The key is the method, a space and the exact path, such as "GET /api/config". The answer
      // is copied because the entry may change once the lock is released.
      if (auto it = canned.find(req.method + " " + req.path); it != canned.end()) {
        cannedAnswer = it->second;
      }
    }
    std::string outcome;
    // The order decides when several are set: the redirect goes before the forced status, that
    // before a canned reply, and the handler runs only when none applies.
    if (!location.empty()) {
      int status = 301;
      {
        std::scoped_lock lock(mu);
        status = redirectStatus;
      }
      res.status = status;
      res.set_header("Location", location);
      res.set_content("Moved", "text/plain");
      outcome = "redirected";
    } else if (statusNow != 0) {
      res.status = statusNow;
      res.set_content("simulated failure", "text/plain");
      outcome = "forced";
    } else if (cannedAnswer) {
      res.status = cannedAnswer->first;
      res.set_content(cannedAnswer->second, kJson);
      outcome = "canned";
    } else {
      handler(req, res, outcome);
    }
    // The entry is looked up by its number because other requests may have moved or removed it
    // meanwhile; if it is gone, nothing is written. A handler that sets no status leaves httplib's
    // negative default, which goes out as 200 and is logged so.
    std::scoped_lock lock(mu);
    // The entry is near the end unless the log was cleared or has rolled over since.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if ((*it).value("seq", uint64_t{0}) != seq) continue;
      (*it)["status"] = res.status > 0 ? res.status : 200;
      (*it)["outcome"] = outcome;
      break;
    }
  };
}

// The routes keep only this simulator and the flag for TLS, so servers mounted on it share one
// state. The flag goes into the log and exempts HTTPS requests from the redirect.
void BridgeSimulator::Mount(httplib::Server& server, bool secure) {
  // The cloud's discovery answer is not the bridge's: it waits for the delay only.
  auto discovery = bridgeRoute(
      [this](const auto& req, auto& res, std::string&) { handleDiscovery(req, res); },
      /*answerDelayed=*/false, secure);
  auto registration = bridgeRoute(
      [this](const auto& req, auto& res, std::string&) { handleRegister(req, res); },
      /*answerDelayed=*/true, secure);
  auto api = bridgeRoute(
      [this](const auto& req, auto& res, std::string& outcome) { handleApi(req, res, outcome); },
      /*answerDelayed=*/true, secure);
  // The paths are regular expressions. "/api/.+" needs at least one character after the slash, so
  // a POST to "/api/" stays a registration.
  server.Get("/discovery", discovery);
  server.Post("/api", registration);
  server.Post("/api/", registration);
  server.Get("/api/.+", api);
  server.Put("/api/.+", api);
  server.Post("/api/.+", api);
  server.Delete("/api/.+", api);
  mountControl(server);
  mountNetControl(server);
  mountEventControl(server);
  mountLightControl(server);
  mountLimitsControl(server);
  mountV2Control(server);
}

// The checks after the wait read the mode again, so a request released from "hang" gets the answer
// of the new mode. If the five minutes run out first, no failure mode matches and it gets the
// normal answer.
void BridgeSimulator::handleDiscovery(const httplib::Request&, httplib::Response& res) {
  std::unique_lock lock(mu);
  if (cloudMode == "hang") {
    // Holds the request until the mode changes, at most five minutes.
    cloudChanged.wait_for(lock, std::chrono::minutes(5), [this] { return cloudMode != "hang"; });
  }
  if (cloudMode == "429") {
    res.status = 429;
    if (!cloudRetryAfter.empty()) res.set_header("Retry-After", cloudRetryAfter);
    return res.set_content("Too Many Requests", "text/plain");
  }
  if (cloudMode == "503") {
    res.status = 503;
    return res.set_content("Service Unavailable", "text/plain");
  }
  if (cloudMode == "garbage") return res.set_content("<html><body>oops", "text/html");
  // An override replaces the normal answer only; the failure modes above go before it.
  if (!discoveryOverride.is_null()) return ReplyJson(res, discoveryOverride);
  if (options.announceHttps && httpsPort > 0) {
    // As current bridges announce themselves: the bare address and the HTTPS port.
    const std::string address = advertisedHost.substr(0, advertisedHost.rfind(':'));
    return ReplyJson(
        res,
        ojson::array({{{"id", bridgeId}, {"internalipaddress", address}, {"port", httpsPort}}}));
  }
  ReplyJson(res, ojson::array({{{"id", bridgeId}, {"internalipaddress", advertisedHost}}}));
}

void BridgeSimulator::handleRegister(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, broken JSON gives a discarded value, which becomes error 2 instead of an
  // exception in the server.
  const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return ReplyJson(res, ErrorAnswer(2, "/", "body contains invalid json"));
  if (!body.is_object() || !body.contains("devicetype") || !body["devicetype"].is_string()) {
    return ReplyJson(res, ErrorAnswer(5, "/", "invalid/missing parameters in body"));
  }
  std::scoped_lock lock(mu);
  // The body is checked first, so a malformed one gets error 2 or 5 even while the button is not
  // pressed. A registration does not close the window: several clients can register after one
  // press.
  if (Clock::now() >= linkPressedUntil) {
    return ReplyJson(res, ErrorAnswer(101, "", "link button not pressed"));
  }
  const std::string user = randomText(
      40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  users.insert(user);
  // Only users registered here or read from the file go back into it; those from the fixture or
  // --user are not written.
  if (!options.usersFile.empty()) {
    fileUsers.insert(user);
    saveUsersLocked();
  }
  ojson success = {{"username", user}};
  if (body.value("generateclientkey", false)) {
    success["clientkey"] = randomText(32, "0123456789ABCDEF");
  }
  ReplyJson(res, ojson::array({{{"success", success}}}));
}

// Writes the whole set each time. The caller holds the lock, so two registrations cannot write the
// file at once.
void BridgeSimulator::saveUsersLocked() {
  std::string error;
  // The registration stands either way, as on a bridge whose flash is worn out.
  if (!WriteUsersFile(options.usersFile, fileUsers, error)) {
    std::cerr << "tarvel-bridge-sim: " << error << std::endl;
  }
}

void BridgeSimulator::handleApi(const httplib::Request& req, httplib::Response& res,
                                std::string& outcome) {
  // req.path is "/api/<user>[/<resource>...]".
  const std::string rest = req.path.substr(5);
  // "/api/abc/lights/1" gives the user "abc" and the resource "/lights/1"; "/api/abc" gives an
  // empty resource, the whole state. The route's pattern guarantees text after "/api/".
  const size_t slash = rest.find('/');
  const std::string user = rest.substr(0, slash);
  std::string resource = slash == std::string::npos ? "" : rest.substr(slash);
  while (resource.size() > 1 && resource.back() == '/') resource.pop_back();
  std::scoped_lock lock(mu);
  // Only for unknown users: a registered one asking for "/config" goes on to the full
  // configuration in resourceLocked.
  if (!users.contains(user) && (user == "config" || resource == "/config")) {
    return ReplyJson(res, publicConfig());  // /api/config and /api/<anyone>/config, as bridges do
  }
  if (!users.contains(user)) {
    return ReplyJson(res, ErrorAnswer(1, resource.empty() ? "/" : resource, "unauthorized user"));
  }
  // Brings the state up to the present before it is read or changed, so the answer shows a search
  // whose time has run out as finished.
  advanceSearchLocked();
  settleLightsLocked();
  // A refused change has its answer and outcome filled in already and must not reach the state.
  if (refuseChangeLocked(req.method, resource, req.body, res, outcome)) return;
  ReplyJson(res, resourceLocked(req.method, resource, req.body));
}

// Ends a running search once its delay has passed. With 3000 ms, a request after 2.9 s still sees
// "active"; one after 3 s or later adds the lights, and the scan time is the moment of that
// request.
void BridgeSimulator::advanceSearchLocked() {
  if (!searchActive) return;
  if (Clock::now() < searchStarted + std::chrono::milliseconds(searchDelayMs)) return;
  for (const auto& [id, light] : newLightScript.items()) {
    // A light the bridge already has is neither overwritten nor reported as new. One deleted
    // before is missing here, so the next search finds it again.
    if (lights.contains(id)) continue;
    lights[id] = light;
    newLights[id] = {{"name", light.value("name", "Hue light " + id)}};
  }
  lastScan = nextTimestampLocked();
  searchActive = false;
}

// Picks the answer by the number of path parts: the whole state, a collection, one entry, or a
// light's state. Errors come back as JSON too: 3 for an unknown resource, 4 for a method it does
// not support. The caller holds the lock.
ojson BridgeSimulator::resourceLocked(const std::string& method, const std::string& path,
                                      const std::string& body) {
  const std::vector<std::string> parts = SplitPath(path);
  const std::string address = path.empty() ? "/" : path;
  auto notAvailable = [&] {
    return ErrorAnswer(3, address, "resource, " + address + ", not available");
  };
  auto methodNotAvailable = [&] {
    return ErrorAnswer(4, address,
                       "method, " + method + ", not available for resource, " + address);
  };
  const ojson config = {{"name", "Philips hue"},
                        {"bridgeid", bridgeId},
                        {"modelid", "BSB002"},
                        {"apiversion", "1.16.0"},
                        {"swversion", "1916152040"}};

  if (parts.empty()) {
    if (method != "GET") return methodNotAvailable();
    return {{"lights", lights},          {"groups", groupListLocked()}, {"config", config},
            {"scenes", sceneListLocked()}, {"rules", rules},             {"sensors", sensors}};
  }
  const std::string& kind = parts[0];
  if (kind == "config" && parts.size() == 1) {
    return method == "GET" ? ojson(config) : methodNotAvailable();
  }
  if (kind == "groups" || kind == "scenes") return groupResourceLocked(method, parts, path, body);
  // A pointer to the stored collection, not a copy, so that DELETE below changes the simulator's
  // state.
  ojson* collection = kind == "lights"    ? &lights
                      : kind == "sensors" ? &sensors
                      : kind == "rules"   ? &rules
                                          : nullptr;
  if (collection == nullptr) return notAvailable();

  if (parts.size() == 1) {
    if (method == "GET") return *collection;
    // The body is ignored. A second POST during a search starts the delay again and empties the
    // list of new lights.
    if (method == "POST" && kind == "lights") {
      searchActive = true;
      searchStarted = Clock::now();
      newLights = ojson::object();
      lastScan = "active";
      return ojson::array({{{"success", {{"/lights", "Searching for new devices"}}}}});
    }
    return methodNotAvailable();
  }
  const std::string& id = parts[1];
  // Must come before the lookup by id, which would take "new" for an unknown light and answer with
  // error 3.
  if (kind == "lights" && id == "new" && parts.size() == 2) {
    if (method != "GET") return methodNotAvailable();
    // A copy, so "lastscan" is not stored among the new lights as if it were an id.
    ojson answer = newLights;
    answer["lastscan"] = lastScan;
    return answer;
  }
  // Also protects the accesses below: operator[] with an unknown id would insert a null entry.
  if (!collection->contains(id)) return notAvailable();
  if (parts.size() == 2) {
    if (method == "GET") return (*collection)[id];
    if (method == "DELETE") {
      collection->erase(id);
      if (kind == "lights") forgetLightLocked(id);
      return ojson::array({{{"success", "/" + kind + "/" + id + " deleted"}}});
    }
    return methodNotAvailable();
  }
  // Only lights have a part below the entry here; "/sensors/2/state" falls through to error 3.
  if (kind == "lights" && parts.size() == 3 && parts[2] == "state") {
    if (method != "PUT") return methodNotAvailable();
    return setLightStateLocked(id, body);
  }
  return notAvailable();
}

}  // namespace tarvel::sim
