#include "tesk/codec/message.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <uuid/uuid.h>

#include "common/time_stamp.h"

namespace tesk {
namespace {

constexpr const char* kWrongValueType = "Wrong value type";
const std::string kVersion = "1";  // the message format this library speaks

// Fills `id` with a random (version 4) UUID. libuuid's own generator makes six system calls
// for every identifier (it re-seeds libc's random() each time), and every report carries
// one; the kernel's random bytes are taken here in batches instead.
void randomUuid(uuid_t id) {
  constexpr size_t kUuidsPerBatch = 32;
  thread_local std::array<unsigned char, sizeof(uuid_t) * kUuidsPerBatch> batch;
  thread_local size_t used = batch.size();
  if (used == batch.size()) {
    size_t filled = 0;
    while (filled < batch.size()) {
      // Not blocking: before the kernel's pool is ready (early boot) libuuid takes over.
      const ssize_t n = getrandom(batch.data() + filled, batch.size() - filled, GRND_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        uuid_generate_random(id);
        return;
      }
      filled += static_cast<size_t>(n);
    }
    used = 0;
  }
  std::memcpy(id, batch.data() + used, sizeof(uuid_t));
  used += sizeof(uuid_t);
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4: random
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string newUuid() {
  uuid_t id;
  randomUuid(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string localCreationTime() {
  const auto now = std::chrono::system_clock::now();
  return FormatCreationTime(now, LocalUtcOffset(now));
}

template <class T>
Result<T> exactly(const Value& value) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  return Fail(kWrongValueType);
}

}  // namespace

std::string FormatCreationTime(std::chrono::system_clock::time_point when,
                               std::chrono::seconds utcOffset) {
  return FormatTimeStamp(when, utcOffset);
}

TeskMessage NewMessage(std::string type, std::string service, std::string valueType,
                       tesk::Value value, std::optional<Props> props, std::optional<Tags> tags,
                       const TeskMessage* request) {
  TeskMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Tags = std::move(tags);
  m.Properties = std::move(props);
  m.Version = kVersion;
  if (request != nullptr) m.CorrelationID = request->UID;
  m.CreationTime = localCreationTime();
  m.UID = newUuid();
  return m;
}

TeskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const TeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string",
                    tesk::Value{std::in_place_type<std::string>, std::move(value)},
                    std::move(props), std::move(tags), request);
}

TeskMessage NewIntMessage(std::string type, std::string service, int64_t value,
                          std::optional<Props> props, std::optional<Tags> tags,
                          const TeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "int",
                    tesk::Value{std::in_place_type<int64_t>, value}, std::move(props),
                    std::move(tags), request);
}

TeskMessage NewFloatMessage(std::string type, std::string service, double value,
                            std::optional<Props> props, std::optional<Tags> tags,
                            const TeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "float",
                    tesk::Value{std::in_place_type<double>, value}, std::move(props),
                    std::move(tags), request);
}

TeskMessage NewBoolMessage(std::string type, std::string service, bool value,
                           std::optional<Props> props, std::optional<Tags> tags,
                           const TeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "bool",
                    tesk::Value{std::in_place_type<bool>, value}, std::move(props), std::move(tags),
                    request);
}

TeskMessage NewStrMapMessage(std::string type, std::string service, StrMap value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const TeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "str_map",
                    tesk::Value{std::in_place_type<StrMap>, std::move(value)}, std::move(props),
                    std::move(tags), request);
}

Result<std::string> TeskMessage::GetStringValue() const { return exactly<std::string>(Value); }
Result<int64_t> TeskMessage::GetIntValue() const { return exactly<int64_t>(Value); }
Result<bool> TeskMessage::GetBoolValue() const { return exactly<bool>(Value); }
Result<IntMap> TeskMessage::GetIntMapValue() const { return exactly<IntMap>(Value); }
Result<StrMap> TeskMessage::GetStrMapValue() const { return exactly<StrMap>(Value); }

Result<nlohmann::json> TeskMessage::parseValueObj() const {
  try {
    return nlohmann::json::parse(ValueObj);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tesk
