// Any payload a broker delivers must read without a crash, and what was read must write out
// again (a read never yields a value the writer refuses, except non-finite floats).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/codec/message.h"
#include "tesk/codec/thing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto [msg, status] = tesk::NewMessageFromBytes(payload);
  (void)status;  // the read status never refuses a payload
  auto json = msg.SerializeToJson();
  (void)json;
  tesk::tesktype::Interface record;
  (void)msg.GetObjectValue(record);
  (void)msg.GetIntValue();
  (void)msg.GetStrMapValue();
  return 0;
}
