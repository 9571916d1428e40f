// The wire form of a message: one compact JSON object, members in field order.
#include <charconv>
#include <type_traits>

#include "common/json_writer.h"
#include "tesk/codec/message.h"

namespace tesk {
namespace {

void writeInteger(int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(buf, end);
}

Status writeElement(const std::string& v, std::string& out) {
  WriteJsonString(v, out);
  return {};
}
Status writeElement(int64_t v, std::string& out) {
  writeInteger(v, out);
  return {};
}
Status writeElement(double v, std::string& out) { return WriteJsonNumber(v, out); }
Status writeElement(bool v, std::string& out) {
  out += v ? "true" : "false";
  return {};
}

// std::map iterates in byte order of the names, which is the order they are written in.
template <class Map>
Status writeMap(const Map& map, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    WriteJsonString(name, out);
    out.push_back(':');
    if (auto s = writeElement(v, out); !s) return s;
  }
  out.push_back('}');
  return {};
}

template <class List>
Status writeList(const List& list, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& v : list) {
    if (!first) out.push_back(',');
    first = false;
    // Elements of std::vector<bool> are proxies; pass them on as plain values.
    if (auto s = writeElement(static_cast<typename List::value_type>(v), out); !s) return s;
  }
  out.push_back(']');
  return {};
}

Status writeValue(const Value& value, std::string& out) {
  return std::visit(
      [&out](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          return WriteJson(v, out);
        } else if constexpr (std::is_same_v<T, StrMap> || std::is_same_v<T, IntMap> ||
                             std::is_same_v<T, FloatMap> || std::is_same_v<T, BoolMap>) {
          return writeMap(v, out);
        } else if constexpr (std::is_same_v<T, StrArray> || std::is_same_v<T, IntArray> ||
                             std::is_same_v<T, FloatArray> || std::is_same_v<T, BoolArray>) {
          return writeList(v, out);
        } else {
          return writeElement(v, out);
        }
      },
      value);
}

}  // namespace

Result<std::string> TeskMessage::SerializeToJson() const {
  std::string out;
  // A typical report fits in 256 bytes; a descriptor object in a few kilobytes.
  out.reserve(std::holds_alternative<ObjectValue>(Value) ? 4096 : 256);
  out += "{\"type\":";
  WriteJsonString(Type, out);
  out += R"(,"serv":)";
  WriteJsonString(Service, out);
  out += R"(,"val_t":)";
  WriteJsonString(ValueType, out);
  out += R"(,"val":)";
  if (auto s = writeValue(Value, out); !s) return std::unexpected(s.error());
  out += R"(,"tags":)";
  if (Tags) {
    (void)writeList(*Tags, out);  // strings cannot fail
  } else {
    out += "null";
  }
  out += R"(,"props":)";
  if (Properties) {
    (void)writeMap(*Properties, out);  // strings cannot fail
  } else {
    out += "null";
  }
  out += R"(,"ver":)";
  WriteJsonString(Version, out);
  out += R"(,"corid":)";
  WriteJsonString(CorrelationID, out);
  if (!ResponseToTopic.empty()) {
    out += R"(,"resp_to":)";
    WriteJsonString(ResponseToTopic, out);
  }
  if (!Source.empty()) {
    out += R"(,"src":)";
    WriteJsonString(Source, out);
  }
  out += R"(,"ctime":)";
  WriteJsonString(CreationTime, out);
  out += R"(,"uid":)";
  WriteJsonString(UID, out);
  out.push_back('}');
  return out;
}

}  // namespace tesk
