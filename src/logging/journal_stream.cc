/*
 * Parses a "<device>:<inode>" text and compares both numbers with fstat's answer for a descriptor;
 * a failure on the way, from the environment lookup to fstat, gives false.
 */
#include "src/logging/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tarvel::utils {
namespace {

std::optional<std::uintmax_t> Decimal(std::string_view text) {
  std::uintmax_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "12a"; a
  // number too large for the type sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool IsJournalStream(int fd, std::string_view journalStream) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = Decimal(journalStream.substr(0, colon));
  const auto inode = Decimal(journalStream.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == *device &&
         static_cast<std::uintmax_t>(st.st_ino) == *inode;
}

bool StandardErrorIsTheJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  return value != nullptr && IsJournalStream(STDERR_FILENO, value);
}

}  // namespace tarvel::utils
