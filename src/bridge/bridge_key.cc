/*
 * Keeps one bridge's certificate key in a small JSON file and gives it back only when the key is
 * well formed and the stored id matches. Save writes the whole file, so a pin for a second bridge
 * drops the first. Ids and keys are put in lower case on both paths, so the case a caller uses
 * does not matter.
 */
#include "src/bridge/bridge_key.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "src/app/files.h"

namespace tarvel::model {
namespace {

bool isKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

BridgeKeyFile::BridgeKeyFile(const std::string& workDir)
    : path(utils::JoinPath({workDir, "data", "bridge_key.json"})) {}

std::optional<std::string> BridgeKeyFile::Load(std::string_view bridgeId) {
  if (!utils::FileExists(path)) return std::nullopt;  // nothing pinned yet
  // One flag covers all reasons: after the first warning a different one stays silent too, until a
  // good Load or Save resets it.
  auto ignore = [this](const std::string& why) {
    if (!ignoredLogged) spdlog::warn("Pinned bridge key ignored: {}", why);
    ignoredLogged = true;
  };
  auto content = utils::ReadFile(path);
  if (!content) {
    ignore(content.error().text);
    return std::nullopt;
  }
  const auto j = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or non-string key reads as "" and fails the length check.
  if (j.is_discarded() || !j.is_object() || !isKey(text("key"))) {
    ignore(path + " does not hold a bridge key");
    return std::nullopt;
  }
  if (AsciiLower(text("bridge_id")) != AsciiLower(bridgeId)) {
    ignore(path + " pins bridge " + AsciiLower(text("bridge_id")) + ", not " +
           AsciiLower(bridgeId));
    return std::nullopt;
  }
  ignoredLogged = false;
  return AsciiLower(text("key"));
}

tesk::Status BridgeKeyFile::Save(std::string_view bridgeId, std::string_view key) {
  if (!isKey(key)) return tesk::Fail("not a bridge key");
  const nlohmann::json j = {{"bridge_id", AsciiLower(bridgeId)}, {"key", AsciiLower(key)}};
  auto saved = utils::WriteFileAtomicMakingDir(path, j.dump() + "\n");
  if (saved) ignoredLogged = false;
  return saved;
}

}  // namespace tarvel::model
