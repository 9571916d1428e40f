/*
 * Loads and saves a set of names as a JSON array. Reading keeps a missing file, which is an empty
 * set, apart from one that cannot be used, which is an error. Writing completes a temporary file
 * and syncs it before renaming it over the old one, so a failure on the way leaves the old list in
 * place.
 */
#include "tools/sim_users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tarvel::sim {

std::optional<std::set<std::string>> ReadUsersFile(const std::string& path, std::string& error) {
  struct stat status {};
  // stat() comes first because a stream that fails to open does not reliably say whether the file
  // is missing.
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::set<std::string>{};  // nothing paired yet
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Text that does not parse gives a discarded value, which is no array, so an empty file is an
  // error too.
  const auto list = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    error = path + " is not a JSON array of user names";
    return std::nullopt;
  }
  std::set<std::string> users;
  for (const auto& user : list) {
    if (!user.is_string()) {
      error = path + " is not a JSON array of user names";
      return std::nullopt;
    }
    users.insert(user.get<std::string>());
  }
  return users;
}

bool WriteUsersFile(const std::string& path, const std::set<std::string>& users,
                    std::string& error) {
  // Beside the target, hence on the same file system, which rename() needs.
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // open() keeps the mode of a temporary file left from before; make it the owner's again.
  (void)fchmod(fd, 0600);
  const std::string text = nlohmann::json(users).dump(2) + "\n";
  size_t written = 0;
  // write() may take only part of the text; the loop goes on from there.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool complete = written == text.size() && fsync(fd) == 0;
  // close() may overwrite the errno of a failed write or fsync.
  const int savedErrno = errno;
  if (close(fd) != 0 || !complete) {
    error = "cannot write " + temporary + ": " + std::strerror(complete ? errno : savedErrno);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tarvel::sim
