// Whatever data/bridge.json and data/bridge_key.json hold (a disk error, an old version, a
// hand edit): loading gives nothing or a record, and a record saved again loads the same.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/bridge/bridge_key.h"
#include "src/bridge/remembered_bridge.h"

namespace {

constexpr const char* kBridgeId = "001788FFFE000001";

// One work directory for the whole run, removed at its end (a plain array: it must outlive
// the exit handler that removes it).
char workDirName[] = "/tmp/tarvel-fuzz-data-XXXXXX";

const std::string& workDir() {
  static const std::string dir = [] {
    if (mkdtemp(workDirName) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(workDirName) / "data");
    spdlog::set_level(spdlog::level::off);  // every ignored file logs a line
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(workDirName, ignored);
    });
    return std::string(workDirName);
  }();
  return dir;
}

void writeFile(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(workDir() + "/data/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeFile("bridge.json", data, size);
  writeFile("bridge_key.json", data, size);

  tarvel::model::RememberedBridgeFile remembered(workDir());
  if (auto bridge = remembered.Load(kBridgeId)) {
    (void)tarvel::model::HostText(*bridge);
    if (!remembered.Save(*bridge)) std::abort();
    if (remembered.Load(kBridgeId) != bridge) std::abort();
  }

  tarvel::model::BridgeKeyFile pinned(workDir());
  if (auto key = pinned.Load(kBridgeId)) {
    if (!pinned.Save(kBridgeId, *key)) std::abort();
    if (pinned.Load(kBridgeId) != key) std::abort();
  }
  return 0;
}
