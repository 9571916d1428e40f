// The route matcher with a pattern and a topic, split at the first newline of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/mqtt/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\n');
  std::string_view pattern = input.substr(0, cut);
  std::string_view topic = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  (void)tesk::RouteIncludesTopic(pattern, topic);
  return 0;
}
