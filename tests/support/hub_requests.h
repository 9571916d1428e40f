// What a test sends as the hub to the service's adapter topic, and waiting for the answers.
//
//   tarvel::testing::MqttTestClient hub;
//   ASSERT_TRUE(hub.Connect(broker.Uri(), "#"));
//   auto states = tarvel::testing::WaitForStates(hub);  // the "val" of the state report
//   auto reply = tarvel::testing::AskAdapter(hub, "cmd.config.get_report", "null", nullptr);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/mqtt_test_client.h"

namespace tarvel::testing {

inline constexpr const char* kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1";
inline constexpr const char* kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:hue/ad:1";

// A complete request body with a fixed "ctime".
nlohmann::json Command(const std::string& type, const std::string& serv,
                       const std::string& valType, nlohmann::json val, const std::string& uid);

// The "val" of the reply to a settings-page action ("cmd.bridge.connect" and its kin), as the
// page expects it: op, op_status, next "reload", error_code, error_text.
nlohmann::json ActionReport(const std::string& op, const std::string& status,
                            const std::string& code, const std::string& text);

// A uid no other request of this process has.
std::string NewUid(const std::string& prefix);

// Publishes an adapter command ("serv" "hue") and waits for the reply on the adapter event
// topic that names it in "corid"; null when none comes within `deadline`.
nlohmann::json AskAdapter(MqttTestClient& hub, const std::string& type,
                          const std::string& valType, const nlohmann::json& val,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The service subscribes a little after it starts, and again after a reconnection: asks for
// "cmd.state.get_full_report" until it answers. The whole reply, or null after `deadline`.
nlohmann::json WaitForStateReport(MqttTestClient& hub,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(15));

// Asks for the state report until it says the bridge connection is "CONNECTED".
bool WaitForBridgeConnected(MqttTestClient& hub,
                            std::chrono::milliseconds deadline = std::chrono::seconds(15));

// The bodies of the publications of `type` on the adapter event topic whose thing address is
// `address` (inclusion and exclusion reports), in order.
std::vector<nlohmann::json> ThingReports(const std::vector<ReceivedPublication>& got,
                                         const char* type, const std::string& address);

}  // namespace tarvel::testing
