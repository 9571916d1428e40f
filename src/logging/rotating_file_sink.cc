/*
 * Appends formatted lines to a log file and starts a fresh one by size. sink_it_ formats a message
 * and hands it to writeToFile, which opens or rotates the file as needed, writes and flushes.
 * Failures travel up as spdlog_ex to sink_it_, which then uses the fallback. A null `file` means
 * closed, and makes the next write open it again.
 */
#include "src/logging/rotating_file_sink.h"

#include "common/time_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <spdlog/common.h>

namespace tarvel::utils {
namespace {

namespace fs = std::filesystem;

// 'd' stands for a digit, any other character for itself. The shape must match what RotationStamp
// writes, or removeOldBackups would not recognise the rotated files and they would pile up.
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

void WriteToStandardError(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// Ensures `fallback` can be called without a check: calling an empty std::function throws.
RotatingFileOptions WithFallback(RotatingFileOptions options) {
  if (!options.fallback) options.fallback = WriteToStandardError;
  return options;
}

bool IsRotationStamp(std::string_view text) {
  if (text.size() != kStampPattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool wantDigit = kStampPattern[i] == 'd';
    // The cast matters: isdigit is undefined for negative char values, which non-ASCII file names
    // can hold.
    if (wantDigit ? !std::isdigit(static_cast<unsigned char>(text[i]))
                  : text[i] != kStampPattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// UTC and a fixed three-digit fraction keep text order equal to time order, which removeOldBackups
// relies on; local time would repeat an hour when clocks go back.
std::string RotationStamp(std::chrono::system_clock::time_point time) {
  return tesk::FormatTimeStamp(time, std::chrono::seconds(0),
                               {.timeSeparator = '-',
                                .fraction = tesk::TimeStampForm::Fraction::kMillis,
                                .zone = false});
}

// `fallbackLines` reads the member `options`, as the parameter has been moved from by then;
// `options` must therefore stay declared before it. It is a clone because the shared formatter is
// const and format() is not.
RotatingFileSink::RotatingFileSink(std::string path, RotatingFileOptions options)
    : path(std::move(path)),
      options(WithFallback(std::move(options))),
      fallbackLines(this->options.fallbackFormatter ? this->options.fallbackFormatter->clone()
                                                    : nullptr) {
  fs::path p(this->path);
  directory = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string name = p.filename().string();
  // Split at the last dot: "app.log" gives prefix "app-" and extension ".log"; "app" gives "app-"
  // and an empty extension.
  size_t dot = name.rfind('.');
  extension = dot == std::string::npos ? "" : name.substr(dot);
  prefix = name.substr(0, name.size() - extension.size()) + "-";
  try {
    openFile();
  } catch (const spdlog::spdlog_ex&) {
    // Told by the first write, which tries again.
  }
}

RotatingFileSink::~RotatingFileSink() { closeFile(); }

void RotatingFileSink::openFile() {
  std::error_code ignored;  // a failure shows up as the open error below
  fs::create_directories(directory, ignored);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) spdlog::throw_spdlog_ex("can't open log file " + path, errno);
  struct stat st;
  // Content from an earlier run counts towards maxSize.
  size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // Saved first, because close may overwrite errno. The descriptor is still ours to close when
    // fdopen fails.
    int err = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("can't open log file " + path, err);
  }
}

void RotatingFileSink::closeFile() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

void RotatingFileSink::rotate() {
  closeFile();
  std::string backup =
      (fs::path(directory) / (prefix + RotationStamp(options.now()) + extension)).string();
  // ENOENT means the live file is already gone, so there is nothing to keep and openFile creates
  // it anew. After any other failure the file stays closed, and the next write reopens it under
  // its old name.
  if (std::rename(path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    spdlog::throw_spdlog_ex("can't rotate log file " + path, errno);
  }
  removeOldBackups();
  openFile();
}

void RotatingFileSink::removeOldBackups() {
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    std::string name = entry.path().filename().string();
    // Prefix and extension must not overlap and must leave something between them, so the two
    // removals below stay within the name.
    if (name.size() <= prefix.size() + extension.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(extension)) continue;
    std::string_view stamp(name);
    stamp.remove_prefix(prefix.size());
    stamp.remove_suffix(extension.size());
    if (IsRotationStamp(stamp)) backups.push_back(name);
  }
  if (backups.size() <= options.maxBackups) return;
  // The stamp sorts chronologically as text; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  // With maxBackups 2 and three backups, only index 2, the oldest, is removed. With 0 even the
  // file just renamed goes.
  for (size_t i = options.maxBackups; i < backups.size(); ++i) {
    fs::remove(fs::path(directory) / backups[i], ec);  // a leftover is retried next rotation
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  try {
    writeToFile(formatted);
    failing = false;
    return;
  } catch (const spdlog::spdlog_ex& e) {
    // Nothing is lost: the line goes to standard error (the journal, under systemd), and
    // the reason once rather than with every line.
    if (!failing) {
      tellFallback(msg, e.what());
      failing = true;
    }
  }
  if (fallbackLines) {
    // The message is laid out again from the start; without a fallback layout the file's own bytes
    // are sent as they are.
    formatted.clear();
    fallbackLines->format(msg, formatted);
  }
  options.fallback(std::string_view(formatted.data(), formatted.size()));
}

void RotatingFileSink::tellFallback(const spdlog::details::log_msg& msg, std::string_view reason) {
  std::string notice = "tarvel: " + std::string(reason) + "; logging to standard error";
  if (!fallbackLines) {
    options.fallback(notice + "\n");
    return;
  }
  // log_msg only refers to its text, so `notice` must outlive the format call. The time is that of
  // the line that failed.
  const spdlog::details::log_msg warning(msg.time, spdlog::source_loc{}, msg.logger_name,
                                         spdlog::level::warn, notice);
  spdlog::memory_buf_t line;
  fallbackLines->format(warning, line);
  options.fallback(std::string_view(line.data(), line.size()));
}

void RotatingFileSink::writeToFile(const spdlog::memory_buf_t& formatted) {
  if (file == nullptr) openFile();
  // With maxSize 100 and size 60, a 40-byte line still fits and a 41-byte one rotates first. An
  // empty file is not rotated, so a line longer than maxSize is written whole.
  if (size > 0 && size + formatted.size() > options.maxSize) rotate();
  size_t written = std::fwrite(formatted.data(), 1, formatted.size(), file);
  size += written;
  // Each line is handed to the system at once: the process ends with _Exit, and a full disk
  // shows here rather than in a later flush nobody looks at.
  if (written != formatted.size() || std::fflush(file) != 0) {
    // Read before closeFile, whose fclose may change errno.
    const int err = errno;
    closeFile();  // the next line opens it afresh
    spdlog::throw_spdlog_ex("can't write log file " + path, err);
  }
}

void RotatingFileSink::flush_() {
  // The check is needed: fflush on a null pointer would flush every open output stream of the
  // process.
  if (file != nullptr) std::fflush(file);
}

}  // namespace tarvel::utils
