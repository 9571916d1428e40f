// ASCII case rules for the texts that ignore case: bridge ids, DNS names, HTTP header names
// and URL schemes, certificate names and keys. Non-ASCII bytes compare as they are.
// Header-only; pure, safe from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tarvel {

// `c`, A-Z turned into a-z.
inline char AsciiLowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLowerChar);
  return out;
}

// Whether `a` and `b` are the same text but for ASCII case ("Content-Type", "content-type").
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLowerChar(x) == AsciiLowerChar(y);
         });
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

inline bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

}  // namespace tarvel
