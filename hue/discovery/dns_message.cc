/*
 * Turns DNS packets into Message values and back. Parsing runs through a Reader that holds the
 * position and the first failure, so the field reads need no check after each one; the loops test
 * for failure and ParseMessage reports it at the end. Encoding appends to one byte vector, writes
 * names in full and fills in each record's data length once the data is there. Both directions
 * share the same escaped text form of names, so a parsed name can be encoded again.
 */
#include "hue/discovery/dns_message.h"

#include "common/text.h"

namespace hue::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // wire form, length octets included
constexpr uint16_t kTopBit = 0x8000;

// Reads a packet front to back; every read checks its bounds and sets `failure` instead.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : packet(packet) {}

  size_t pos() const { return offset; }
  bool failed() const { return !firstFailure.empty(); }
  const std::string& failure() const { return firstFailure; }
  // Keeps the first reason, since reads that follow a failure work on zeros and may fail again for
  // no cause of their own.
  void fail(std::string why) {
    if (firstFailure.empty()) firstFailure = std::move(why);
  }

  // Returns 0 when out of bounds and leaves the position alone; a caller tells this from a real
  // zero by failed().
  uint8_t u8() {
    if (offset + 1 > packet.size()) return truncated(), 0;
    return packet[offset++];
  }
  uint16_t u16() {
    if (offset + 2 > packet.size()) return truncated(), 0;
    const uint16_t v = static_cast<uint16_t>(packet[offset] << 8 | packet[offset + 1]);
    offset += 2;
    return v;
  }
  uint32_t u32() {
    // Read in a statement of its own so that the high half surely comes first in the packet.
    const uint32_t high = u16();
    return high << 16 | u16();
  }
  void skip(size_t count) {
    if (offset + count > packet.size()) return truncated();
    offset += count;
  }

  // A name at the current position, following compression pointers. Each pointer must point
  // before the label that holds it, so no chain of pointers can loop.
  std::string name() {
    std::string text;
    // Starts at 1 for the zero octet that ends the name.
    size_t wireLength = 1;
    // A separate cursor follows the pointers, while offset moves just once, to the byte after the
    // name as it stands in the record.
    size_t at = offset;
    bool jumped = false;
    while (!failed()) {
      if (at >= packet.size()) return truncated(), "";
      const uint8_t length = packet[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= packet.size()) return truncated(), "";
        // The pointer's low 14 bits are an offset from the packet's start: bytes C0 0C at position
        // 40 give target 12, and reading resumes at 42.
        const size_t target = static_cast<size_t>(length & 0x3F) << 8 | packet[at + 1];
        if (target >= at) return fail("compression pointer does not point backwards"), "";
        if (!jumped) offset = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return fail("unknown label type"), "";
      if (length == 0) {
        if (!jumped) offset = at + 1;
        return text;
      }
      if (at + 1 + length > packet.size()) return truncated(), "";
      // Counted across jumps as well. Labels reached through a backward pointer may run on into
      // that same pointer, and as each round adds at least two octets, passing 255 ends the walk.
      wireLength += 1 + length;
      if (wireLength > kMaxName) return fail("name too long"), "";
      if (!text.empty()) text.push_back('.');
      for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(packet[at + 1 + i]);
        // Without the escape a dot inside a label would look like a label boundary to writeName.
        if (c == '.' || c == '\\') text.push_back('\\');
        text.push_back(c);
      }
      at += 1 + length;
    }
    return "";
  }

 private:
  void truncated() { fail("truncated at byte " + std::to_string(offset)); }

  std::span<const uint8_t> packet;
  size_t offset = 0;
  std::string firstFailure;
};

// The rdata of the record types the caller reads, which must fill `length` bytes exactly.
void readData(Reader& in, Record& record, size_t length) {
  // The caller has checked that this end lies within the packet. A compressed name counts only
  // with the bytes it takes up here, not with those its pointer leads to.
  const size_t end = in.pos() + length;
  switch (record.type) {
    case kTypeA:
      if (length != 4) return in.fail("A record of " + std::to_string(length) + " bytes");
      for (auto& octet : record.a) octet = in.u8();
      break;
    case kTypePtr:
      record.ptr = in.name();
      break;
    case kTypeSrv:
      record.srv.priority = in.u16();
      record.srv.weight = in.u16();
      record.srv.port = in.u16();
      record.srv.target = in.name();
      break;
    case kTypeTxt:
      while (!in.failed() && in.pos() < end) {
        const uint8_t size = in.u8();
        // Checked against the record's end, not the packet's, so a string cannot swallow the start
        // of the next record.
        if (in.pos() + size > end) return in.fail("TXT string overruns its record");
        std::string text;
        for (size_t i = 0; i < size && !in.failed(); ++i) {
          text.push_back(static_cast<char>(in.u8()));
        }
        record.txt.push_back(std::move(text));
      }
      break;
    default:
      in.skip(length);
      return;
  }
  // Catches data both too short and too long for its type, such as a PTR whose name stops before
  // the stated length.
  if (!in.failed() && in.pos() != end) in.fail("record data does not fill its length");
}

// Appends `name` in wire form; false when it cannot be encoded.
bool writeName(std::vector<uint8_t>& out, std::string_view name) {
  size_t wireLength = 1;
  std::string label;
  auto flush = [&]() {
    // An empty label is refused because its zero length octet would end the name early; so "a..b"
    // and a name with a final dot both fail.
    if (label.empty() || label.size() > kMaxLabel) return false;
    wireLength += 1 + label.size();
    if (wireLength > kMaxName) return false;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  // An empty name is the root and becomes the single zero octet. "_hue._tcp.local" becomes 17
  // bytes: 5 + 5 + 6 for the labels with their lengths, and the zero.
  if (!name.empty()) {
    for (size_t i = 0; i < name.size(); ++i) {
      // A backslash takes the next character literally, which undoes the escape of Reader::name;
      // one at the very end stands for itself.
      if (name[i] == '\\' && i + 1 < name.size()) {
        label.push_back(name[++i]);
      } else if (name[i] == '.') {
        if (!flush()) return false;
      } else {
        label.push_back(name[i]);
      }
    }
    if (!flush()) return false;
  }
  out.push_back(0);
  return true;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

}  // namespace

Result<Message> ParseMessage(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize) return Fail("packet shorter than a DNS header");
  if (packet.size() > kMaxMessageSize) return Fail("packet larger than an mDNS message");
  Reader in(packet);
  Message message;
  message.id = in.u16();
  message.flags = in.u16();
  const uint16_t questions = in.u16();
  // Summed as size_t, since three 16-bit counts can exceed 65535. Only the sum is used, so the
  // order in which the reads are evaluated does not matter.
  const size_t records = size_t{in.u16()} + in.u16() + in.u16();
  for (uint16_t i = 0; i < questions && !in.failed(); ++i) {
    Question question;
    question.name = in.name();
    question.type = in.u16();
    const uint16_t klass = in.u16();
    // Splits the class field: 0x8001 gives class 1 with the flag set.
    question.klass = klass & ~kTopBit;
    question.unicastResponse = (klass & kTopBit) != 0;
    message.questions.push_back(std::move(question));
  }
  for (size_t i = 0; i < records && !in.failed(); ++i) {
    Record record;
    record.name = in.name();
    record.type = in.u16();
    const uint16_t klass = in.u16();
    record.klass = klass & ~kTopBit;
    record.cacheFlush = (klass & kTopBit) != 0;
    record.ttl = in.u32();
    const uint16_t length = in.u16();
    if (in.failed()) break;
    if (in.pos() + length > packet.size()) {
      in.fail("record data overruns the packet");
      break;
    }
    readData(in, record, length);
    message.records.push_back(std::move(record));
  }
  if (in.failed()) return Fail("malformed DNS message: " + in.failure());
  return message;
}

Result<std::vector<uint8_t>> EncodeMessage(const Message& message) {
  std::vector<uint8_t> out;
  put16(out, message.id);
  put16(out, message.flags);
  put16(out, static_cast<uint16_t>(message.questions.size()));
  put16(out, static_cast<uint16_t>(message.records.size()));
  put16(out, 0);  // authority
  put16(out, 0);  // additional: every record goes into the answer section
  for (const Question& question : message.questions) {
    if (!writeName(out, question.name)) return Fail("cannot encode name " + question.name);
    put16(out, question.type);
    put16(out, static_cast<uint16_t>(question.klass | (question.unicastResponse ? kTopBit : 0)));
  }
  for (const Record& record : message.records) {
    if (!writeName(out, record.name)) return Fail("cannot encode name " + record.name);
    put16(out, record.type);
    put16(out, static_cast<uint16_t>(record.klass | (record.cacheFlush ? kTopBit : 0)));
    put32(out, record.ttl);
    // Remembers where the two length bytes go; they are zero until the data behind them has been
    // written. For an A record the difference taken below is 4.
    const size_t lengthAt = out.size();
    put16(out, 0);
    switch (record.type) {
      case kTypeA:
        out.insert(out.end(), record.a.begin(), record.a.end());
        break;
      case kTypePtr:
        if (!writeName(out, record.ptr)) return Fail("cannot encode name " + record.ptr);
        break;
      case kTypeSrv:
        put16(out, record.srv.priority);
        put16(out, record.srv.weight);
        put16(out, record.srv.port);
        if (!writeName(out, record.srv.target)) return Fail("cannot encode " + record.srv.target);
        break;
      case kTypeTxt:
        for (const std::string& text : record.txt) {
          if (text.size() > 255) return Fail("TXT string longer than 255 bytes");
          out.push_back(static_cast<uint8_t>(text.size()));
          out.insert(out.end(), text.begin(), text.end());
        }
        break;
      // Other types are written with empty data, as Record holds none for them.
      default:
        break;
    }
    const size_t length = out.size() - lengthAt - 2;
    out[lengthAt] = static_cast<uint8_t>(length >> 8);
    out[lengthAt + 1] = static_cast<uint8_t>(length);
  }
  // This check also covers the 16-bit casts above: a count or data length that does not fit 16
  // bits makes the packet far larger than the limit.
  if (out.size() > kMaxMessageSize) return Fail("message larger than an mDNS packet");
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return tarvel::EqualNoCase(a, b); }

std::string FormatIpv4(const std::array<uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

}  // namespace hue::dns
