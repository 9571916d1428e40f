#include "src/app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvel::utils {
namespace {

std::string SystemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return text;
}

// Closes a descriptor on every way out; a close error is of no interest to the caller.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd(fd) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd;
};

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

tesk::Status CopyFile(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return tesk::Fail(SystemError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return tesk::Fail(source + " is not a regular file");

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tesk::Fail(SystemError("open", source, errno));
  FdCloser closeIn(in);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) return tesk::Fail(SystemError("open", destination, errno));
  FdCloser closeOut(out);
  // The configuration holds credentials: owner and group only, whatever the umask says.
  if (::fchmod(out, 0660) != 0) return tesk::Fail(SystemError("chmod", destination, errno));

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tesk::Fail(SystemError("read", source, errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return tesk::Fail(SystemError("write", destination, errno));
      }
      done += w;
    }
  }
}

tesk::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tesk::Fail(SystemError("open", path, errno));
  try {
    // A read error (a directory opens, then fails with EISDIR) throws from the buffer.
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return tesk::Fail(SystemError("read", path, errno));
    return content;
  } catch (const std::ios_base::failure&) {
    return tesk::Fail(SystemError("read", path, errno));
  }
}

tesk::Status WriteFileAtomic(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return tesk::Fail(SystemError("open", temp, errno));
    }
  }
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return tesk::Fail(SystemError(op, op == "rename" ? path : temp, err));
  };
  if (::fchmod(fd, 0660) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < content.size();) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // Makes the rename itself durable; the new content is in place either way.
  std::string directory = path.rfind('/') == std::string::npos
                              ? "."
                              : (path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/')));
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

tesk::Status WriteFileAtomicMakingDir(const std::string& path, std::string_view content) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
    return tesk::Fail(SystemError("mkdir", dir, errno));
  }
  return WriteFileAtomic(path, content);
}

std::string CleanPath(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/c/") and gives "" for "./".
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  // Joined as text, not with path::operator/, so that a later element starting with "/"
  // does not replace the ones before it.
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace tarvel::utils
