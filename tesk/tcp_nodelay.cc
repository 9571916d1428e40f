#include "tesk/tcp_nodelay.h"

#include "common/decimal.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace tesk {

void SetNoDelayOnTcpSockets() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // no /proc: keep the default, only latency suffers
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const auto fd = tarvel::ParseDecimal<int>(entry->d_name, tarvel::DecimalSign::kNone);
    if (!fd || *fd == own) continue;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      continue;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    int type = 0;
    length = sizeof type;
    if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    const int on = 1;
    // A socket closed since the listing just fails here; nothing to report.
    (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ::closedir(dir);
}

}  // namespace tesk
