// Helpers for the to_json/from_json functions of records that travel as "object" values or
// live in files, and the member lookup of records read from files and messages.
// Header-only; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// True when `a` and `b` differ at most in the case of ASCII letters.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member `key` of `object`: one of exactly that name first, otherwise the first whose
// name differs only in ASCII case; nullptr when `object` is not an object or has none.
template <class Json>
const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Like FindMember, but a null member counts as absent: absent and null leave a field as it was.
template <class Json>
const Json* FindValue(const Json& object, std::string_view key) {
  const Json* member = FindMember(object, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

}  // namespace tesk
