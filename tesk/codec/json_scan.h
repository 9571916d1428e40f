// A small lenient reader over raw JSON text: looks members up by key and walks objects and
// arrays without building a tree. It never throws and never reads past the input; it stops
// at the first syntax error, so members before the error are found and members after it
// are not. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace tesk::json_scan {

enum class Kind : uint8_t { kString, kNumber, kObject, kArray, kBool, kNull };

// One value as it stands in the source text. `text` is the exact source span: a string
// keeps its quotes and escapes, an object or array its brackets and inner whitespace.
// The span points into the caller's buffer and lives as long as that buffer.
struct RawValue {
  Kind kind = Kind::kNull;
  std::string_view text;
};

// A non-owning reference to a callable, valid only for the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): used like a lambda parameter
      : target(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call([](void* callable, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(callable))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call(target, std::forward<Args>(args)...); }

 private:
  void* target;
  R (*call)(void*, Args...);
};

// `name` is the unescaped member name; it is valid only during the call.
using MemberVisitor = FunctionRef<void(std::string_view name, const RawValue& value)>;
using ElementVisitor = FunctionRef<void(const RawValue& element)>;

// The first member named `key` of the top-level object in `json`. Fails when `json` is not an
// object, when the member is missing, or when a syntax error comes before the member ends.
[[nodiscard]] Result<RawValue> FindMember(std::string_view json, std::string_view key);

// True when `json` starts an object (after blanks) and ends before that object closes, e.g.
// {"val":25 cut from {"val":255}. Brackets inside strings do not count, and a brace closes
// any array left open inside its object; nothing else about the syntax is judged, so
// {"a":1 x} and {"a":[1,} are not cut off.
bool EndsInsideObject(std::string_view json);

// Calls `visit` for each member of the object `json`, in order. Stops at the first syntax
// error after visiting the members before it, and then returns the error; a `json` that is
// not an object fails without any call.
[[nodiscard]] Status ForEachMember(std::string_view json, MemberVisitor visit);
// The same for each element of the array `json`.
[[nodiscard]] Status ForEachElement(std::string_view json, ElementVisitor visit);

// Element parsers.
// A string value, unescaped; fails for a non-string or a malformed escape. A lone UTF-16
// surrogate escape becomes U+FFFD; raw bytes are kept as they are.
[[nodiscard]] Result<std::string> ParseString(const RawValue& value);
// An integer literal: an optional minus sign and decimal digits. Fails for anything else,
// a fraction or exponent included, and for numbers outside the signed 64-bit range.
[[nodiscard]] Result<int64_t> ParseInt(const RawValue& value);
// Any JSON number that a double can hold; fails for other values and on overflow.
[[nodiscard]] Result<double> ParseFloat(const RawValue& value);
// The literals true and false; fails for anything else.
[[nodiscard]] Result<bool> ParseBool(const RawValue& value);
// The text between the quotes for a string (still escaped), else the value's text.
std::string_view RawText(const RawValue& value);
// Unescapes the text between the quotes of a JSON string.
[[nodiscard]] Result<std::string> Unescape(std::string_view inner);

}  // namespace tesk::json_scan
