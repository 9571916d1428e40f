// The service's one configuration record, kept in memory and stored as data/config.json
// under the work directory. Called from the start-up (main) task, the routing task and the
// bridge task (the session's jobs, the dimmer maximum of every report); one lock guards
// every field and every save.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarvel::model {

// The stored members, in file order. Token, MqttPassword and MqttUsername are credentials:
// stored in the clear because the bridge and the broker need them, never logged.
struct ConfigRecord {
  std::string InstanceAddress;       // "instance_address"
  std::string MqttServerURI;         // "mqtt_server_uri"
  std::string MqttUsername;          // "mqtt_server_username"
  std::string MqttPassword;          // "mqtt_server_password"
  std::string MqttClientIdPrefix;    // "mqtt_client_id_prefix"
  std::string Token;                 // "token"
  std::string BridgeId;              // "bridge_id"
  int64_t StatePoolingInterval = 0;  // "state_pooling_interval", seconds
  std::string DimmerRangeMode;       // "dimmer_range_mode": "255" or "100"
  std::string LogFile;               // "log_file"
  std::string LogLevel;              // "log_level"
  std::string LogFormat;             // "log_format"
  std::string ConfiguredAt;          // "configured_at"
  std::string ConfiguredBy;          // "configured_by"
  std::string Username;              // "username"
  std::string Host;                  // "host"
  std::string DiscoveredBridges;     // "discovered_bridges"
  std::string ConnectionState;       // "connection_state"
  std::string Errors;                // "errors"
};

// Applies the members of a JSON object: each key matched exactly, else ignoring case;
// unknown members ignored; absent or null members leave the field. A member of the wrong
// type (state_pooling_interval must be an integer) is skipped and named in the error,
// while every well-typed member is still applied. Not an object: error, nothing applied.
[[nodiscard]] tesk::Status ApplyConfigJson(const nlohmann::json& object, ConfigRecord& record);

// Reply form (config reports, the manifest's config_state): every member in file order,
// "mqtt_server_password" and "token" sent as empty texts.
void to_json(nlohmann::ordered_json& j, const ConfigRecord& record);
// Reader for configuration members sent in a command (ApplyConfigJson); throws
// std::invalid_argument on a non-object or a wrong member type.
void from_json(const nlohmann::json& j, ConfigRecord& record);

// The file form: every member in order, compact, no trailing newline, <>& as \u003c...
std::string ConfigFileText(const ConfigRecord& record);

// Local time to the second with its zone: 2024-05-01T13:45:12+02:00, or ...Z at UTC.
std::string Rfc3339Local(std::chrono::system_clock::time_point time);

class Configs;
std::unique_ptr<Configs> NewConfigs(const std::string& workDir);

class Configs {
 public:
  // All fields empty or zero; see NewConfigs for the usual way in.
  explicit Configs(std::string workDir);
  Configs(const Configs&) = delete;
  Configs& operator=(const Configs&) = delete;

  // Reads and applies the live file. An unreadable or invalid file (syntax, or a member of
  // the wrong type after the other members were applied) gives InitDefault and a save,
  // whose error is returned. A good file is not written back.
  [[nodiscard]] tesk::Status LoadFromFile();
  // Stamps configured_by "auto" and configured_at, then replaces the live file atomically.
  [[nodiscard]] tesk::Status SaveToFile();
  // Replaces the live file by defaults/config.json; the record in memory is unchanged.
  [[nodiscard]] tesk::Status LoadDefaults();
  // Sets the fields that have a built-in default; the others keep their values.
  void InitDefault();
  // Waits for a save in progress; while the returned lock lives every other use of the
  // configuration waits. For the end of the process only.
  [[nodiscard]] std::unique_lock<std::mutex> HoldSaves() { return std::unique_lock(mu); }

  std::string GetDefaultDir() const;
  bool IsConfigured() const;  // a bridge token is stored
  const std::string& Path() const { return path; }
  const std::string& WorkDir() const { return workDir; }

  // A consistent copy of the stored members.
  ConfigRecord Record() const;
  // Changes several members at once under the lock; no save.
  void Update(const std::function<void(ConfigRecord&)>& change);

  // Dimmer range rule: "100" -> mode "100" and maximum 100, "255" -> "255" and 255, any
  // other text changes nothing. Returns the maximum in use afterwards.
  int ApplyDimmerRangeMode(std::string_view mode);
  // The dimmer maximum in use: 100 for the mode "100", else 255. The one place it is kept;
  // the device reports and the inclusion reports read it here.
  int DimmerMaxValue() const;
  std::string DimmerRangeMode() const;

  std::string InstanceAddress() const;
  std::string Token() const;
  std::string BridgeId() const;
  std::string Host() const;
  std::string Username() const;
  std::string DiscoveredBridges() const;
  std::string ConnectionState() const;
  void SetConnectionState(std::string value);
  std::string Errors() const;
  void SetErrors(std::string value);
  std::string LogLevel() const;
  void SetLogLevel(std::string value);
  int64_t StatePoolingInterval() const;

  // The clock behind configured_at.
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);

 private:
  friend std::unique_ptr<Configs> NewConfigs(const std::string& workDir);

  void initDefaultLocked();
  [[nodiscard]] tesk::Status saveLocked();
  [[nodiscard]] tesk::Status copyDefaultsLocked();

  // Set at construction, read-only after.
  const std::string workDir;
  const std::string path;  // workDir/data/config.json

  // Serves the main task, the routing task (configuration commands) and the bridge task (the
  // session, the dimmer maximum of reports and descriptions).
  mutable std::mutex mu;
  // Guarded by mu.
  ConfigRecord record;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Creates the record for a work directory ("./" when empty). A missing live file is first
// copied from defaults/config.json; if that copy fails the error text goes to standard
// output, "Can't copy config file." to standard error, and the process exits with status 2.
// The file is not read: LoadFromFile comes next.
std::unique_ptr<Configs> NewConfigs(const std::string& workDir);

}  // namespace tarvel::model
