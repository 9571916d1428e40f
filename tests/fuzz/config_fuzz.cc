// Whatever a configuration file holds, applying it must not crash, and the file form written
// from the result must read back as JSON with the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/configs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  tarvel::model::ConfigRecord record;
  (void)tarvel::model::ApplyConfigJson(parsed, record);
  auto written = tarvel::model::ConfigFileText(record);
  auto reread = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  if (reread.is_discarded()) std::abort();  // the file form must always be valid JSON
  tarvel::model::ConfigRecord again;
  if (!tarvel::model::ApplyConfigJson(reread, again)) std::abort();
  if (tarvel::model::ConfigFileText(again) != written) std::abort();
  return 0;
}
