// File and path helpers used by the configuration store and start-up.
// Pure functions or single system calls; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::utils {

// False only when the file system says the path does not exist (ENOENT); any other
// outcome, such as a permission error on a parent directory, counts as existing.
bool FileExists(const std::string& path);

// Copies a regular file byte for byte. The destination is created with mode 0660 (less the
// umask) or truncated. Errors read "<op> <path>: <reason>"; a non-regular source gives
// "<source> is not a regular file". Not std::filesystem::copy_file: that gives the new file
// the source's mode first, and the copy (the live configuration) holds the broker password.
[[nodiscard]] tesk::Status CopyFile(const std::string& source, const std::string& destination);

// Reads the whole file.
[[nodiscard]] tesk::Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `content` so that a reader (or a crash at any moment) sees either the
// old file or the whole new one: writes a temporary file in the same directory (mode 0660
// less the umask), syncs it and renames it over `path`. On failure `path` is untouched.
[[nodiscard]] tesk::Status WriteFileAtomic(const std::string& path, std::string_view content);

// WriteFileAtomic into a directory that is created first (mode 0770 less the umask; its
// parent must exist) when missing. The error of a failed mkdir reads "mkdir <dir>: <reason>".
[[nodiscard]] tesk::Status WriteFileAtomicMakingDir(const std::string& path,
                                                    std::string_view content);

// Lexical clean: single slashes, no "." elements, ".." folded where possible, no trailing
// slash; the empty path becomes ".". "./" -> ".", "a//b/../c/" -> "a/c", "/../x" -> "/x".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace tarvel::utils
