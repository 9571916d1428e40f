#include "hue/sse_parser.h"

#include <algorithm>
#include <charconv>

namespace hue {

SseParser::SseParser(SseLimits limits) : limits_(limits) {}

void SseParser::Reset() {
  line_.clear();
  line_.shrink_to_fit();  // a dropped giant line must not keep its memory
  lineTooLong_ = false;
  skipLf_ = false;
  data_.clear();
  data_.shrink_to_fit();
  type_.clear();
  hasData_ = false;
  eventTooBig_ = false;
}

SseBatch SseParser::Feed(std::string_view chunk) {
  SseBatch out;
  size_t pos = 0;
  if (skipLf_ && !chunk.empty()) {
    if (chunk.front() == '\n') pos = 1;
    skipLf_ = false;
  }
  while (pos < chunk.size()) {
    const size_t end = chunk.find_first_of("\r\n", pos);
    const std::string_view piece =
        chunk.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!lineTooLong_) {
      if (line_.size() + piece.size() > limits_.maxLine) {
        // Keep nothing of it; the rest of the line is skipped as it arrives.
        lineTooLong_ = true;
        eventTooBig_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else if (end == std::string_view::npos || !line_.empty()) {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;  // the line goes on in the next chunk

    if (lineTooLong_) {
      lineTooLong_ = false;
    } else if (line_.empty()) {
      processLine(piece, out);  // the whole line is in this chunk: no copy
    } else {
      processLine(line_, out);
      line_.clear();
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) {
        skipLf_ = true;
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
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (eventTooBig_) return;
    const size_t grown = data_.size() + (hasData_ ? 1 : 0) + value.size();
    if (grown > limits_.maxEvent) {
      eventTooBig_ = true;
      data_.clear();
      data_.shrink_to_fit();
      return;
    }
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastId_.assign(value);
  } else if (field == "retry") {
    long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digitsOnly && ec == std::errc() && end == value.data() + value.size()) retryMs_ = ms;
  }
  // Other fields are ignored, as the format wants.
}

void SseParser::endEvent(SseBatch& out) {
  if (eventTooBig_) {
    ++out.oversized;
  } else if (hasData_) {
    out.events.push_back(
        SseEvent{type_.empty() ? "message" : std::move(type_), std::move(data_), lastId_});
  }
  data_.clear();
  type_.clear();
  hasData_ = false;
  eventTooBig_ = false;
}

}  // namespace hue
