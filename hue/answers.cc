/*
 * Checks the outer shape of a bridge answer and turns it into records, success entries or an
 * error. ParseAnswer comes first and yields the JSON that the other readers take. The light,
 * sensor and rule lists share one template that takes the id from the key and leaves the value to
 * a per-record reader.
 */
#include "hue/answers.h"

#include <charconv>
#include <system_error>

#include "common/decimal.h"

namespace hue {
namespace {

using ojson = nlohmann::ordered_json;

// `read` returns a plain record, not a Result, so only the outer shape or a bad key can fail the
// list. `what` is the noun put into the error texts.
template <class Record, class ReadFn>
Result<std::vector<Record>> readList(const ojson& answer, const char* what, ReadFn read) {
  if (!answer.is_object()) return Fail(std::string("answer is not a ") + what + " list");
  std::vector<Record> records;
  records.reserve(answer.size());
  for (const auto& [key, value] : answer.items()) {
    auto id = ParseDecimalId(key);
    if (!id) {
      return Fail(std::string(what) + " list has a key that is not a decimal id: \"" + key + "\"");
    }
    records.push_back(read(*id, value));
  }
  return records;
}

// Text of a string or number member; "" for anything else.
std::string textOf(const ojson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number is given as its JSON text, so 5 reads as "5".
  if (it->is_number()) return it->dump();
  return "";
}

}  // namespace

std::optional<int> ParseDecimalId(std::string_view key) {
  return tarvel::ParseDecimal<int>(key, tarvel::DecimalSign::kNone);
}

Result<ojson> ParseAnswer(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before any other use.
  ojson answer = ojson::parse(body, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return Fail("answer is not JSON");
  return answer;
}

std::optional<HueBridgeError> FirstBridgeError(const ojson& answer) {
  if (!answer.is_array()) return std::nullopt;
  for (const auto& entry : answer) {
    if (entry.is_object() && entry.contains("error")) return ReadBridgeError(entry["error"]);
  }
  return std::nullopt;
}

Result<SuccessEntries> ReadSuccessEntries(const ojson& answer) {
  if (!answer.is_array()) return Fail("answer is not a result list");
  // Errors are looked for before any success is gathered: an answer that mixes both fails as a
  // whole, and its successes are not reported. The bridge's error type becomes the code.
  if (auto error = FirstBridgeError(answer)) {
    return Fail(ErrorKind::kApi, FormatBridgeError(*error), error->type);
  }
  SuccessEntries result;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    auto it = entry.find("success");
    if (it == entry.end()) continue;
    result.entries.push_back(*it);
    if (it->is_object()) {
      // Two entries with the keys "/lights/1/state/on" and "/lights/1/state/bri" end up as one
      // object with both keys. Text entries appear in `entries` alone.
      for (const auto& [key, value] : it->items()) result.merged[key] = value;
    }
  }
  return result;
}

Result<std::vector<HueLight>> ReadLightList(const ojson& answer) {
  return readList<HueLight>(answer, "light", ReadLight);
}

Result<std::vector<HueSensor>> ReadSensorList(const ojson& answer) {
  return readList<HueSensor>(answer, "sensor", ReadSensor);
}

Result<std::vector<HueRule>> ReadRuleList(const ojson& answer) {
  return readList<HueRule>(answer, "rule", ReadRule);
}

Result<HueLight> ReadLightAnswer(int id, const ojson& answer) {
  if (!answer.is_object()) return Fail("answer is not a light");
  return ReadLight(id, answer);
}

Result<HueSensor> ReadSensorAnswer(int id, const ojson& answer) {
  if (!answer.is_object()) return Fail("answer is not a sensor");
  return ReadSensor(id, answer);
}

Result<NewLights> ReadNewLights(const ojson& answer) {
  if (!answer.is_object()) return Fail("answer is not a new lights list");
  NewLights result;
  for (const auto& [key, value] : answer.items()) {
    if (key == "lastscan") {
      result.lastscan = textOf(answer, "lastscan");
    } else {
      // Keys are kept as text here and not checked to be decimal, unlike in the lists.
      result.ids.push_back(key);
    }
  }
  return result;
}

Result<std::vector<HueBridge>> ReadDiscoveryAnswer(const ojson& answer) {
  if (!answer.is_array()) return Fail("discovery answer is not a list");
  std::vector<HueBridge> bridges;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    HueBridge bridge;
    bridge.host = textOf(entry, "internalipaddress");
    bridge.id = textOf(entry, "id");
    if (bridge.host.empty()) continue;
    // Current bridges give their HTTPS port; older ones nothing, and are reached over http.
    if (const auto port = entry.find("port"); port != entry.end() && port->is_number_integer()) {
      // The range is checked on the wide type, before the cast to int. A port such as 0 or 70000
      // is ignored, and the bridge is still listed without it.
      const auto value = port->get<long long>();
      if (value > 0 && value <= 65535) bridge.httpsPort = static_cast<int>(value);
    }
    bridges.push_back(std::move(bridge));
  }
  return bridges;
}

}  // namespace hue
