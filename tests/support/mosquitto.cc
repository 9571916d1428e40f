/*
 * Runs mosquitto as a child process on a loopback port, with its configuration and log in a
 * temporary directory. The first Start picks the directory and the port, and later starts keep
 * them so that clients find the broker again. startOnce writes the configuration, forks, and polls
 * until the port accepts a connection or the child ends. The shared state is pid: it is positive
 * while there is a child to signal and reap, and Stop and Kill set it back to -1 so that a later
 * Start can fork again.
 */
#include "tests/support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvel::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kMosquittoBinary = "/usr/sbin/mosquitto";

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just handed out, so nothing else listens on it.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof(addr);
  int port = 0;
  // Binding port 0 makes the kernel choose a port, and getsockname reads its choice. A failure
  // leaves port at 0, which the callers treat as no port found.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Waits for the child to exit; true when it did before the deadline.
bool reap(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as gone.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

MosquittoBroker::MosquittoBroker(std::string extraConfig) : extraConfig(std::move(extraConfig)) {}

MosquittoBroker::~MosquittoBroker() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    reap(pid, 5s);
  }
  if (!dir.empty()) {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

::testing::AssertionResult MosquittoBroker::Start(std::chrono::milliseconds deadline) {
  const bool first = dir.empty();
  ::testing::AssertionResult started = startOnce(deadline);
  // A free port found can be taken by another test before mosquitto binds it: on the first
  // start another port is tried (later starts must keep theirs).
  for (int retry = 0; first && !started && retry < 3; ++retry) {
    if (Log().find("Address already in use") == std::string::npos) break;
    port = freeLoopbackPort();
    if (port == 0) break;
    // The log is opened for appending, so without this removal the next pass would find the old
    // failure's message again.
    std::filesystem::remove(dir + "/mosquitto.log");
    started = startOnce(deadline);
  }
  return started;
}

::testing::AssertionResult MosquittoBroker::startOnce(std::chrono::milliseconds deadline) {
  if (pid > 0) return ::testing::AssertionSuccess();
  if (dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvel-mosquitto-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return ::testing::AssertionFailure() << "can't create a temporary directory";
    }
    dir = pattern;
    port = freeLoopbackPort();
    if (port == 0) return ::testing::AssertionFailure() << "no free loopback port";
  }
  const std::string configPath = dir + "/mosquitto.conf";
  {
    // The stream closes at the end of this block, so the file is fully written before mosquitto
    // reads it.
    std::ofstream config(configPath, std::ios::trunc);
    config << "listener " << port << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence false\n";
    // Run as root, mosquitto would switch to its own user and lose access to our files.
    if (geteuid() == 0) config << "user root\n";
    config << extraConfig << "\n";
  }
  const std::string logPath = dir + "/mosquitto.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return ::testing::AssertionFailure() << "can't open " << logPath;

  const pid_t parent = getpid();
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal comes only if the parent ends after prctl. A changed parent pid shows that
    // it ended earlier.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not inherit O_CLOEXEC, so they survive execl while logFd itself
    // closes.
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execl(kMosquittoBinary, "mosquitto", "-c", configPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(logFd);
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  paused = false;

  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // This also catches a failed execl, which ends the child with 127. The child is reaped here,
    // so pid is cleared before returning.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return ::testing::AssertionFailure() << "mosquitto exited on start:\n" << Log();
    }
    if (acceptsConnections(port)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  // Ends a child that runs but never accepted a connection. With pid at -1 again, a later Start
  // does not take it for a running broker.
  Stop();
  return ::testing::AssertionFailure()
         << "mosquitto did not accept connections on port " << port << ":\n"
         << Log();
}

void MosquittoBroker::Stop() {
  if (pid <= 0) return;
  // A stopped process leaves SIGTERM pending, so it must run again to act on it. Kill needs no
  // such step, as SIGKILL ends a stopped process too.
  if (paused) kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (!reap(pid, 5s)) {
    kill(pid, SIGKILL);
    reap(pid, 5s);
  }
  pid = -1;
  paused = false;
}

void MosquittoBroker::Kill() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  reap(pid, 5s);
  pid = -1;
  paused = false;
}

void MosquittoBroker::Pause() {
  if (pid > 0 && !paused) {
    kill(pid, SIGSTOP);
    paused = true;
  }
}

void MosquittoBroker::Resume() {
  if (pid > 0 && paused) {
    kill(pid, SIGCONT);
    paused = false;
  }
}

std::string MosquittoBroker::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string MosquittoBroker::Log() const {
  std::ifstream in(dir + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarvel::testing
