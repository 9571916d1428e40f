// Error values shared by the bus library (tesk) and the bridge client (hue): operations that
// can fail return a Status or a Result<T>. Header-only, so that neither library depends on
// the other; each names the types in its own namespace (tesk::Result, hue::Result).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarvel {

// A short text with context, e.g. "subscribe timed out" or the bridge's own refusal
// "ERROR 101 []: \"link button not pressed\"". Never holds a credential.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace tarvel

namespace tesk {
using tarvel::Error;
using tarvel::Fail;
using tarvel::Result;
using tarvel::Status;
}  // namespace tesk

namespace hue {
using tarvel::Error;
using tarvel::Fail;
using tarvel::Result;
using tarvel::Status;
}  // namespace hue
