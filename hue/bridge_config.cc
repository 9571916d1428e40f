/*
 * Reads a bridge's description of itself and compares bridge ids by ASCII case rules. Only the
 * object shape and a non-empty bridgeid are required; other members may be missing and then stay
 * empty.
 */
#include "hue/bridge_config.h"

#include "common/text.h"

namespace hue {
namespace {

// A member that is not a string counts as absent, so a numeric bridgeid fails like a missing one.
std::string textOf(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<BridgeConfig> ReadBridgeConfig(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return Fail("bridge configuration is not an object");
  BridgeConfig config;
  config.bridgeid = textOf(answer, "bridgeid");
  if (config.bridgeid.empty()) return Fail("bridge configuration has no bridgeid");
  config.modelid = textOf(answer, "modelid");
  config.name = textOf(answer, "name");
  config.apiversion = textOf(answer, "apiversion");
  config.swversion = textOf(answer, "swversion");
  config.mac = textOf(answer, "mac");
  // Null on a bridge that replaced none; the key is matched ignoring case.
  for (const auto& [key, value] : answer.items()) {
    // find matches keys exactly, so the members are walked instead. If several spellings occur,
    // the last text wins.
    if (value.is_string() && tarvel::EqualNoCase(key, "replacesbridgeid")) {
      config.replacesbridgeid = value.get<std::string>();
    }
  }
  return config;
}

bool SameBridgeId(std::string_view a, std::string_view b) { return tarvel::EqualNoCase(a, b); }

std::string LowerBridgeId(std::string_view id) { return tarvel::AsciiLower(id); }

}  // namespace hue
