// TeskMessage: one bus message, its constructors, its wire form and its typed getters.
// Messages hold no shared state; any thread may build, write or read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tesk/codec/value.h"

namespace tesk {

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

struct TeskMessage {
  std::string Type;       // "type"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  tesk::Value Value;      // "val"
  std::string ValueObj;   // raw "val" text of a received "object" message; never written
  // Reading only, never written: "val" exactly as it arrived (a string with its quotes), empty
  // when there was none (and in a message built here). Tells a "bool" message whose val is
  // "yes" (read as false) from false.
  std::string ValueText;
  std::optional<tesk::Tags> Tags;         // "tags"; absent is written null
  std::optional<tesk::Props> Properties;  // "props"; absent is written null
  std::string Version;                    // "ver"
  std::string CorrelationID;              // "corid"
  std::string ResponseToTopic;            // "resp_to"; left out when empty
  std::string Source;                     // "src"; left out when empty
  std::string CreationTime;               // "ctime"
  std::string UID;                        // "uid"

  // The compact wire form; fails for values JSON cannot hold (NaN, infinity).
  [[nodiscard]] Result<std::string> SerializeToJson() const;

  // Each succeeds only when Value holds exactly that form; else "Wrong value type".
  [[nodiscard]] Result<std::string> GetStringValue() const;
  [[nodiscard]] Result<int64_t> GetIntValue() const;
  [[nodiscard]] Result<bool> GetBoolValue() const;
  [[nodiscard]] Result<IntMap> GetIntMapValue() const;
  [[nodiscard]] Result<StrMap> GetStrMapValue() const;

  // Decodes the raw "val" of a received "object" message into `record` through its
  // from_json(const nlohmann::json&, T&), which sets only the members present.
  template <class T>
  [[nodiscard]] Status GetObjectValue(T& record) const;

 private:
  [[nodiscard]] Result<nlohmann::json> parseValueObj() const;
};

// Stamps a new message: "ver" "1", a random v4 UUID, the local time, and corid = request's uid.
TeskMessage NewMessage(std::string type, std::string service, std::string valueType,
                       tesk::Value value, std::optional<Props> props = std::nullopt,
                       std::optional<Tags> tags = std::nullopt,
                       const TeskMessage* request = nullptr);
TeskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const TeskMessage* request = nullptr);
TeskMessage NewIntMessage(std::string type, std::string service, int64_t value,
                          std::optional<Props> props = std::nullopt,
                          std::optional<Tags> tags = std::nullopt,
                          const TeskMessage* request = nullptr);
TeskMessage NewFloatMessage(std::string type, std::string service, double value,
                            std::optional<Props> props = std::nullopt,
                            std::optional<Tags> tags = std::nullopt,
                            const TeskMessage* request = nullptr);
TeskMessage NewBoolMessage(std::string type, std::string service, bool value,
                           std::optional<Props> props = std::nullopt,
                           std::optional<Tags> tags = std::nullopt,
                           const TeskMessage* request = nullptr);
TeskMessage NewStrMapMessage(std::string type, std::string service, StrMap value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const TeskMessage* request = nullptr);

// The "ctime" stamp of `when` in a zone `utcOffset` east of UTC, e.g.
// "2024-05-01T14:03:09.12+02:00": milliseconds with trailing zeros dropped, "Z" for UTC.
std::string FormatCreationTime(std::chrono::system_clock::time_point when,
                               std::chrono::seconds utcOffset);

// The lenient reader: never rejects a payload. The status is that of the last read that
// touches it (see message_reader.cc); the message is always usable. A payload that ends
// before its top-level object closes reads as an empty message with an error status.
std::pair<TeskMessage, Status> NewMessageFromBytes(std::string_view payload);

template <class T>
Status TeskMessage::GetObjectValue(T& record) const {
  auto parsed = parseValueObj();
  if (!parsed) return std::unexpected(parsed.error());
  try {
    from_json(*parsed, record);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

}  // namespace tesk
