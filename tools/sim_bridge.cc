/*
 * Plays a Hue bridge from JSON held in memory. Mount wraps the discovery, registration and API
 * handlers in bridgeRoute, which logs a request, holds it for the set delay and may answer it with
 * a forced status or a canned reply before the handler is reached. API requests pass the user
 * check in handleApi and go on to resourceLocked, which reads or changes lights, sensors and
 * rules. Requests arrive on several worker threads, so the state is guarded by mu, and methods
 * whose names end in Locked expect the caller to hold it.
 */
#include "tools/sim_bridge.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kJson = "application/json";
// The request log keeps the latest requests only, so a long demo does not grow without end.
constexpr size_t kMaxLoggedRequests = 10000;

// The result is an array with one element, the form in which errors go out. Callers that collect
// several results take element [0] and append it to their own array.
ojson errorAnswer(int type, const std::string& address, const std::string& description) {
  return ojson::array(
      {{{"error", {{"type", type}, {"address", address}, {"description", description}}}}});
}

// Empty parts are dropped, so "/lights/1/state" gives "lights", "1", "state", a doubled or
// trailing slash changes nothing, and an empty path gives no parts.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The engine is shared by all threads and is not thread-safe itself, hence its own mutex. The
// alphabet must not be empty, because size() - 1 would wrap around.
std::string randomText(size_t length, const std::string& alphabet) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::scoped_lock lock(mu);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(alphabet[pick(engine)]);
  return text;
}

// A whole number in [lo, hi], or nothing.
std::optional<int64_t> intIn(const ojson& value, int64_t lo, int64_t hi) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  // Compared as unsigned first: a number above the int64 range would turn negative in the
  // conversion below. The cast of hi needs hi to be 0 or more.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(hi)) {
    return std::nullopt;
  }
  const int64_t v = value.get<int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

// Reports every failure by an exception, including the one the JSON parser throws for malformed
// text.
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

BridgeSimulator::BridgeSimulator(ojson fixture, SimOptions options)
    : fixture(std::move(fixture)), options(std::move(options)) {
  // The parameters have the same names as the members and were moved from in the initializer list,
  // so the values must be read through this->.
  bridgeId = this->options.bridgeId;
  // The option wins over the fixture, and the built-in id is used when neither gives one.
  if (bridgeId.empty()) bridgeId = this->fixture.value("bridge_id", "001788FFFE000001");
  std::scoped_lock lock(mu);
  resetLocked();
}

// Puts back everything that requests can change, and drops users registered since the start. The
// bridge id, the advertised host, the HTTPS port and lastStamp are kept, so time stamps go on
// rising across a reset.
void BridgeSimulator::resetLocked() {
  // A key that is absent or holds something other than an object counts as empty. The result is a
  // copy, which keeps the fixture unchanged for the next reset.
  auto objectOf = [this](const char* key) {
    auto it = fixture.find(key);
    return it != fixture.end() && it->is_object() ? *it : ojson::object();
  };
  lights = objectOf("lights");
  sensors = objectOf("sensors");
  rules = objectOf("rules");
  newLightScript = objectOf("new_lights");
  users.clear();
  if (auto it = fixture.find("users"); it != fixture.end() && it->is_array()) {
    for (const auto& user : *it) {
      if (user.is_string()) users.insert(user.get<std::string>());
    }
  }
  users.insert(options.users.begin(), options.users.end());
  // A negative option means "not given"; then the fixture's value is used, or 3000 ms without one.
  searchDelayMs =
      options.searchDelayMs >= 0 ? options.searchDelayMs : fixture.value("search_delay_ms", 3000);
  // A default time point is the clock's epoch, which handleRegister takes as a window that has
  // already closed.
  linkPressedUntil = {};
  searchActive = false;
  newLights = ojson::object();
  lastScan = "none";
  delayMs = 0;
  // Wakes the requests held in bridgeRoute, which work out their end time again and find the delay
  // gone.
  delayChanged.notify_all();
  forcedStatus = 0;
  discoveryOverride = nullptr;
  cloudMode = "normal";
  cloudRetryAfter.clear();
  cloudChanged.notify_all();
  canned.clear();
  requests = ojson::array();
}

void BridgeSimulator::SetAdvertisedHost(std::string host) {
  std::scoped_lock lock(mu);
  advertisedHost = std::move(host);
}

// Two calls within second 100 give the stamps 100 and 101, so during a burst of changes the stamp
// may run ahead of the real clock. The text is in UTC.
std::string BridgeSimulator::nextTimestampLocked() {
  // Strictly increasing, so two changes within one second still differ in "lastupdated".
  lastStamp = std::max(std::time(nullptr), lastStamp + 1);
  std::tm tm{};
  gmtime_r(&lastStamp, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// Wraps a handler with the simulated faults. A forced status wins over a canned answer, and a
// canned answer wins over the handler. The handler is copied into the closure, but the simulator
// is held by pointer and must outlive the server.
httplib::Server::Handler BridgeSimulator::bridgeRoute(httplib::Server::Handler handler) {
  return [this, handler](const httplib::Request& req, httplib::Response& res) {
    // Taken before the lock, so time spent waiting for mu counts towards the delay.
    const auto arrival = Clock::now();
    int statusNow = 0;
    std::optional<std::pair<int, std::string>> cannedAnswer;
    {
      // The wait below gives mu up while it sleeps, so other requests go on. The block ends before
      // the handler is called, because the handlers lock mu themselves.
      std::unique_lock lock(mu);
      // Logged before the delay, so a request that is still being held already shows in the log.
      // At the limit the oldest entry makes room.
      if (requests.size() >= kMaxLoggedRequests) requests.erase(requests.begin());
      requests.push_back({{"method", req.method},
                          {"path", req.path},
                          {"body", req.body},
                          {"content_type", req.get_header_value("Content-Type")},
                          {"remote_port", req.remote_port}});
      // A stalled bridge that "comes back" (the delay is lowered) answers the waiting
      // requests at once instead of holding the server's workers for the old delay.
      for (;;) {
        // Worked out anew after each wake-up: if a delay of 5000 ms is lowered to 100 ms two
        // seconds after arrival, the end time is already past and the request is answered at once.
        const auto until = arrival + std::chrono::milliseconds(delayMs);
        if (Clock::now() >= until) break;
        delayChanged.wait_until(lock, until);
      }
      // Read after the wait, so what counts is the setting at the time of the answer and not at
      // arrival.
      statusNow = forcedStatus;
      if (auto it = canned.find(req.method + " " + req.path); it != canned.end()) {
        cannedAnswer = it->second;
      }
    }
    if (statusNow != 0) {
      res.status = statusNow;
      res.set_content("simulated failure", "text/plain");
      return;
    }
    if (cannedAnswer) {
      res.status = cannedAnswer->first;
      res.set_content(cannedAnswer->second, kJson);
      return;
    }
    handler(req, res);
  };
}

void BridgeSimulator::Mount(httplib::Server& server) {
  auto discovery = bridgeRoute([this](const auto& req, auto& res) { handleDiscovery(req, res); });
  auto registration = bridgeRoute([this](const auto& req, auto& res) { handleRegister(req, res); });
  auto api = bridgeRoute([this](const auto& req, auto& res) { handleApi(req, res); });
  server.Get("/discovery", discovery);
  server.Post("/api", registration);
  // The pattern "/api/.+" needs at least one character after the slash and so does not match
  // "/api/", which gets a route of its own.
  server.Post("/api/", registration);
  server.Get("/api/.+", api);
  server.Put("/api/.+", api);
  server.Post("/api/.+", api);
  server.Delete("/api/.+", api);
  mountControl(server);
  mountNetControl(server);
  mountEventControl(server);
}

void BridgeSimulator::handleDiscovery(const httplib::Request&, httplib::Response& res) {
  std::unique_lock lock(mu);
  // If the five minutes run out with the mode still "hang", none of the modes below match and the
  // request gets the normal answer.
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
  // With exceptions off, bad JSON gives a discarded value, which must be checked for before
  // anything else.
  const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return ReplyJson(res, errorAnswer(2, "/", "body contains invalid json"));
  // The order matters: reading a missing key from a const object is undefined, so contains() has
  // to come first.
  if (!body.is_object() || !body.contains("devicetype") || !body["devicetype"].is_string()) {
    return ReplyJson(res, errorAnswer(5, "/", "invalid/missing parameters in body"));
  }
  std::scoped_lock lock(mu);
  // Registering does not close the window, so several clients can register after one press of the
  // button.
  if (Clock::now() >= linkPressedUntil) {
    return ReplyJson(res, errorAnswer(101, "", "link button not pressed"));
  }
  const std::string user = randomText(
      40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  users.insert(user);
  ojson success = {{"username", user}};
  if (body.value("generateclientkey", false)) {
    success["clientkey"] = randomText(32, "0123456789ABCDEF");
  }
  ReplyJson(res, ojson::array({{{"success", success}}}));
}

void BridgeSimulator::handleApi(const httplib::Request& req, httplib::Response& res) {
  // req.path is "/api/<user>[/<resource>...]".
  const std::string rest = req.path.substr(5);
  // The 5 characters of "/api/" are already cut off. For "/api/u/lights/1/" the user is "u" and
  // the resource becomes "/lights/1" once the trailing slash is removed.
  const size_t slash = rest.find('/');
  const std::string user = rest.substr(0, slash);
  std::string resource = slash == std::string::npos ? "" : rest.substr(slash);
  while (resource.size() > 1 && resource.back() == '/') resource.pop_back();
  // Held until the answer is built, so the user check, the search progress and the change itself
  // are one step to other threads.
  std::scoped_lock lock(mu);
  // A known user skips this branch and gets the fuller config from resourceLocked.
  if (!users.contains(user) && (user == "config" || resource == "/config")) {
    return ReplyJson(res, publicConfig());  // /api/config and /api/<anyone>/config, as bridges do
  }
  if (!users.contains(user)) {
    return ReplyJson(res, errorAnswer(1, resource.empty() ? "/" : resource, "unauthorized user"));
  }
  advanceSearchLocked();
  ReplyJson(res, resourceLocked(req.method, resource, req.body));
}

// No timer drives the search. It is finished by the first authorized API request after the delay
// has passed: with 3000 ms, a request at 2999 ms still sees it active.
void BridgeSimulator::advanceSearchLocked() {
  if (!searchActive) return;
  if (Clock::now() < searchStarted + std::chrono::milliseconds(searchDelayMs)) return;
  for (const auto& [id, light] : newLightScript.items()) {
    // A light that is already present is neither overwritten nor reported as new. One that was
    // deleted is found again by the next search.
    if (lights.contains(id)) continue;
    lights[id] = light;
    newLights[id] = {{"name", light.value("name", "Hue light " + id)}};
  }
  lastScan = nextTimestampLocked();
  searchActive = false;
}

// Chooses by the number of path parts, from the whole state down to one light's state. An unknown
// path or id gives error 3, and a known resource with the wrong method gives error 4.
ojson BridgeSimulator::resourceLocked(const std::string& method, const std::string& path,
                                      const std::string& body) {
  const std::vector<std::string> parts = splitPath(path);
  const std::string address = path.empty() ? "/" : path;
  auto notAvailable = [&] {
    return errorAnswer(3, address, "resource, " + address + ", not available");
  };
  auto methodNotAvailable = [&] {
    return errorAnswer(4, address,
                       "method, " + method + ", not available for resource, " + address);
  };
  const ojson config = {{"name", "Philips hue"},
                        {"bridgeid", bridgeId},
                        {"modelid", "BSB002"},
                        {"apiversion", "1.16.0"},
                        {"swversion", "1916152040"}};

  if (parts.empty()) {
    if (method != "GET") return methodNotAvailable();
    return {{"lights", lights}, {"sensors", sensors}, {"rules", rules}, {"config", config}};
  }
  const std::string& kind = parts[0];
  if (kind == "config" && parts.size() == 1) {
    return method == "GET" ? ojson(config) : methodNotAvailable();
  }
  // A pointer and not a copy, because DELETE must change the member itself.
  ojson* collection = kind == "lights"    ? &lights
                      : kind == "sensors" ? &sensors
                      : kind == "rules"   ? &rules
                                          : nullptr;
  if (collection == nullptr) return notAvailable();

  if (parts.size() == 1) {
    if (method == "GET") return *collection;
    if (method == "POST" && kind == "lights") {
      // A POST during a running search starts it over, with a new start time and an empty result
      // list.
      searchActive = true;
      searchStarted = Clock::now();
      newLights = ojson::object();
      lastScan = "active";
      return ojson::array({{{"success", {{"/lights", "Searching for new devices"}}}}});
    }
    return methodNotAvailable();
  }
  const std::string& id = parts[1];
  // Must come before the id lookup, which would take "new" for the id of a light and answer that
  // it is not available.
  if (kind == "lights" && id == "new" && parts.size() == 2) {
    if (method != "GET") return methodNotAvailable();
    // Works on a copy, so "lastscan" does not end up among the new lights.
    ojson answer = newLights;
    answer["lastscan"] = lastScan;
    return answer;
  }
  // Checked first because operator[] on a missing key would add an empty entry to the collection.
  if (!collection->contains(id)) return notAvailable();
  if (parts.size() == 2) {
    if (method == "GET") return (*collection)[id];
    if (method == "DELETE") {
      collection->erase(id);
      return ojson::array({{{"success", "/" + kind + "/" + id + " deleted"}}});
    }
    return methodNotAvailable();
  }
  if (kind == "lights" && parts.size() == 3 && parts[2] == "state") {
    if (method != "PUT") return methodNotAvailable();
    return setLightStateLocked(id, body);
  }
  return notAvailable();
}

// Judges each key by itself and answers with one entry per key, in the order sent. Valid keys are
// stored even when others in the same body fail. The caller has already checked that the light
// exists.
ojson BridgeSimulator::setLightStateLocked(const std::string& id, const std::string& text) {
  const std::string base = "/lights/" + id + "/state";
  const ojson body = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    return errorAnswer(2, base, "body contains invalid json");
  }
  ojson& state = lights[id]["state"];
  if (!state.is_object()) state = ojson::object();
  // Settled before the loop so that key order does not matter: {"bri":100,"on":true} works on a
  // light that is off, while {"on":false,"bri":100} gets error 201 for "bri" even if the light was
  // on.
  bool on = state.value("on", false);
  if (auto it = body.find("on"); it != body.end() && it->is_boolean()) on = it->get<bool>();

  ojson answer = ojson::array();
  auto invalid = [&](const std::string& key, const ojson& value) {
    // A string is shown without its JSON quotes; other values appear as JSON.
    const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    answer.push_back(errorAnswer(7, base + "/" + key,
                                 "invalid value, " + shown + ", for parameter, " + key)[0]);
  };
  for (const auto& [key, value] : body.items()) {
    const std::string address = base + "/" + key;
    const bool colourKey =
        key == "bri" || key == "hue" || key == "sat" || key == "xy" || key == "ct";
    if (key == "reachable" || key == "colormode" || key == "mode") {
      answer.push_back(errorAnswer(8, address, "parameter, " + key + ", is not modifiable")[0]);
      continue;
    }
    if (key != "on" && key != "alert" && key != "transitiontime" && !state.contains(key)) {
      // Not a parameter of this light (hue on a white lamp, "reachable", typos).
      answer.push_back(errorAnswer(6, address, "parameter, " + key + ", not available")[0]);
      continue;
    }
    // "on", "alert" and "transitiontime" are still accepted while the light is off.
    if (!on && (colourKey || key == "effect")) {
      answer.push_back(errorAnswer(201, address,
                                   "parameter, " + key +
                                       ", is not modifiable. Device is set to off.")[0]);
      continue;
    }
    // May be changed below to fit the range, and the answer reports this value and not the one
    // sent.
    ojson stored = value;
    if (key == "on") {
      if (!value.is_boolean()) { invalid(key, value); continue; }
    } else if (key == "bri" || key == "sat") {
      auto v = intIn(value, 0, 255);
      if (!v) { invalid(key, value); continue; }
      // The ends of the accepted range are pulled in, not refused: "bri" 0 is stored as 1 and 255
      // as 254, while 256 is an error. "sat" may be 0.
      stored = std::clamp<int64_t>(*v, key == "bri" ? 1 : 0, 254);
    } else if (key == "hue") {
      if (!intIn(value, 0, 65535)) { invalid(key, value); continue; }
    } else if (key == "ct") {
      auto v = intIn(value, 0, 65535);
      if (!v) { invalid(key, value); continue; }
      // A "ct" of 100 is stored as 153 and 600 as 500; only values outside 0 to 65535 are errors.
      stored = std::clamp<int64_t>(*v, 153, 500);
    } else if (key == "transitiontime") {
      if (!intIn(value, 0, 65535)) { invalid(key, value); continue; }
    } else if (key == "xy") {
      if (!value.is_array() || value.size() != 2 || !value[0].is_number() ||
          !value[1].is_number()) {
        invalid(key, value);
        continue;
      }
      // Each coordinate is limited by itself, so [1.5, 0.3] is stored as [1.0, 0.3].
      stored = ojson::array({std::clamp(value[0].get<double>(), 0.0, 1.0),
                             std::clamp(value[1].get<double>(), 0.0, 1.0)});
    } else if (key == "alert") {
      if (!value.is_string() || (value != "none" && value != "select" && value != "lselect")) {
        invalid(key, value);
        continue;
      }
    } else if (key == "effect") {
      if (!value.is_string() || (value != "none" && value != "colorloop")) {
        invalid(key, value);
        continue;
      }
    }
    // The transition time belongs to the request and not to the light, so it is confirmed in the
    // answer but not kept.
    if (key != "transitiontime") state[key] = stored;
    // Only lights that already have a colour mode get one. If a body sets both "xy" and "ct", the
    // later key decides.
    if (state.contains("colormode")) {
      if (key == "hue" || key == "sat") state["colormode"] = "hs";
      if (key == "xy") state["colormode"] = "xy";
      if (key == "ct") state["colormode"] = "ct";
    }
    answer.push_back({{"success", {{address, stored}}}});
  }
  return answer;
}

}  // namespace tarvel::sim
