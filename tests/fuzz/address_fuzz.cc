// Topics come from the broker: parsing, prefix handling and writing back must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/codec/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view topic(reinterpret_cast<const char*>(data), size);
  auto addr = tesk::NewAddressFromString(topic);
  if (addr) (void)addr->Serialize();
  auto [prefix, rest] = tesk::DetachGlobalPrefixFromTopic(topic);
  (void)tesk::AddGlobalPrefixToTopic(prefix, rest);
  return 0;
}
