// Error values of the bridge client: operations that can fail return a Status or a Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace hue {

// A short text with context, e.g. "GET /api/<redacted>/lights: Timeout was reached" or the
// bridge's own refusal "ERROR 101 []: \"link button not pressed\"". Never holds the bridge user.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace hue
