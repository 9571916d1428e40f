#include "src/app/configs.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/json_fields.h"
#include "common/time_stamp.h"
#include "src/app/files.h"
#include "src/logging/log.h"
#include "common/json_writer.h"

namespace tarvel::model {
namespace {

// One stored member: its key and either a text or an integer field.
struct Field {
  std::string_view key;
  std::string ConfigRecord::*text = nullptr;
  int64_t ConfigRecord::*number = nullptr;
};

constexpr std::array<Field, 19> kFields = {{
    {"instance_address", &ConfigRecord::InstanceAddress},
    {"mqtt_server_uri", &ConfigRecord::MqttServerURI},
    {"mqtt_server_username", &ConfigRecord::MqttUsername},
    {"mqtt_server_password", &ConfigRecord::MqttPassword},
    {"mqtt_client_id_prefix", &ConfigRecord::MqttClientIdPrefix},
    {"token", &ConfigRecord::Token},
    {"bridge_id", &ConfigRecord::BridgeId},
    {"state_pooling_interval", nullptr, &ConfigRecord::StatePoolingInterval},
    {"dimmer_range_mode", &ConfigRecord::DimmerRangeMode},
    {"log_file", &ConfigRecord::LogFile},
    {"log_level", &ConfigRecord::LogLevel},
    {"log_format", &ConfigRecord::LogFormat},
    {"configured_at", &ConfigRecord::ConfiguredAt},
    {"configured_by", &ConfigRecord::ConfiguredBy},
    {"username", &ConfigRecord::Username},
    {"host", &ConfigRecord::Host},
    {"discovered_bridges", &ConfigRecord::DiscoveredBridges},
    {"connection_state", &ConfigRecord::ConnectionState},
    {"errors", &ConfigRecord::Errors},
}};

constexpr std::string_view kDefaultLogFile = "/var/log/velmoranth/tarvel/tarvel.log";
constexpr std::string_view kMissingFileLine = "Config file doesn't exist.Loading default config";

nlohmann::ordered_json StoredJson(const ConfigRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Field& f : kFields) {
    if (f.text != nullptr) {
      j[std::string(f.key)] = record.*f.text;
    } else {
      j[std::string(f.key)] = record.*f.number;
    }
  }
  return j;
}

int MaxValueForMode(std::string_view mode) { return mode == "100" ? 100 : 255; }

}  // namespace

tesk::Status ApplyConfigJson(const nlohmann::json& object, ConfigRecord& record) {
  if (!object.is_object()) return tesk::Fail("configuration is not a JSON object");
  std::string wrongMembers;
  for (const Field& f : kFields) {
    const nlohmann::json* member = tesk::FindValue(object, f.key);
    if (member == nullptr) continue;
    bool ok = false;
    if (f.text != nullptr && member->is_string()) {
      record.*f.text = member->get<std::string>();
      ok = true;
    } else if (f.number != nullptr && member->is_number_integer() &&
               (member->is_number_unsigned() ? member->get<uint64_t>() <= INT64_MAX : true)) {
      record.*f.number = member->get<int64_t>();
      ok = true;
    }
    if (!ok) {
      if (!wrongMembers.empty()) wrongMembers += ", ";
      wrongMembers += f.key;
    }
  }
  // Only member names go into the error: values may be credentials.
  if (!wrongMembers.empty()) return tesk::Fail("wrong value type of member " + wrongMembers);
  return {};
}

void to_json(nlohmann::ordered_json& j, const ConfigRecord& record) {
  j = StoredJson(record);
  j["mqtt_server_password"] = "";
  j["token"] = "";
}

void from_json(const nlohmann::json& j, ConfigRecord& record) {
  auto applied = ApplyConfigJson(j, record);
  if (!applied) throw std::invalid_argument(applied.error().text);
}

std::string ConfigFileText(const ConfigRecord& record) {
  std::string out;
  // Only NaN or infinity can fail, and the record holds neither.
  (void)tesk::WriteJson(StoredJson(record), out);
  return out;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point time) {
  return tesk::FormatTimeStamp(time, tesk::LocalUtcOffset(time),
                               {.fraction = tesk::TimeStampForm::Fraction::kNone});
}

Configs::Configs(std::string workDir)
    : workDir(std::move(workDir)), path(utils::JoinPath({this->workDir, "data", "config.json"})) {}

tesk::Status Configs::LoadFromFile() {
  std::scoped_lock lock(mu);
  auto content = utils::ReadFile(path);
  if (!content) {
    spdlog::warn("Config file can't be read, loading defaults: {}", content.error().text);
    initDefaultLocked();
    return saveLocked();
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the file's content, which may hold credentials.
    spdlog::warn("Config file is not valid JSON (byte {}), loading defaults", e.byte);
    initDefaultLocked();
    return saveLocked();
  }
  auto applied = ApplyConfigJson(parsed, record);
  if (!applied) {
    spdlog::warn("Config file is not valid, loading defaults: {}", applied.error().text);
    initDefaultLocked();
    return saveLocked();
  }
  if (record.StatePoolingInterval == 0) record.StatePoolingInterval = 1;
  return {};
}

tesk::Status Configs::SaveToFile() {
  std::scoped_lock lock(mu);
  return saveLocked();
}

tesk::Status Configs::saveLocked() {
  record.ConfiguredBy = "auto";
  record.ConfiguredAt = Rfc3339Local(now());
  return utils::WriteFileAtomic(path, ConfigFileText(record));
}

tesk::Status Configs::LoadDefaults() {
  std::scoped_lock lock(mu);
  std::remove(path.c_str());  // a missing file is what we want; the copy reports the rest
  spdlog::info(kMissingFileLine);
  return copyDefaultsLocked();
}

tesk::Status Configs::copyDefaultsLocked() {
  return utils::CopyFile(utils::JoinPath({workDir, "defaults", "config.json"}), path);
}

void Configs::InitDefault() {
  std::scoped_lock lock(mu);
  initDefaultLocked();
}

void Configs::initDefaultLocked() {
  record.InstanceAddress = "1";
  record.MqttServerURI = "tcp://localhost:1883";
  record.MqttClientIdPrefix = "tarvel";
  record.LogFile = kDefaultLogFile;
  record.LogLevel = "info";
  record.LogFormat = "text";
  record.StatePoolingInterval = 1;
  record.DimmerRangeMode = "255";
}

std::string Configs::GetDefaultDir() const { return utils::JoinPath({workDir, "defaults"}); }

bool Configs::IsConfigured() const {
  std::scoped_lock lock(mu);
  return !record.Token.empty();
}

ConfigRecord Configs::Record() const {
  std::scoped_lock lock(mu);
  return record;
}

void Configs::Update(const std::function<void(ConfigRecord&)>& change) {
  std::scoped_lock lock(mu);
  change(record);
}

int Configs::ApplyDimmerRangeMode(std::string_view mode) {
  std::scoped_lock lock(mu);
  if (mode == "100" || mode == "255") {
    record.DimmerRangeMode = std::string(mode);
  }
  return MaxValueForMode(record.DimmerRangeMode);
}

int Configs::DimmerMaxValue() const {
  std::scoped_lock lock(mu);
  return MaxValueForMode(record.DimmerRangeMode);
}

void Configs::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::scoped_lock lock(mu);
  this->now = std::move(now);
}

#define TARVEL_CONFIG_GETTER(Name)    \
  std::string Configs::Name() const { \
    std::scoped_lock lock(mu);        \
    return record.Name;               \
  }
#define TARVEL_CONFIG_ACCESSORS(Name)          \
  TARVEL_CONFIG_GETTER(Name)                   \
  void Configs::Set##Name(std::string value) { \
    std::scoped_lock lock(mu);                 \
    record.Name = std::move(value);            \
  }

TARVEL_CONFIG_GETTER(DimmerRangeMode)
TARVEL_CONFIG_GETTER(InstanceAddress)
TARVEL_CONFIG_GETTER(Token)
TARVEL_CONFIG_GETTER(BridgeId)
TARVEL_CONFIG_GETTER(Host)
TARVEL_CONFIG_GETTER(Username)
TARVEL_CONFIG_GETTER(DiscoveredBridges)
TARVEL_CONFIG_ACCESSORS(ConnectionState)
TARVEL_CONFIG_ACCESSORS(Errors)
TARVEL_CONFIG_ACCESSORS(LogLevel)

#undef TARVEL_CONFIG_ACCESSORS
#undef TARVEL_CONFIG_GETTER

int64_t Configs::StatePoolingInterval() const {
  std::scoped_lock lock(mu);
  return record.StatePoolingInterval;
}

std::unique_ptr<Configs> NewConfigs(const std::string& workDir) {
  auto configs = std::make_unique<Configs>(workDir);
  if (!utils::FileExists(configs->Path())) {
    spdlog::info(kMissingFileLine);
    auto copied = configs->copyDefaultsLocked();  // not shared yet: no lock needed
    if (!copied) {
      std::cout << copied.error().text << std::endl;
      std::cerr << utils::StandardErrorPriorityPrefix(spdlog::level::err)
                << "Can't copy config file." << std::endl;
      std::exit(2);
    }
  }
  return configs;
}

}  // namespace tarvel::model
