/*
 * Runs the service binary as a child process in a temporary work directory and captures its
 * standard output and error as files in a second one. Files, configuration and any size limit have
 * to be in place before Start, which forks and executes the binary. From then on pid stays above
 * zero until WaitForExit collects the status or Kill ends the process, and the other calls take
 * that as the sign of a running child. Output and the live configuration are polled from disk, so
 * no reader thread is needed.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/sim_bridge.h"

// POSIX leaves this declaration to the program; Start walks the array to copy the inherited
// environment.
extern char** environ;

namespace tarvel::testing {

// The token and bridge id are the constants from sim_bridge.h, so a simulator started with another
// user or id needs these two keys changed to match.
nlohmann::json PairedConfig(const std::string& brokerUri, const std::string& clientIdPrefix) {
  return {{"instance_address", "1"},
          {"mqtt_server_uri", brokerUri},
          {"mqtt_server_username", ""},
          {"mqtt_server_password", ""},
          {"mqtt_client_id_prefix", clientIdPrefix},
          {"token", kSimUser},
          {"bridge_id", kSimBridgeId},
          {"state_pooling_interval", 1},
          {"dimmer_range_mode", "100"},
          {"log_file", ""},
          {"log_level", "debug"},
          {"log_format", "text"}};
}
// ordered_json keeps the keys in the order written here, where plain json would sort them by name.
nlohmann::ordered_json UnpairedDefaults(const std::string& brokerUri) {
  return {{"instance_address", "1"},
          {"mqtt_server_uri", brokerUri},
          {"mqtt_server_username", "hub-user"},
          {"mqtt_server_password", kUnpairedBrokerPassword},
          {"mqtt_client_id_prefix", "tarvel-test"},
          {"token", ""},
          {"bridge_id", ""},
          {"state_pooling_interval", 1},
          {"dimmer_range_mode", "255"},
          {"log_file", ""},
          {"log_level", "info"},
          {"log_format", "text"}};
}

namespace {

// mkdtemp replaces the six X characters in place, so the pattern must be a writable string and is
// itself the result. Empty when the directory can't be created.
std::string MakeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A file that can't be opened reads as empty, just like an empty one, so the waiting methods may
// poll before the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServiceProcess::ServiceProcess(std::string binary)
    : binary(std::move(binary)),
      workDir(MakeTempDir("tarvel-e2e-work-")),
      outDir(MakeTempDir("tarvel-e2e-out-")) {
  std::filesystem::create_directories(std::filesystem::path(workDir) / "data");
  std::filesystem::create_directories(std::filesystem::path(workDir) / "defaults");
}

ServiceProcess::~ServiceProcess() {
  // The process has to be gone before its directories are removed, or it could still create files
  // in them.
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  std::filesystem::remove_all(outDir, ignored);
}

void ServiceProcess::WriteConfig(const nlohmann::json& config) const {
  WriteFile("defaults/config.json", config.dump());
}

void ServiceProcess::WriteFile(const std::string& relativePath, const std::string& content) const {
  const auto path = std::filesystem::path(workDir) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the method returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool ServiceProcess::CopyIn(const std::string& source, const std::string& relativePath) const {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  WriteFile(relativePath, text.str());
  return true;
}

bool ServiceProcess::Start(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // One process at a time: another Start works only after WaitForExit has reaped the last one or
  // Kill was called.
  if (pid > 0) return false;
  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  // Test traffic stays on loopback: unless the test says otherwise, local discovery asks a
  // loopback port where nobody answers (never the mDNS group on a real network), briefly.
  std::map<std::string, std::string> merged = {{"TARVEL_MDNS_DESTINATION", "127.0.0.1:9"},
                                               {"TARVEL_MDNS_WAIT_MS", "100"}};
  // Values of the test win over the defaults above: TARVEL_MDNS_WAIT_MS=500 in `env` replaces 100.
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // An inherited variable that is also in `merged` is left out, since a name listed twice could
    // give the service the inherited value instead.
    if (!merged.contains(std::string(name))) envText.emplace_back(entry);
  }
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  // These pointers refer to the strings in envText, so envText must be complete first: growing it
  // later could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText{binary};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = outDir + "/stdout.txt";
  const std::string errPath = outDir + "/stderr.txt";
  // O_TRUNC gives each start an empty capture. The descriptors close on exec, while their dup2
  // copies on 1 and 2 stay open for the service.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) return false;

  exitStatus.reset();
  pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // Start has already returned true in the parent by then, so a failure in the child shows up
    // only as exit status 127 from WaitForExit.
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    if (fileSizeLimit > 0) {
      // Ignored, SIGXFSZ would end the process at the first write past the limit; the
      // disposition survives exec.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, nullptr);
      const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  return pid > 0;
}

// Polls every 10 ms without blocking. An exit code 3 gives 3, death by SIGTERM gives -15. The
// status is kept, so later calls return it at once until the next Start clears it.
std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (exitStatus) return exitStatus;
  if (pid <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the number may go to another process, so it must not be signalled or waited
      // for again.
      pid = -1;
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exitStatus;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Blocks until the process is reaped. It stores no exit status, so a WaitForExit after it returns
// nullopt.
void ServiceProcess::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool ServiceProcess::Running() {
  if (pid <= 0) return false;
  // A zero deadline means a single waitpid. If the process has ended, this also reaps it and
  // stores its status for WaitForExit.
  return !WaitForExit(std::chrono::milliseconds(0)).has_value();
}

std::string ServiceProcess::ReadFile(const std::string& relativePath) const {
  return ReadAll(workDir + "/" + relativePath);
}

nlohmann::json ServiceProcess::LiveConfig() const {
  return nlohmann::json::parse(ReadFile("data/config.json"), nullptr, /*allow_exceptions=*/false);
}

bool ServiceProcess::WaitForLiveConfig(const std::function<bool(const nlohmann::json&)>& done,
                                       std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const nlohmann::json config = LiveConfig();
    // A missing or half-written file parses as discarded, not as an object, so `done` is never
    // called with it and the next round tries again.
    if (config.is_object() && done(config)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServiceProcess::Stdout() const { return ReadAll(outDir + "/stdout.txt"); }
std::string ServiceProcess::Stderr() const { return ReadAll(outDir + "/stderr.txt"); }

bool ServiceProcess::WaitForStderr(const std::string& text,
                                   std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Searches the whole capture since Start, so text logged before this call matches too.
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarvel::testing
