// Whole-text decimal integers, for ids in bridge answers, thing and service addresses and
// numeric properties. Header-only; pure, safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarvel {

// Which sign may lead the digits.
enum class DecimalSign { kNone, kMinus, kPlusOrMinus };

// The whole of `text` as a decimal integer of type T: digits with at most one leading sign
// as `sign` allows, nothing before or after them, within T's range ("12", "-3"; not "",
// " 1", "1.5", "0x1").
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view text, DecimalSign sign = DecimalSign::kMinus) {
  if (sign == DecimalSign::kPlusOrMinus && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (sign == DecimalSign::kNone && text.starts_with('-')) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace tarvel
