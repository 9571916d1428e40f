// Readers of whole bridge answers: result arrays, id-keyed lists, new lights, discovery.
// Pure functions; the client adds the request to their error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "hue/records.h"

namespace hue {

// What a successful change, search, delete or registration answered.
struct SuccessEntries {
  // Each "success" value in answer order: an object ({"/lights/1/state/on": false}) or a text
  // ("/lights/3 deleted").
  std::vector<nlohmann::ordered_json> entries;
  // The keys of every object entry merged into one object (a later key wins).
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
};

// Answer of GET /lights/new.
struct NewLights {
  std::vector<std::string> ids;  // every key but "lastscan", in answer order
  std::string lastscan;          // "none", "active" or a time such as "2013-06-15T14:45:23"
};

// The answer body as JSON (key order kept), or "answer is not JSON".
[[nodiscard]] Result<nlohmann::ordered_json> ParseAnswer(std::string_view body);

// The first {"error": {...}} entry of a result array; nothing for any other answer.
std::optional<HueBridgeError> FirstBridgeError(const nlohmann::ordered_json& answer);

// A result array: the first error fails it with FormatBridgeError's text; entries that hold
// neither "success" nor "error" are skipped. An empty array is a success without entries.
[[nodiscard]] Result<SuccessEntries> ReadSuccessEntries(const nlohmann::ordered_json& answer);

// An object keyed by decimal ids ("{}" is an empty list), in answer order. One key that is
// not a decimal id fails the whole list; odd records are read leniently (see records.h).
[[nodiscard]] Result<std::vector<HueLight>> ReadLightList(const nlohmann::ordered_json& answer);
[[nodiscard]] Result<std::vector<HueSensor>> ReadSensorList(const nlohmann::ordered_json& answer);
[[nodiscard]] Result<std::vector<HueRule>> ReadRuleList(const nlohmann::ordered_json& answer);
// Groups and scenes are made by apps, not by the bridge: a group key that is not a decimal id
// leaves that group out instead of the whole list. Scene keys are texts and all kept.
[[nodiscard]] Result<std::vector<HueGroup>> ReadGroupList(const nlohmann::ordered_json& answer);
[[nodiscard]] Result<std::vector<HueScene>> ReadSceneList(const nlohmann::ordered_json& answer);

// One record: the answer must be an object.
[[nodiscard]] Result<HueLight> ReadLightAnswer(int id, const nlohmann::ordered_json& answer);
[[nodiscard]] Result<HueSensor> ReadSensorAnswer(int id, const nlohmann::ordered_json& answer);
[[nodiscard]] Result<HueGroup> ReadGroupAnswer(int id, const nlohmann::ordered_json& answer);

[[nodiscard]] Result<NewLights> ReadNewLights(const nlohmann::ordered_json& answer);

// The cloud discovery answer: a JSON array of {"id", "internalipaddress", ...}. Entries that
// are not objects or have no address are skipped, since no request could reach them. A whole
// "port" between 1 and 65535 becomes the handle's httpsPort.
[[nodiscard]] Result<std::vector<HueBridge>> ReadDiscoveryAnswer(
    const nlohmann::ordered_json& answer);

// A list key as the bridge's decimal id: digits only, fitting an int.
std::optional<int> ParseDecimalId(std::string_view key);

}  // namespace hue
