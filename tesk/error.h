// Error values of the bus library: operations that can fail return a Status or a Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tesk {

// A short text with context, e.g. "subscribe timed out".
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace tesk
