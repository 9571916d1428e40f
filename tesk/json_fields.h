// Helpers for the to_json/from_json functions of records that travel as "object" values or
// live in files. Header-only; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk {

// Writes member `key`: the value, or null when it is absent.
template <class T>
void PutOptional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
  if (value) {
    j[key] = *value;
  } else {
    j[key] = nullptr;
  }
}

// For from_json: false for null (the record keeps its contents), true for an object; throws
// the decoder's type_error for any other JSON value.
template <class Json>
bool ExpectObject(const Json& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    throw Json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()),
                                   &j);
  }
  return true;
}

// Reads member `key` into `field` when it is present and not null; a member of the wrong
// type throws the decoder's type_error.
template <class Json, class T>
void ReadMember(const Json& j, const char* key, T& field) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

}  // namespace tesk
