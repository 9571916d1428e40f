/*
 * Appends formatted log messages to a file and, when the next one would take it past the size
 * limit, renames the file to a stamped backup and starts a new one. The running count in size_
 * decides when; openFile sets it from the file on disk and each write adds to it. Old backups are
 * found again purely by name, so the prefix, stamp and extension used for renaming must match what
 * the clean-up looks for. A null file_ means closed, and the next write opens it.
 */
#include "src/utils/rotating_file_sink.h"

#include "tesk/time_stamp.h"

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

// Each 'd' stands for a digit and other characters for themselves. It must keep the shape
// RotationStamp produces, or backups would no longer be recognised and would pile up.
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

bool IsRotationStamp(std::string_view text) {
  if (text.size() != kStampPattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool wantDigit = kStampPattern[i] == 'd';
    if (wantDigit ? !std::isdigit(static_cast<unsigned char>(text[i]))
                  : text[i] != kStampPattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RotationStamp(std::chrono::system_clock::time_point time) {
  return tesk::FormatTimeStamp(time, std::chrono::seconds(0),
                               {.timeSeparator = '-',
                                .fraction = tesk::TimeStampForm::Fraction::kMillis,
                                .zone = false});
}

RotatingFileSink::RotatingFileSink(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  fs::path p(path_);
  directory_ = p.parent_path().empty() ? "." : p.parent_path().string();
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  // For "logs/app.log" the directory is "logs", the extension ".log" and the prefix "app-". A name
  // without a dot has an empty extension.
  extension_ = dot == std::string::npos ? "" : name.substr(dot);
  prefix_ = name.substr(0, name.size() - extension_.size()) + "-";
  try {
    openFile();
  } catch (const spdlog::spdlog_ex&) {
    // Reported by the first write, which tries again.
  }
}

RotatingFileSink::~RotatingFileSink() { closeFile(); }

void RotatingFileSink::openFile() {
  std::error_code ignored;  // a failure shows up as the open error below
  fs::create_directories(directory_, ignored);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) spdlog::throw_spdlog_ex("can't open log file " + path_, errno);
  struct stat st;
  // Appending to a file left by an earlier run counts its existing bytes towards the limit.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    // errno is saved first because close may change it. The descriptor is closed by hand only
    // here; after a successful fdopen, fclose does it.
    int err = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("can't open log file " + path_, err);
  }
}

void RotatingFileSink::closeFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void RotatingFileSink::rotate() {
  closeFile();
  std::string backup =
      (fs::path(directory_) / (prefix_ + RotationStamp(options_.now()) + extension_)).string();
  // ENOENT means the log file has gone, so there is nothing to keep and a new one is started.
  // After any other failure file_ stays null, and the next write reopens the same path.
  if (std::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    spdlog::throw_spdlog_ex("can't rotate log file " + path_, errno);
  }
  removeOldBackups();
  openFile();
}

void RotatingFileSink::removeOldBackups() {
  std::vector<std::string> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    std::string name = entry.path().filename().string();
    // Leaves at least one character for the stamp, so prefix and extension cannot overlap and both
    // cuts below stay within the name.
    if (name.size() <= prefix_.size() + extension_.size()) continue;
    if (!name.starts_with(prefix_) || !name.ends_with(extension_)) continue;
    std::string_view stamp(name);
    stamp.remove_prefix(prefix_.size());
    stamp.remove_suffix(extension_.size());
    if (IsRotationStamp(stamp)) backups.push_back(name);
  }
  if (backups.size() <= options_.maxBackups) return;
  // The stamp sorts chronologically as text; newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  // With maxBackups 3 and five backups, indexes 3 and 4, the two oldest, are removed.
  for (size_t i = options_.maxBackups; i < backups.size(); ++i) {
    fs::remove(fs::path(directory_) / backups[i], ec);  // a leftover is retried next rotation
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (file_ == nullptr) openFile();
  // With a limit of 100 and 90 bytes written, a 10-byte message still fits and an 11-byte one
  // rotates first. An empty file never rotates, so a message larger than the limit is written
  // whole.
  if (size_ > 0 && size_ + formatted.size() > options_.maxSize) rotate();
  size_t written = std::fwrite(formatted.data(), 1, formatted.size(), file_);
  size_ += written;
  if (written != formatted.size()) spdlog::throw_spdlog_ex("can't write log file " + path_, errno);
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace tarvel::utils
