/*
 * Loads the table of device numbers once, at construction, and answers lookups from memory,
 * writing the whole table back when a lookup adds an entry. The map does the numbering and the
 * JSON conversion; the class around it adds the file and turns file failures into warnings, so
 * callers get a number either way.
 */
#include "src/things/contact_numbers.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/app/files.h"

namespace tarvel::model {

ContactNumberMap ContactNumberMap::FromJson(const nlohmann::json& j) {
  ContactNumberMap map;
  if (!j.is_object()) return map;
  if (const auto devices = j.find("devices"); devices != j.end() && devices->is_object()) {
    for (const auto& [device, number] : devices->items()) {
      if (device.empty() || !number.is_number_integer()) continue;
      const auto n = number.get<int64_t>();
      // Checked in 64 bits before the cast, so a huge value is skipped instead of wrapping into a
      // valid number, and the + 1 below can't overflow.
      if (n < 1 || n > 1'000'000) continue;
      map.byDevice[device] = static_cast<int>(n);
      map.next = std::max(map.next, static_cast<int>(n) + 1);
    }
  }
  if (const auto next = j.find("next"); next != j.end() && next->is_number_integer()) {
    const auto n = next->get<int64_t>();
    // With 3 and 7 given, `next` is already 8: a stored 5 is ignored, while a stored 12 is taken
    // and leaves 8 to 11 unused.
    if (n > map.next && n <= 1'000'000) map.next = static_cast<int>(n);
  }
  return map;
}

nlohmann::ordered_json ContactNumberMap::ToJson() const {
  nlohmann::ordered_json devices = nlohmann::ordered_json::object();
  for (const auto& [device, number] : byDevice) devices[device] = number;
  return {{"next", next}, {"devices", std::move(devices)}};
}

int ContactNumberMap::NumberFor(const std::string& deviceId) {
  if (const auto known = byDevice.find(deviceId); known != byDevice.end()) return known->second;
  byDevice[deviceId] = next;
  return next++;
}

ContactNumbers::ContactNumbers(std::string path) : path(std::move(path)) {
  if (this->path.empty() || !utils::FileExists(this->path)) return;
  auto text = utils::ReadFile(this->path);
  if (!text) {
    spdlog::warn("Can't read the contact sensor numbers: {}", text.error().text);
    return;
  }
  const auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    spdlog::warn("Contact sensor numbers in {} are not JSON; numbering from 1", this->path);
    return;
  }
  numbers = ContactNumberMap::FromJson(j);
}

int ContactNumbers::NumberFor(const std::string& deviceId) {
  // Growth of the map is the sign that a number was newly given; a known device causes no write.
  const size_t before = numbers.byDevice.size();
  const int number = numbers.NumberFor(deviceId);
  if (numbers.byDevice.size() != before && !path.empty()) {
    if (auto saved = utils::WriteFileAtomicMakingDir(path, numbers.ToJson().dump(2)); !saved) {
      spdlog::warn("Can't save the contact sensor numbers: {}", saved.error().text);
    }
  }
  return number;
}

// Searches by value; should the file give two devices one number, the first in key order is
// returned.
std::optional<std::string> ContactNumbers::DeviceOf(int number) const {
  for (const auto& [device, n] : numbers.byDevice) {
    if (n == number) return device;
  }
  return std::nullopt;
}

}  // namespace tarvel::model
