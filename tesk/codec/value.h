// The value a bus message carries, in each of the forms its "val_t" can name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk {

// Maps are ordered by byte order of their keys, which is the order the wire form writes them in.
using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrArray = std::vector<std::string>;
using IntArray = std::vector<int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;

// A record sent as an "object" value: its members in the record's own field order.
using ObjectValue = nlohmann::ordered_json;

// std::monostate is the empty value, written as null.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool, StrMap, IntMap,
                           FloatMap, BoolMap, StrArray, IntArray, FloatArray, BoolArray,
                           ObjectValue>;

// Turns a record (anything with a to_json(nlohmann::ordered_json&, const T&)) into an object value.
template <class T>
Value ObjectOf(const T& record) {
  ObjectValue v = record;
  return Value{std::in_place_type<ObjectValue>, std::move(v)};
}

}  // namespace tesk
