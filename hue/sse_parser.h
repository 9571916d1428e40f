// An incremental parser of a server-sent event stream (text/event-stream), as the bridge's
// event stream sends it. Pure: fed chunks of any size cut anywhere, it yields the complete
// events. Memory stays bounded whatever the peer sends. One reader thread per parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hue {

struct SseEvent {
  std::string type = "message";  // "event:" field; "message" when the event has none
  std::string data;              // the "data:" lines joined with "\n"
  std::string id;                // the last "id:" seen on the stream so far (it persists)
  bool operator==(const SseEvent&) const = default;
};

struct SseLimits {
  // Longest line kept, end of line not counted. A bridge event with every light of a big
  // installation changing at once stays well below this.
  size_t maxLine = 256 * 1024;
  // Most data one event may gather over all its "data:" lines.
  size_t maxEvent = 256 * 1024;
};

// What one Feed call produced.
struct SseBatch {
  std::vector<SseEvent> events;
  // Events dropped whole because a line or their data went past the limits; the caller logs
  // each at debug level. Counted when the dropped event ends (at its blank line).
  int oversized = 0;
};

class SseParser {
 public:
  explicit SseParser(SseLimits limits = {});

  // Takes the next bytes of the stream. Lines end with CRLF, LF or a lone CR, also when the
  // CR and LF arrive in different chunks. Comment lines (":...") and unknown fields are
  // skipped; an event without data lines is not dispatched. Nothing is ever thrown.
  SseBatch Feed(std::string_view chunk);

  // The server's "retry:" value in milliseconds, once it sent a valid one.
  std::optional<long> RetryMs() const { return retryMs; }
  const std::string& LastEventId() const { return lastId; }
  // Bytes held for an unfinished line or event; never above maxLine + maxEvent.
  size_t Buffered() const { return pendingLine.size() + data.size(); }

  // Forgets everything but the last event id, for a new connection. An event that was not
  // finished when the connection ended is dropped, as the event stream format wants.
  void Reset();

 private:
  void processLine(std::string_view line, SseBatch& out);
  void endEvent(SseBatch& out);

  // Set at construction, read-only after.
  const SseLimits limits;

  std::string pendingLine;   // the unfinished line
  bool lineTooLong = false;  // the unfinished line went past maxLine: drop the rest of it
  bool skipLf = false;       // the last chunk ended in CR: a LF at the start belongs to it
  std::string data;
  std::string type;
  bool hasData = false;
  bool eventTooBig = false;  // the current event is dropped when it ends
  std::string lastId;
  std::optional<long> retryMs;
};

}  // namespace hue
