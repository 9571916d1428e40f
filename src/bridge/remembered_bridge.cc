/*
 * Turns a bridge handle's host text into a record and back, and stores that record as JSON. Text
 * from a handle and members read from the file pass the same host check and port range before a
 * record is returned, so HostText can join the parts without checking them again. Load and Save
 * share one flag that limits logging; it is cleared whenever either succeeds.
 */
#include "src/bridge/remembered_bridge.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "src/app/files.h"

namespace tarvel::model {
namespace {

// The host becomes part of a URL: letters, digits, dots and hyphens only, so that nothing
// read from the file can add a path, a user or another port.
bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

std::optional<int> parsePort(std::string_view text) {
  // At most five digits, so the sum below stays within 99999 and cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string utcText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::optional<RememberedBridge> RememberedBridgeFromHost(
    std::string_view bridgeId, std::string_view hostText,
    std::chrono::system_clock::time_point seen) {
  RememberedBridge bridge;
  bridge.bridgeId = AsciiLower(bridgeId);
  bridge.lastSeen = utcText(seen);
  std::string_view rest = hostText;
  const size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    bridge.scheme = AsciiLower(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
  }
  // Text without "://" keeps the record's default scheme, "http", and passes here.
  if (bridge.scheme != "http" && bridge.scheme != "https") return std::nullopt;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  bridge.port = bridge.scheme == "https" ? 443 : 80;
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = parsePort(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    bridge.port = *port;
    rest = rest.substr(0, colon);
  }
  if (!validHost(rest)) return std::nullopt;
  bridge.host = std::string(rest);
  return bridge;
}

std::string HostText(const RememberedBridge& bridge) {
  const bool https = bridge.scheme == "https";
  std::string text = https ? "https://" + bridge.host : bridge.host;
  if (bridge.port != (https ? 443 : 80)) text += ":" + std::to_string(bridge.port);
  return text;
}

std::string RememberedBridgeText(const RememberedBridge& bridge) {
  // ordered_json keeps the members as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j = {{"bridge_id", bridge.bridgeId}, {"scheme", bridge.scheme},
                              {"host", bridge.host},          {"port", bridge.port},
                              {"last_seen", bridge.lastSeen}};
  return j.dump();
}

RememberedBridgeFile::RememberedBridgeFile(const std::string& workDir)
    : path(utils::JoinPath({workDir, "data", "bridge.json"})) {}

void RememberedBridgeFile::ignore(bool missing, const std::string& why) {
  // One flag covers all reasons: after a missing file was logged, a damaged one stays silent until
  // a Load or Save succeeds.
  if (ignoredLogged) return;
  ignoredLogged = true;
  if (missing) {
    spdlog::info("No remembered bridge: {}", why);
  } else {
    spdlog::warn("Remembered bridge ignored: {}", why);
  }
}

std::optional<RememberedBridge> RememberedBridgeFile::Load(std::string_view bridgeId) {
  if (!utils::FileExists(path)) {
    ignore(/*missing=*/true, path + " does not exist");
    return std::nullopt;
  }
  auto content = utils::ReadFile(path);
  if (!content) {
    ignore(false, content.error().text);
    return std::nullopt;
  }
  // With exceptions off, malformed or empty content yields a discarded value, handled below like
  // any other non-object.
  const auto j = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    ignore(false, path + (content->empty() ? " is empty" : " is not a JSON object"));
    return std::nullopt;
  }
  // A missing member or one of another type reads as empty text, which the checks below refuse for
  // all but last_seen.
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RememberedBridge bridge;
  bridge.bridgeId = AsciiLower(text("bridge_id"));
  bridge.scheme = text("scheme");
  bridge.host = text("host");
  bridge.lastSeen = text("last_seen");
  auto port = j.find("port");
  // The range is checked in 64 bits before narrowing: 4294967376 cut to 32 bits would pass as port
  // 80. A port written as "80" or 80.0 is refused.
  const bool portOk = port != j.end() && port->is_number_integer() &&
                      port->get<int64_t>() >= 1 && port->get<int64_t>() <= 65535;
  if (bridge.bridgeId.empty() || (bridge.scheme != "http" && bridge.scheme != "https") ||
      !validHost(bridge.host) || !portOk) {
    ignore(false, path + " does not name a bridge and its address");
    return std::nullopt;
  }
  bridge.port = static_cast<int>(port->get<int64_t>());
  if (bridge.bridgeId != AsciiLower(bridgeId)) {
    ignore(false, path + " names bridge " + bridge.bridgeId + ", not " + AsciiLower(bridgeId));
    return std::nullopt;
  }
  ignoredLogged = false;
  return bridge;
}

tesk::Status RememberedBridgeFile::Save(const RememberedBridge& bridge) {
  auto saved = utils::WriteFileAtomicMakingDir(path, RememberedBridgeText(bridge));
  if (saved) ignoredLogged = false;
  return saved;
}

}  // namespace tarvel::model
