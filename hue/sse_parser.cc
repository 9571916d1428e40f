/*
 * Cuts incoming chunks into lines, gathers fields from them and emits an event at the blank line
 * that ends it. Feed finds the line ends and keeps a partial line for the next call, processLine
 * stores one field, and endEvent moves the gathered event into the batch. Progress lives in the
 * members, so chunks must be fed in stream order.
 */
#include "hue/sse_parser.h"

#include <algorithm>
#include <charconv>

namespace hue {

SseParser::SseParser(SseLimits limits) : limits(limits) {}

// lastId and retryMs are left as they are.
void SseParser::Reset() {
  pendingLine.clear();
  pendingLine.shrink_to_fit();  // a dropped giant line must not keep its memory
  lineTooLong = false;
  skipLf = false;
  data.clear();
  data.shrink_to_fit();
  type.clear();
  hasData = false;
  eventTooBig = false;
}

SseBatch SseParser::Feed(std::string_view chunk) {
  SseBatch out;
  size_t pos = 0;
  // The CR already ended its line. Without this, "data: a" with a CR, then a LF in the next chunk,
  // would look like a blank line and end the event early. An empty chunk leaves the flag set.
  if (skipLf && !chunk.empty()) {
    if (chunk.front() == '\n') pos = 1;
    skipLf = false;
  }
  while (pos < chunk.size()) {
    const size_t end = chunk.find_first_of("\r\n", pos);
    const std::string_view piece =
        chunk.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!lineTooLong) {
      if (pendingLine.size() + piece.size() > limits.maxLine) {
        // Keep nothing of it; the rest of the line is skipped as it arrives.
        lineTooLong = true;
        // The field name is not looked at, so even an overlong comment line costs the current
        // event.
        eventTooBig = true;
        pendingLine.clear();
        pendingLine.shrink_to_fit();
      } else if (end == std::string_view::npos || !pendingLine.empty()) {
        pendingLine.append(piece);
      }
    }
    if (end == std::string_view::npos) break;  // the line goes on in the next chunk

    if (lineTooLong) {
      lineTooLong = false;
    } else if (pendingLine.empty()) {
      processLine(piece, out);  // the whole line is in this chunk: no copy
    } else {
      processLine(pendingLine, out);
      pendingLine.clear();
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) {
        skipLf = true;
      } else if (chunk[pos] == '\n') {
        ++pos;
      }
    }
  }
  return out;
}

void SseParser::processLine(std::string_view line, SseBatch& out) {
  if (line.empty()) {
    endEvent(out);
    return;
  }
  if (line.front() == ':') return;  // a comment, e.g. the bridge's ": hi" on connecting
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // Only one space is dropped; a second one belongs to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (eventTooBig) return;
    // Counts the joining newline: lines "ab" and "cd" make 5 bytes.
    const size_t grown = data.size() + (hasData ? 1 : 0) + value.size();
    if (grown > limits.maxEvent) {
      eventTooBig = true;
      data.clear();
      data.shrink_to_fit();
      return;
    }
    if (hasData) data.push_back('\n');
    data.append(value);
    // Set even for an empty value, so a bare "data:" line still yields an event.
    hasData = true;
  } else if (field == "event") {
    type.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastId.assign(value);
  } else if (field == "retry") {
    long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars alone would accept a minus sign. A value that overflows long fails on `ec`, and
    // the previous one stays.
    const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digitsOnly && ec == std::errc() && end == value.data() + value.size()) retryMs = ms;
  }
  // Other fields are ignored, as the format wants.
}

void SseParser::endEvent(SseBatch& out) {
  if (eventTooBig) {
    ++out.oversized;
  } else if (hasData) {
    out.events.push_back(
        SseEvent{type.empty() ? "message" : std::move(type), std::move(data), lastId});
  }
  // Also needed after the move, which leaves the strings in an unspecified state; lastId stays for
  // later events.
  data.clear();
  type.clear();
  hasData = false;
  eventTooBig = false;
}

}  // namespace hue
