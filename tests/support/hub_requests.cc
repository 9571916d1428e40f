/*
 * Builds the JSON requests a test sends as the hub and matches the service's replies to them.
 * AskAdapter gives each request a uid from NewUid, publishes it through the MqttTestClient and
 * scans the client's received list for the reply whose corid is that uid. WaitForStateReport and
 * WaitForBridgeConnected are polling loops on top of it. ThingReports instead filters a list the
 * caller already has.
 */
#include "tests/support/hub_requests.h"

#include <atomic>

namespace tarvel::testing {

using namespace std::chrono_literals;

nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val, const std::string& uid) {
  return {{"type", type}, {"serv", serv}, {"val_t", valType}, {"val", std::move(val)},
          {"props", nullptr}, {"tags", nullptr}, {"ver", "1"}, {"uid", uid},
          {"ctime", "2024-05-01T12:00:00+02:00"}};
}

nlohmann::json ActionReport(const std::string& op, const std::string& status,
                            const std::string& code, const std::string& text) {
  return {{"op", op},
          {"op_status", status},
          {"next", "reload"},
          {"error_code", code},
          {"error_text", text}};
}

// One counter serves all prefixes, so the number alone is unique: "ask" and then "x" in a fresh
// process give ask-1 and x-2.
std::string NewUid(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

nlohmann::json AskAdapter(MqttTestClient& hub, const std::string& type,
                          const std::string& valType, const nlohmann::json& val,
                          std::chrono::milliseconds deadline) {
  const std::string uid = NewUid("ask");
  if (!hub.Publish(kAdapterCmd, Command(type, "hue", valType, val, uid).dump())) return nullptr;
  nlohmann::json reply;
  // The scan covers everything received so far, so a reply that arrived between Publish and this
  // wait still counts.
  hub.WaitFor(
      [&](const auto& got) {
        for (const auto& p : got) {
          // The text search only spares parsing unrelated events. The exact corid test below
          // decides, since ask-1 is also found inside ask-12.
          if (p.topic != kAdapterEvt || p.payload.find(uid) == std::string::npos) continue;
          auto body = nlohmann::json::parse(p.payload, nullptr, false);
          if (body.is_object() && body.value("corid", "") == uid) {
            reply = std::move(body);
            return true;
          }
        }
        return false;
      },
      deadline);
  return reply;
}

nlohmann::json WaitForStateReport(MqttTestClient& hub, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    // Each try has a new uid, so an answer that comes after its 300 ms is not taken for a later
    // try's.
    auto reply = AskAdapter(hub, "cmd.state.get_full_report", "null", nullptr, 300ms);
    if (reply.is_object()) return reply;
  }
  return nullptr;
}

bool WaitForBridgeConnected(MqttTestClient& hub, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    const auto report = WaitForStateReport(hub, deadline);
    const auto states = report.is_object() ? report.find("val") : report.end();
    if (states != report.end() && states->is_object() &&
        states->value("connection", "") == "CONNECTED") {
      return true;
    }
  }
  return false;
}

std::vector<nlohmann::json> ThingReports(const std::vector<ReceivedPublication>& got,
                                         const char* type, const std::string& address) {
  std::vector<nlohmann::json> out;
  for (const auto& p : got) {
    if (p.topic != kAdapterEvt) continue;
    nlohmann::json body = nlohmann::json::parse(p.payload, nullptr, false);
    // value returns a std::string here, so type is compared by text and not by pointer. "val" is
    // read only once the type fits.
    if (body.value("type", "") == type && body["val"].value("address", "") == address) {
      out.push_back(std::move(body));
    }
  }
  return out;
}

}  // namespace tarvel::testing
