// The lenient message reader: one pass over the top-level members of the payload, then
// each member converted by the rules of its field. No payload is ever refused; what cannot
// be read stays at its empty value.
#include <array>
#include <optional>

#include "tesk/codec/json_scan.h"
#include "tesk/codec/message.h"

namespace tesk {
namespace {

using json_scan::Kind;
using json_scan::RawValue;

enum Member : size_t {
  kType,
  kServ,
  kValT,
  kVal,
  kProps,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kMemberCount
};

constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "type", "serv", "val_t", "val", "props", "uid", "corid", "ctime", "resp_to", "src"};

using Found = std::array<std::optional<RawValue>, kMemberCount>;

constexpr const char* kMissing = "key not found";
constexpr const char* kCutOff = "payload ends before its object closes";

// A string member, or the empty string with the reason it could not be read.
std::string readString(const std::optional<RawValue>& raw, Status* status) {
  if (!raw) {
    if (status) *status = Fail(kMissing);
    return {};
  }
  auto text = json_scan::ParseString(*raw);
  if (status) *status = text ? Status{} : Status{std::unexpected(text.error())};
  return text ? std::move(*text) : std::string();
}

// The text of a map member or list element that should be a string: a string unescaped
// (empty when its escapes are malformed), anything else as its JSON text.
std::string textOf(const RawValue& raw) {
  if (raw.kind != Kind::kString) return std::string(raw.text);
  return json_scan::ParseString(raw).value_or(std::string());
}

// Reads a scalar "val" with `parse`; the value falls back to the form's zero.
template <class T, class Parse>
T readScalar(const std::optional<RawValue>& raw, Parse parse, Status& status) {
  if (!raw) {
    status = Fail(kMissing);
    return T{};
  }
  auto v = parse(*raw);
  status = v ? Status{} : Status{std::unexpected(v.error())};
  return v ? *v : T{};
}

// Fills a map from the members of "val"; each member's conversion becomes the status.
template <class Map, class Parse>
Map readMap(const std::optional<RawValue>& raw, Parse parse, Status& status) {
  Map map;
  if (!raw || raw->kind != Kind::kObject) return map;
  // A syntax error part-way keeps the members before it.
  (void)json_scan::ForEachMember(raw->text, [&](std::string_view name, const RawValue& v) {
    auto converted = parse(v);
    status = converted ? Status{} : Status{std::unexpected(converted.error())};
    map.insert_or_assign(std::string(name),
                         converted ? std::move(*converted) : typename Map::mapped_type{});
  });
  return map;
}

template <class List, class Convert>
List readList(const std::optional<RawValue>& raw, Convert convert) {
  List list;
  if (!raw || raw->kind != Kind::kArray) return list;
  // A syntax error part-way keeps the elements before it.
  (void)json_scan::ForEachElement(raw->text,
                                  [&](const RawValue& v) { list.push_back(convert(v)); });
  return list;
}

void readValue(const std::optional<RawValue>& raw, TeskMessage& m, Status& status) {
  const std::string& t = m.ValueType;
  if (t == "int") {
    m.Value = readScalar<int64_t>(raw, json_scan::ParseInt, status);
  } else if (t == "float") {
    m.Value = readScalar<double>(raw, json_scan::ParseFloat, status);
  } else if (t == "bool") {
    m.Value = readScalar<bool>(raw, json_scan::ParseBool, status);
  } else if (t == "string") {
    m.Value = readString(raw, &status);
  } else if (t == "object") {
    if (raw) {
      m.ValueObj = std::string(json_scan::RawText(*raw));
      status = {};
    } else {
      status = Fail(kMissing);
    }
  } else if (t == "str_map") {
    m.Value = readMap<StrMap>(
        raw, [](const RawValue& v) { return Result<std::string>(textOf(v)); }, status);
  } else if (t == "int_map") {
    m.Value = readMap<IntMap>(raw, json_scan::ParseInt, status);
  } else if (t == "float_map") {
    m.Value = readMap<FloatMap>(raw, json_scan::ParseFloat, status);
  } else if (t == "bool_map") {
    m.Value = readMap<BoolMap>(raw, json_scan::ParseBool, status);
  } else if (t == "str_array") {
    m.Value = readList<StrArray>(raw, textOf);
  } else if (t == "int_array") {
    m.Value = readList<IntArray>(
        raw, [](const RawValue& v) { return json_scan::ParseInt(v).value_or(0); });
  } else if (t == "float_array") {
    m.Value = readList<FloatArray>(
        raw, [](const RawValue& v) { return json_scan::ParseFloat(v).value_or(0.0); });
  } else if (t == "bool_array") {
    m.Value = readList<BoolArray>(
        raw, [](const RawValue& v) { return json_scan::ParseBool(v).value_or(false); });
  }
  // Any other value type: "val" is not read.
}

}  // namespace

std::pair<TeskMessage, Status> NewMessageFromBytes(std::string_view payload) {
  // A payload cut off in transit is not read at all: its last member may itself be cut
  // ("val":25 from "val":255), and acting on it would do something nobody asked for.
  if (json_scan::EndsInsideObject(payload)) {
    TeskMessage empty;
    empty.Properties.emplace();
    return {std::move(empty), Fail(kCutOff)};
  }
  // Only the first occurrence of each member counts. A payload that is not an object, or
  // breaks off, yields whatever members came before the break.
  Found found;
  (void)json_scan::ForEachMember(payload, [&](std::string_view name, const RawValue& v) {
    for (size_t i = 0; i < kMemberCount; ++i) {
      if (name == kMemberNames[i]) {
        if (!found[i]) found[i] = v;
        return;
      }
    }
  });

  TeskMessage m;
  Status status;
  m.Type = readString(found[kType], &status);
  m.Service = readString(found[kServ], &status);
  m.ValueType = readString(found[kValT], &status);
  m.UID = readString(found[kUid], nullptr);
  m.CorrelationID = readString(found[kCorid], nullptr);
  m.CreationTime = readString(found[kCtime], nullptr);
  m.ResponseToTopic = readString(found[kRespTo], nullptr);
  m.Source = readString(found[kSrc], nullptr);

  readValue(found[kVal], m, status);
  if (found[kVal]) m.ValueText = std::string(found[kVal]->text);

  m.Properties.emplace();
  if (found[kProps] && found[kProps]->kind == Kind::kObject) {
    (void)json_scan::ForEachMember(found[kProps]->text,
                                   [&](std::string_view name, const RawValue& v) {
                                     (*m.Properties).insert_or_assign(std::string(name), textOf(v));
                                     status = {};
                                   });
  }
  return {std::move(m), std::move(status)};
}

}  // namespace tesk
