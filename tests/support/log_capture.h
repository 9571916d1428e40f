// Captures what the process-wide logger writes while the object lives, so tests can look
// for the service's fixed log texts. Lines are the bare messages, without time or level.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarvel::testing {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line contains `text`.
  bool Contains(std::string_view text) const;
  size_t Count(std::string_view text) const;
  // Waits until at least `count` lines contain `text`; false when they do not by `deadline`.
  bool WaitFor(std::string_view text, size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<spdlog::logger> previous;
};

}  // namespace tarvel::testing
