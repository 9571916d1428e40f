// Error values shared by the bus library (tesk) and the bridge client (hue): operations that
// can fail return a Status or a Result<T>. Header-only, so that neither library depends on
// the other; each names the types in its own namespace (tesk::Result, hue::Result).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tarvel {

// What went wrong, for callers that decide on it; the text is for people.
enum class ErrorKind {
  kOther,        // a local failure or an answer of the wrong shape
  kTimeout,      // no (complete) answer within the time allowed
  kConnection,   // the peer could not be reached, or the connection broke
  kHttpStatus,   // the peer answered with a status outside 2xx; code holds it
  kApi,          // the bridge refused the request; code holds its error type
  kPeerRefused,  // the peer's TLS certificate failed its check; nothing was sent
};

// A short text with context, e.g. "subscribe timed out" or the bridge's own refusal
// "ERROR 101 []: \"link button not pressed\"". Never holds a credential.
struct Error {
  Error() = default;
  Error(std::string text, ErrorKind kind = ErrorKind::kOther, int code = 0)
      : text(std::move(text)), kind(kind), code(code) {}

  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;  // the HTTP status (kHttpStatus) or the bridge's error type (kApi)
  // How long the peer asked to be left alone (an HTTP Retry-After), when it said so.
  std::optional<std::chrono::milliseconds> retryAfter;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text, int code = 0) {
  return std::unexpected(Error{std::move(text), kind, code});
}

// The same error with `context` and ": " in front of its text.
inline std::unexpected<Error> FailWithContext(const std::string& context, Error error) {
  error.text = context + ": " + error.text;
  return std::unexpected(std::move(error));
}

}  // namespace tarvel

namespace tesk {
using tarvel::Error;
using tarvel::ErrorKind;
using tarvel::Fail;
using tarvel::FailWithContext;
using tarvel::Result;
using tarvel::Status;
}  // namespace tesk

namespace hue {
using tarvel::Error;
using tarvel::ErrorKind;
using tarvel::Fail;
using tarvel::FailWithContext;
using tarvel::Result;
using tarvel::Status;
}  // namespace hue
