// The simulated bridge under load: changes past its rate refused with the answer its firmware
// gives, changes of a light set to fail, and the control requests that set both.
#include "tools/sim_bridge.h"

namespace tarvel::sim {
namespace {

using ojson = nlohmann::ordered_json;

// What the bridge says for error `type` about parameter `key` of `address`.
std::string failureText(int type, const std::string& key, const ojson& value,
                        const std::string& address) {
  switch (type) {
    case 3:
      return "resource, " + address + ", not available";
    case 6:
      return "parameter, " + key + ", not available";
    case 7:
      return "invalid value, " + (value.is_string() ? value.get<std::string>() : value.dump()) +
             ", for parameter, " + key;
    case 201:
      return "parameter, " + key + ", is not modifiable. Device is set to off.";
    case 901:
      return "Internal error, 503";
    default:
      return "error " + std::to_string(type);
  }
}

}  // namespace

bool BridgeSimulator::refuseChangeLocked(const std::string& method, const std::string& path,
                                         const std::string& body, httplib::Response& res,
                                         std::string& outcome) {
  if (method != "PUT") return false;
  const std::vector<std::string> parts = SplitPath(path);
  const bool lightChange = parts.size() == 3 && parts[0] == "lights" && parts[2] == "state";
  const bool groupChange = parts.size() == 3 && parts[0] == "groups" && parts[2] == "action";
  if (!lightChange && !groupChange) return false;
  ChangeWindow& window = lightChange ? lightChanges : groupChanges;
  if (!window.Admit(Clock::now(), lightChange ? limits.rateLimit : limits.groupRateLimit)) {
    WriteOverload(res, limits, path);
    outcome = "rate_limited";
    return true;
  }
  if (!lightChange) return false;
  auto failure = failures.find(parts[1]);
  if (failure == failures.end()) return false;
  const Failure now = failure->second;
  if (--failure->second.count <= 0) failures.erase(failure);

  // One error per parameter, as a bridge answers a light that cannot take the change.
  const ojson changeBody = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
  ojson answer = ojson::array();
  auto add = [&](const std::string& key, const ojson& value) {
    const std::string address = key.empty() ? path : path + "/" + key;
    const std::string text =
        now.description.empty() ? failureText(now.type, key, value, path) : now.description;
    answer.push_back(ErrorAnswer(now.type, address, text)[0]);
  };
  if (now.type == 3 || now.type == 901) {
    add("", nullptr);
  } else if (changeBody.is_object()) {
    for (const auto& [key, value] : changeBody.items()) {
      if (key != "transitiontime") add(key, value);
    }
  }
  if (answer.empty()) add("on", nullptr);
  ReplyJson(res, answer);
  outcome = "failed";
  return true;
}

void BridgeSimulator::mountLimitsControl(httplib::Server& server) {
  server.Get("/control/limits", [this](const auto&, auto& res) {
    std::scoped_lock lock(mu);
    ReplyJson(res, LimitsJson(limits));
  });
  // Any of {"rate_limit", "group_rate_limit", "overload", "retry_after", "answer_delay_ms"}.
  server.Post("/control/limits", [this](const httplib::Request& req, httplib::Response& res) {
    const ojson body = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
    std::scoped_lock lock(mu);
    if (auto error = MergeLimits(limits, body)) return ReplyJson(res, {{"error", *error}}, 400);
    delayChanged.notify_all();  // requests waiting for the old answer delay
    ReplyJson(res, LimitsJson(limits));
  });

  // {"type": 201, "count": 1, "description": "..."}: the light's next `count` state changes
  // get that API error and are not carried out. A count of 0 ends it.
  server.Post(R"(/control/lights/(\d+)/fail)", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    const auto type = IntIn(body.value("type", ojson(201)), 1, 100000);
    const auto count = IntIn(body.value("count", ojson(1)), 0, 1000000);
    const ojson* description = Member(body, "description");
    if (!type || !count || (description && !description->is_string())) {
      return ReplyJson(res, {{"error", "need type (API error type), count, description"}}, 400);
    }
    const std::string id = req.matches[1];
    std::scoped_lock lock(mu);
    if (!lights.contains(id)) return ReplyJson(res, {{"error", "no lights " + id}}, 404);
    if (*count == 0) {
      failures.erase(id);
    } else {
      failures[id] = Failure{static_cast<int>(*type), static_cast<int>(*count),
                             description ? description->get<std::string>() : ""};
    }
    ReplyJson(res, {{"light", id}, {"type", *type}, {"count", *count}});
  });
}

}  // namespace tarvel::sim
