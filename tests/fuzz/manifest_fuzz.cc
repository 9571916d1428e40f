// A manifest file of any content: reading fails cleanly or gives a record that writes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/manifest.h"
#include "common/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  tarvel::model::Manifest manifest;
  try {
    from_json(parsed, manifest);
  } catch (const std::exception&) {
    return 0;  // a file that is not a manifest is refused; LoadFromFile reports it
  }
  (void)manifest.GetButton("connect");
  (void)manifest.GetUIBlock("settings");
  (void)manifest.GetAppConfig("errors");
  nlohmann::ordered_json out = manifest;
  std::string text_out;
  (void)tesk::WriteJson(out, text_out);
  return 0;
}
