// Member lookup for records read from JSON files and messages: a key matches a member of
// exactly that name first, otherwise the first member whose name differs only in ASCII case.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvel::utils {

bool EqualFoldAscii(std::string_view a, std::string_view b);

// nullptr when `object` is not an object or has no matching member.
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

}  // namespace tarvel::utils
