// The simulator's control interface: what a test or a demo does to the bridge from outside
// (pressing the link button, a wall switch, a motion sensor firing, a slow or failing bridge).
#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

void controlError(httplib::Response& res, int status, const std::string& text) {
  ReplyJson(res, ojson{{"error", text}}, status);
}

// The request body as a JSON value of the wanted kind; answers 400 and returns null if not.
ojson bodyOf(const httplib::Request& req, httplib::Response& res, bool wantArray = false) {
  ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || (wantArray ? !body.is_array() : !body.is_object())) {
    controlError(res, 400, wantArray ? "body must be a JSON array" : "body must be a JSON object");
    return nullptr;
  }
  return body;
}

int intMember(const ojson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

void BridgeSimulator::mountControl(httplib::Server& server) {
  server.Post("/control/linkbutton", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    linkPressedUntil = Clock::now() + options.linkWindow;
    ReplyJson(res, {{"pressed", true}});
  });
  server.Delete("/control/linkbutton", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    linkPressedUntil = {};
    ReplyJson(res, {{"pressed", false}});
  });

  // Merges keys into a light's or sensor's "state" or "config" as if the device changed by
  // itself; a sensor state change gets a new "lastupdated" unless the body sets one.
  server.Put(R"(/control/(lights|sensors)/(\d+)/(state|config))", [this](const auto& req,
                                                                        auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    const std::string kind = req.matches[1], id = req.matches[2], part = req.matches[3];
    std::scoped_lock lock(mu);
    ojson& collection = kind == "lights" ? lights : sensors;
    if (!collection.contains(id)) return controlError(res, 404, "no " + kind + " " + id);
    if (kind == "lights") {
      // A value set here ends a transition still moving it.
      settleLightsLocked();
      if (body.contains("bri")) sweeps.erase({id, "bri"});
      if (body.contains("ct")) sweeps.erase({id, "ct"});
    }
    ojson& target = collection[id][part];
    if (!target.is_object()) target = ojson::object();
    for (const auto& [key, value] : body.items()) target[key] = value;
    if (kind == "sensors" && part == "state" && !body.contains("lastupdated")) {
      target["lastupdated"] = nextTimestampLocked();
    }
    ReplyJson(res, collection[id]);
  });

  // Adds, replaces or removes a whole record.
  server.Put(R"(/control/(lights|sensors|rules)/(\d+))", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    const std::string kind = req.matches[1], id = req.matches[2];
    std::scoped_lock lock(mu);
    ojson& collection = kind == "lights" ? lights : kind == "sensors" ? sensors : rules;
    collection[id] = body;
    ReplyJson(res, body);
  });
  server.Delete(R"(/control/(lights|sensors|rules)/(\d+))", [this](const auto& req, auto& res) {
    const std::string kind = req.matches[1], id = req.matches[2];
    std::scoped_lock lock(mu);
    ojson& collection = kind == "lights" ? lights : kind == "sensors" ? sensors : rules;
    if (!collection.contains(id)) return controlError(res, 404, "no " + kind + " " + id);
    collection.erase(id);
    if (kind == "lights") forgetLightLocked(id);
    ReplyJson(res, {{"deleted", id}});
  });

  server.Put("/control/delay", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    std::scoped_lock lock(mu);
    delayMs = std::max(0, intMember(body, "ms"));
    delayChanged.notify_all();
    ReplyJson(res, {{"ms", delayMs}});
  });
  server.Put("/control/status", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    std::scoped_lock lock(mu);
    forcedStatus = intMember(body, "status");
    ReplyJson(res, {{"status", forcedStatus}});
  });

  server.Get("/control/requests", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    ReplyJson(res, requests);
  });
  server.Delete("/control/requests", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    requests = ojson::array();
    ReplyJson(res, requests);
  });

  server.Put("/control/discovery", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res, /*wantArray=*/true);
    if (body.is_null()) return;
    std::scoped_lock lock(mu);
    discoveryOverride = body;
    ReplyJson(res, body);
  });
  server.Delete("/control/discovery", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    discoveryOverride = nullptr;
    ReplyJson(res, ojson::array());
  });

  server.Put("/control/search", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    std::scoped_lock lock(mu);
    if (body.contains("delay_ms")) searchDelayMs = std::max(0, intMember(body, "delay_ms"));
    if (auto it = body.find("new_lights"); it != body.end() && it->is_object()) {
      newLightScript = *it;
    }
    ReplyJson(res, {{"delay_ms", searchDelayMs}, {"new_lights", newLightScript}});
  });

  // A canned answer for one method and path, served verbatim: {"method", "path", "status",
  // "body" (text)}. For answers no real bridge should give, such as a non-numeric list key.
  server.Put("/control/canned", [this](const auto& req, auto& res) {
    ojson body = bodyOf(req, res);
    if (body.is_null()) return;
    if (!body.contains("method") || !body.contains("path") || !body.contains("body") ||
        !body["body"].is_string()) {
      return controlError(res, 400, "need method, path and body (text)");
    }
    const int status = body.contains("status") ? intMember(body, "status") : 200;
    std::scoped_lock lock(mu);
    canned[body["method"].get<std::string>() + " " + body["path"].get<std::string>()] = {
        status, body["body"].get<std::string>()};
    ReplyJson(res, body);
  });
  server.Delete("/control/canned", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    canned.clear();
    ReplyJson(res, ojson::object());
  });

  server.Get("/control/users", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    ReplyJson(res, ojson(users));
  });
  server.Post("/control/reset", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    resetLocked();
    ReplyJson(res, ojson::object());
  });
}

}  // namespace tarvel::sim
