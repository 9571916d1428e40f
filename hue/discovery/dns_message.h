// DNS messages as multicast DNS uses them: a parser for what arrives from the network and an
// encoder for queries (and, in the simulated bridge, answers). Pure functions; any thread.
//
// Names are dotted text without the final dot ("_hue._tcp.local"); a "." or "\" inside a
// label is written "\." or "\\", so an instance name such as "Hue. Kitchen" stays one label.
// Names compare without regard to ASCII case (SameName), as DNS wants.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hue::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;

// The header flag of an answer (QR).
inline constexpr uint16_t kFlagResponse = 0x8000;
// mDNS answers also carry AA; a one-shot query carries no flags at all.
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// The largest packet read or written: mDNS keeps messages within an Ethernet jumbo frame.
inline constexpr size_t kMaxMessageSize = 9000;

struct Question {
  std::string name;
  uint16_t type = kTypePtr;
  uint16_t klass = kClassIn;     // without the top bit
  bool unicastResponse = false;  // the top bit of the class: "QU", answer me directly
  bool operator==(const Question&) const = default;
};

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};

// One resource record of the answer, authority or additional section. Only the data of the
// record's own type is filled; records of other types keep name, type, class and TTL only.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the top bit
  bool cacheFlush = false;    // the top bit of the class
  uint32_t ttl = 0;
  std::string ptr;               // PTR: the name pointed at
  SrvData srv;                   // SRV
  std::vector<std::string> txt;  // TXT: each character-string, e.g. "bridgeid=001788fffe4a7b01"
  std::array<uint8_t, 4> a{};    // A: the IPv4 address
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  // Answers, authority and additional records in packet order; mDNS reads them all alike.
  std::vector<Record> records;
  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

// Reads a whole packet. Fails (with a short reason) on anything out of bounds, a compression
// pointer that does not point backwards, a label or name too long, a count that promises more
// than the packet holds, or rdata of A, PTR, SRV or TXT that does not fill its length exactly.
[[nodiscard]] Result<Message> ParseMessage(std::span<const uint8_t> packet);

// The packet for `message`, names uncompressed. Fails when a name cannot be encoded (a label
// empty or over 63 bytes, the name over 255) or the packet would exceed kMaxMessageSize.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeMessage(const Message& message);

// True when both names are equal ignoring ASCII case.
bool SameName(std::string_view a, std::string_view b);

// "a.b.c.d" for an A record's address.
std::string FormatIpv4(const std::array<uint8_t, 4>& address);

}  // namespace hue::dns
