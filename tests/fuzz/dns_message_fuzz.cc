// Any datagram that reaches the mDNS querier: the parser must refuse it or read it, and what
// it reads must survive the reading of bridges and a second encoding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hue/discovery/dns_message.h"
#include "hue/discovery/mdns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = hue::dns::ParseMessage(std::span(data, size));
  if (!message) return 0;
  (void)hue::HueBridgesFromAnswers({hue::MdnsAnswer{message->records, {127, 0, 0, 1}}});
  (void)hue::dns::EncodeMessage(*message);
  return 0;
}
