/*
 * Swaps spdlog's default logger for one that writes to an in-memory sink, and puts the former one
 * back on destruction. Because the swap is process-wide, nested captures must end in reverse order
 * of creation. Queries work on a copy of the lines.
 */
#include "tests/support/log_capture.h"

#include "tests/support/wait.h"

#include <algorithm>

namespace tarvel::testing {

// base_sink calls sink_it_ with mutex_ already held, so sink_it_ must not lock it, while Lines and
// Clear have to.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mutex_);
    return lines;
  }
  void Clear() {
    std::scoped_lock lock(mutex_);
    lines.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines;
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink(std::make_shared<Sink>()), previous(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(level);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous); }

std::vector<std::string> LogCapture::Lines() const { return sink->Lines(); }

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

// Counts lines, not occurrences: a line with the text twice counts once.
size_t LogCapture::Count(std::string_view text) const {
  auto lines = sink->Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

bool LogCapture::WaitFor(std::string_view text, size_t count,
                         std::chrono::milliseconds deadline) const {
  return WaitUntil([&] { return Count(text) >= count; }, deadline);
}

void LogCapture::Clear() { sink->Clear(); }

}  // namespace tarvel::testing
