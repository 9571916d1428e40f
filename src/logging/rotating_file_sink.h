// Log file writer that rotates by size: when a line would take the live file beyond
// maxSize, the file is renamed to <base>-<UTC 2024-05-01T13-45-12.500><ext> in the same
// directory and a fresh one started; only the newest maxBackups rotated files are kept.
// A line the file does not take (it cannot be created, opened, rotated or written) goes to
// the fallback, standard error, and the first such failure is told there once (as a warning
// line when a fallback layout is given); each later line tries the file again, and a failure
// after it worked again is told again.
// Called by spdlog under the sink's own lock, from any thread that logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace tarvel::utils {

struct RotatingFileOptions {
  size_t maxSize = 5 * 1024 * 1024;  // bytes
  size_t maxBackups = 2;
  // Clock for the rotated file names; tests inject one that steps.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Where lines and the failure notice go while the file fails; standard error unless set.
  std::function<void(std::string_view)> fallback;
  // The layout of lines that go to the fallback (the journal's, when standard error is its
  // stream); the file's own when unset.
  std::shared_ptr<const spdlog::formatter> fallbackFormatter;
};

// UTC "2024-05-01T13-45-12.500" as used in rotated file names.
std::string RotationStamp(std::chrono::system_clock::time_point time);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates missing directories and the file itself; a failure here is retried on the
  // next write, which then tells it.
  explicit RotatingFileSink(std::string path, RotatingFileOptions options = {});
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Throw spdlog::spdlog_ex on a failed open, rotation or write.
  void writeToFile(const spdlog::memory_buf_t& formatted);
  // Tells the fallback once why lines go there.
  void tellFallback(const spdlog::details::log_msg& msg, std::string_view reason);
  void openFile();
  void closeFile();
  void rotate();
  void removeOldBackups();

  // Set at construction, read-only after.
  const std::string path;
  const RotatingFileOptions options;
  std::string directory;  // "." when the path has none
  std::string prefix;     // file name without extension, plus "-"
  std::string extension;  // ".log", or empty
  const std::unique_ptr<spdlog::formatter> fallbackLines;  // null: the file's layout

  // Guarded by base_sink::mutex_.
  std::FILE* file = nullptr;
  size_t size = 0;
  bool failing = false;  // the last line went to the fallback, and that was told
};

}  // namespace tarvel::utils
