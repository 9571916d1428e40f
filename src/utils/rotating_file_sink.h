// Log file writer that rotates by size: when a line would take the live file beyond
// maxSize, the file is renamed to <base>-<UTC 2024-05-01T13-45-12.500><ext> in the same
// directory and a fresh one started; only the newest maxBackups rotated files are kept.
// Called by spdlog under the sink's own lock, from any thread that logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace tarvel::utils {

struct RotatingFileOptions {
  size_t maxSize = 5 * 1024 * 1024;  // bytes
  size_t maxBackups = 2;
  // Clock for the rotated file names; tests inject one that steps.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// UTC "2024-05-01T13-45-12.500" as used in rotated file names.
std::string RotationStamp(std::chrono::system_clock::time_point time);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates missing directories and the file itself; a failure here is retried on the
  // next write, which then reports it.
  explicit RotatingFileSink(std::string path, RotatingFileOptions options = {});
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  // Both throw spdlog::spdlog_ex on a failed open, rotation or write; the logger reports it
  // on standard error and goes on.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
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

  // Guarded by base_sink::mutex_.
  std::FILE* file = nullptr;
  size_t size = 0;
};

}  // namespace tarvel::utils
