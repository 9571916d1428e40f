// Runs the built service binary as a process for one end-to-end test or benchmark: its own
// work directory, extra environment, standard output and error captured to files. The
// destructor kills it by its pid and removes the work directory.
//
//   tarvel::testing::ServiceProcess service(TARVEL_BINARY_PATH);
//   service.WriteConfig(config);   // defaults/config.json, before Start
//   ASSERT_TRUE(service.Start({"-c", service.WorkDir()}, {{"TARVEL_HUE_DISCOVERY_URL", url}}));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel::testing {

// The broker password of UnpairedDefaults: it must never show up in a reply or a log.
inline constexpr const char* kUnpairedBrokerPassword = "broker-secret-7Qx";
// Shipped defaults for an in-process router: broker at `brokerUri` (user "hub-user",
// kUnpairedBrokerPassword), no token or bridge, 1 s polling, the 0-255 range, info log in text.
nlohmann::ordered_json UnpairedDefaults(const std::string& brokerUri);

// A configuration for the service paired with the simulated bridge's pre-authorised user:
// broker at `brokerUri`, 1 s polling, the 0-100 range, debug log in text on standard error.
nlohmann::json PairedConfig(const std::string& brokerUri, const std::string& clientIdPrefix);

class ServiceProcess {
 public:
  // Creates an empty temporary work directory with data/ and defaults/.
  explicit ServiceProcess(std::string binary);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& WorkDir() const { return workDir; }
  // Writes defaults/config.json (compact JSON).
  void WriteConfig(const nlohmann::json& config) const;
  // Writes any file below the work directory, creating its folders.
  void WriteFile(const std::string& relativePath, const std::string& content) const;
  // A file below the work directory as it stands now; empty when it can't be read.
  std::string ReadFile(const std::string& relativePath) const;
  // The live configuration (data/config.json), parsed; discarded when it can't be read.
  nlohmann::json LiveConfig() const;
  // Waits until the live configuration is an object that satisfies `done`.
  bool WaitForLiveConfig(const std::function<bool(const nlohmann::json&)>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Copies a file into the work directory (e.g. the shipped manifest); false if unreadable.
  bool CopyIn(const std::string& source, const std::string& relativePath) const;

  // For the next Start: the process may not write files past `bytes` (a full disk, as far as
  // it can tell: writes beyond fail with EFBIG). Also limits the captured output files.
  void LimitFileSize(long bytes) { fileSizeLimit = bytes; }
  // Starts the binary with `args`, the current environment plus `env`, in the work
  // directory as current directory. Local discovery asks 127.0.0.1:9 for 100 ms unless `env`
  // sets TARVEL_MDNS_DESTINATION / TARVEL_MDNS_WAIT_MS. False when the process could not be
  // started.
  bool Start(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  // The exit status once it ended within `deadline`; nullopt if it still runs (or died of a
  // signal: then -signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline);
  // SIGKILL and reap; nothing when not running.
  void Kill();
  pid_t Pid() const { return pid; }
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  std::string binary;
  std::string workDir;
  std::string outDir;  // holds stdout.txt and stderr.txt, outside the work directory
  pid_t pid = -1;
  std::optional<int> exitStatus;
  long fileSizeLimit = 0;  // 0: none
};

}  // namespace tarvel::testing
