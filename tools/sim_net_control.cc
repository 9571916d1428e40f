// The simulator's network faults and moves: the cloud discovery's bad days, a bridge that
// takes a new address, plain HTTP redirected to HTTPS, and where its mDNS responder listens.
#include "tools/sim_bridge.h"

#include <cctype>

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

std::string upper(std::string id) {
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// "001788FFFE4A7B01" gives "00:17:88:4a:7b:01": the id is the MAC with fffe in the middle.
std::string macOf(const std::string& id) {
  if (id.size() != 16) return "00:17:88:00:00:01";
  std::string mac;
  for (size_t i : {0, 2, 4, 10, 12, 14}) {
    if (!mac.empty()) mac.push_back(':');
    for (size_t k = i; k < i + 2; ++k) {
      mac.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(id[k]))));
    }
  }
  return mac;
}

}  // namespace

ojson BridgeSimulator::publicConfig() const {
  const std::string id = upper(bridgeId);
  return {{"name", "Philips hue"},
          {"datastoreversion", "163"},
          {"swversion", "1967054020"},
          {"apiversion", "1.67.0"},
          {"mac", macOf(id)},
          {"bridgeid", id},
          {"factorynew", false},
          {"replacesbridgeid",
           options.replaces.empty() ? ojson(nullptr) : ojson(upper(options.replaces))},
          {"modelid", options.model},
          {"starterkitid", ""}};
}

std::string BridgeSimulator::redirectLocationLocked(const std::string& path) const {
  if (redirectTo.empty() || !path.starts_with("/api")) return {};
  if (redirectTo != "https") return redirectTo + path;
  // As the newest bridges answer: the same address over HTTPS.
  const std::string address = advertisedHost.substr(0, advertisedHost.rfind(':'));
  return "https://" + address + ":" + std::to_string(httpsPort) + path;
}

std::string BridgeSimulator::AdvertisedHost() {
  std::scoped_lock lock(mu);
  return advertisedHost;
}

void BridgeSimulator::SetMover(Mover mover) {
  std::scoped_lock lock(mu);
  this->mover = std::move(mover);
}

void BridgeSimulator::SetMdnsPort(int port) {
  std::scoped_lock lock(mu);
  mdnsPort = port;
}

void BridgeSimulator::mountNetControl(httplib::Server& server) {
  // {"mode": "normal" | "429" | "503" | "garbage" | "hang", "retry_after": "120"}.
  server.Put("/control/cloud", [this](const auto& req, auto& res) {
    const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    const std::string mode = body.is_object() ? body.value("mode", "") : "";
    if (mode != "normal" && mode != "429" && mode != "503" && mode != "garbage" &&
        mode != "hang") {
      return ReplyJson(res, {{"error", "mode must be normal, 429, 503, garbage or hang"}}, 400);
    }
    std::scoped_lock lock(mu);
    cloudMode = mode;
    cloudRetryAfter = body.value("retry_after", "");
    cloudChanged.notify_all();
    ReplyJson(res, {{"mode", cloudMode}, {"retry_after", cloudRetryAfter}});
  });

  // {"host": "127.0.0.2", "port": 0}: listen there instead; answers {"host": "h:p"}.
  server.Post("/control/move", [this](const auto& req, auto& res) {
    const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("host") || !body["host"].is_string()) {
      return ReplyJson(res, {{"error", "need host (text) and port"}}, 400);
    }
    const std::string host = body["host"].get<std::string>();
    const int port = body.value("port", 0);
    Mover moveTo;
    {
      std::scoped_lock lock(mu);
      moveTo = mover;
    }
    if (!moveTo) return ReplyJson(res, {{"error", "this simulator cannot move"}}, 501);
    // Called without mu: the mover takes its own lock and then sets the advertised host.
    auto moved = moveTo(host, port);
    if (!moved) return ReplyJson(res, {{"error", "cannot listen on " + host}}, 409);
    ReplyJson(res, {{"host", *moved}});
  });

  // {"to": "https" | "https://host:port" | "" , "status": 301 | 302 | 307 | 308}: how plain
  // HTTP API requests are redirected ("" for not at all); answers the setting.
  server.Post("/control/redirect", [this](const auto& req, auto& res) {
    const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    const int status = body.is_object() ? body.value("status", 301) : 0;
    if (!body.is_object() || !body.contains("to") || !body["to"].is_string() ||
        (status != 301 && status != 302 && status != 307 && status != 308)) {
      return ReplyJson(res, {{"error", "need to (text) and a status of 301, 302, 307 or 308"}},
                       400);
    }
    std::scoped_lock lock(mu);
    redirectTo = body["to"].get<std::string>();
    redirectStatus = status;
    ReplyJson(res, {{"to", redirectTo}, {"status", redirectStatus}});
  });

  server.Get("/control/mdns", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    ReplyJson(res, {{"port", mdnsPort}});
  });
}

}  // namespace tarvel::sim
