// Whether standard error is connected to the systemd journal. systemd names the stream it
// hands a service in JOURNAL_STREAM as "<device>:<inode>"; a descriptor redirected elsewhere
// (a file, a pipe, a terminal) has another device or inode. Pure but for fstat; any thread.
#pragma once

#include <string_view>

namespace tarvel::utils {

// True when `journalStream` is "<device>:<inode>" in decimal and both match what fstat
// says of `fd`. False for an empty or malformed value and for a closed descriptor.
bool IsJournalStream(int fd, std::string_view journalStream);

// IsJournalStream for standard error and the process's JOURNAL_STREAM.
bool StandardErrorIsTheJournal();

}  // namespace tarvel::utils
