// ContactNumbers: the N of each contact sensor's thing address "c" N. A device gets the next
// free number the first time the service sees it and keeps it for good, across restarts,
// reconnections and pairings with the same bridge: the numbers are kept in a file in data/
// ({"next": N, "devices": {"<v2 device id>": N, ...}}, written atomically). Numbers of
// removed devices are not given out again. One task at a time: the bridge task, where the
// device states read the v2 resources.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvel::model {

// The numbers as a value, and their file form; pure.
struct ContactNumberMap {
  std::map<std::string, int> byDevice;
  int next = 1;
  // Reads what the file holds; odd entries (not a whole number from 1) are skipped, and
  // `next` never falls behind a number given.
  static ContactNumberMap FromJson(const nlohmann::json& j);
  nlohmann::ordered_json ToJson() const;
  // The device's number, given now when it has none.
  int NumberFor(const std::string& deviceId);
};

class ContactNumbers {
 public:
  // `path` empty: kept in memory only (tests). A missing, unreadable or corrupt file starts
  // from 1 (logged once).
  explicit ContactNumbers(std::string path);
  ContactNumbers(const ContactNumbers&) = delete;
  ContactNumbers& operator=(const ContactNumbers&) = delete;

  // The device's number; a new one is saved at once (a failed save is logged and the number
  // kept in memory).
  int NumberFor(const std::string& deviceId);
  // The device of number N, if any.
  std::optional<std::string> DeviceOf(int number) const;

 private:
  const std::string path;
  ContactNumberMap numbers;
};

}  // namespace tarvel::model
