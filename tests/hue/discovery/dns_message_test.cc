/*
 * Tests the DNS message reader and writer, then the step that turns mDNS records into bridges.
 * Small helpers put packets together byte by byte, so tests can use compressed names and broken
 * lengths as well as well-formed data. Parsed records, or records built directly, go with their
 * sender's address into HueBridgesFromAnswers, which matches them up by name. Many expected values
 * depend on exact byte offsets, so a change to a helper's layout shifts the name pointers too.
 */
#include "hue/discovery/dns_message.h"

#include <gtest/gtest.h>

#include "hue/discovery/mdns_query.h"

namespace hue::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixed 12-byte header: id 0, flags with the high byte first, then four counts, the last two
// zero. Just the low byte of each count is filled in, so counts must stay below 256.
Bytes header(uint16_t flags, uint16_t questions, uint16_t answers) {
  return {0, 0, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0,
          static_cast<uint8_t>(questions), 0, static_cast<uint8_t>(answers), 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One length byte followed by the text. The end of a name is not included, so callers add a zero
// byte or a pointer.
Bytes label(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.insert(out.begin(), static_cast<uint8_t>(text.size()));
  return out;
}

// "_hue._tcp.local" at byte 12 of every packet below that has one record.
const Bytes kServiceName = label("_hue") + label("_tcp") + label("local") + Bytes{0};
// type, class IN with the cache-flush bit, TTL 120, then the data length.
Bytes recordHead(uint16_t type, uint16_t length) {
  // These ten bytes sit between a record's name and its data. The length is the caller's word and
  // is not checked against the data, which lets the malformed cases lie about it.
  return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x80, 1, 0, 0, 0, 120,
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// An answer as a bridge sends it, with compressed names: PTR, SRV, TXT and A.
Bytes bridgeAnswer() {
  Bytes packet = header(kFlagResponse | kFlagAuthoritative, 0, 4);
  packet = packet + kServiceName;                           // at 12, "_tcp" at 17, "local" at 22
  // 0xC0, 12 is a pointer to byte 12, so the name continues with the service name there. A pointer
  // ends a name, so no zero byte follows.
  const Bytes instance = label("Hue Bridge - 4A7B01") + Bytes{0xC0, 12};
  packet = packet + recordHead(kTypePtr, static_cast<uint16_t>(instance.size())) + instance;
  // The instance name starts after the 12-byte header, the 17-byte service name and the 10-byte
  // record head, at 39. Later records point back to it instead of repeating it.
  const uint8_t instanceAt = static_cast<uint8_t>(12 + kServiceName.size() + 10);
  // Points into the middle of the service name, at "local", which gives "ecb5fa4a7b01.local".
  const Bytes target = label("ecb5fa4a7b01") + Bytes{0xC0, 22};
  // The 6 extra bytes are priority, weight and port, two each; 0x01, 0xBB is port 443.
  packet = packet + Bytes{0xC0, instanceAt} +
           recordHead(kTypeSrv, static_cast<uint16_t>(6 + target.size())) +
           Bytes{0, 0, 0, 0, 0x01, 0xBB} + target;
  // Has to be worked out before anything else is appended, while the target is still the end of
  // the packet: 94 bytes so far minus 15 gives 79. A one-byte offset is enough because the packet
  // is still shorter than 256 bytes.
  const uint8_t targetAt = static_cast<uint8_t>(packet.size() - target.size());
  // TXT strings have the same length-then-text form as name labels, so the helper serves for both.
  const Bytes txt = label("bridgeid=001788FFFE4A7B01") + label("modelid=BSB002");
  packet = packet + Bytes{0xC0, instanceAt} +
           recordHead(kTypeTxt, static_cast<uint16_t>(txt.size())) + txt;
  packet = packet + Bytes{0xC0, targetAt} + recordHead(kTypeA, 4) + Bytes{192, 168, 1, 20};
  return packet;
}

TEST(DnsMessageTest, ReadsACompressedBridgeAnswer) {
  auto message = ParseMessage(bridgeAnswer());
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_TRUE(message->IsResponse());
  ASSERT_EQ(message->records.size(), 4u);
  // The pointer has been followed, so the name comes out whole.
  EXPECT_EQ(message->records[0].ptr, "Hue Bridge - 4A7B01._hue._tcp.local");
  EXPECT_EQ(message->records[1].name, "Hue Bridge - 4A7B01._hue._tcp.local");
  EXPECT_EQ(message->records[1].srv, (SrvData{0, 0, 443, "ecb5fa4a7b01.local"}));
  // The top bit of the class field is split off into this flag, which leaves the plain class in
  // klass.
  EXPECT_TRUE(message->records[1].cacheFlush);
  EXPECT_EQ(message->records[1].klass, kClassIn);
  EXPECT_EQ(message->records[2].txt,
            (std::vector<std::string>{"bridgeid=001788FFFE4A7B01", "modelid=BSB002"}));
  EXPECT_EQ(message->records[3].name, "ecb5fa4a7b01.local");
  EXPECT_EQ(FormatIpv4(message->records[3].a), "192.168.1.20");
}

Record record(std::string name, uint16_t type, uint32_t ttl = 0) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}

TEST(DnsMessageTest, EncodedMessagesReadBackUnchanged) {
  Message message;
  message.id = 0x1234;
  message.flags = kFlagResponse;
  message.questions.push_back({"_hue._tcp.local", kTypePtr, kClassIn, /*unicastResponse=*/true});
  Record ptr = record("_hue._tcp.local", kTypePtr, 10);
  // The backslash keeps this dot part of the label. Without it the name would be split there and
  // read back differently.
  ptr.ptr = "Hue\\.Kitchen._hue._tcp.local";  // a dot inside the instance label
  Record txt = record(ptr.ptr, kTypeTxt, 10);
  txt.cacheFlush = true;
  // The empty string is kept on purpose: it is a lone zero length byte and must not vanish on the
  // way.
  txt.txt = {"bridgeid=001788fffe4a7b01", ""};
  Record a = record("hub.local", kTypeA, 10);
  a.a = {127, 0, 0, 2};
  message.records = {ptr, txt, a};
  auto packet = EncodeMessage(message);
  ASSERT_TRUE(packet) << packet.error().text;
  auto back = ParseMessage(*packet);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_EQ(back->questions, message.questions);
  EXPECT_EQ(back->records, message.records);
}

TEST(DnsMessageTest, RefusesNamesItCannotEncode) {
  // An empty label in the middle, at the start and at the end. A zero length marks the end of a
  // name, so an empty label cannot be written.
  for (const char* name : {"a..b", ".local", "x.local."}) {
    Message message;
    message.questions.push_back({name});
    EXPECT_FALSE(EncodeMessage(message)) << name;
  }
  Message tooLong;
  // A label holds at most 63 bytes; this one has 64.
  tooLong.questions.push_back({std::string(64, 'a') + ".local"});
  EXPECT_FALSE(EncodeMessage(tooLong));
}

struct BadPacket {
  const char* name;
  Bytes packet;
};

class MalformedPacketTest : public ::testing::TestWithParam<BadPacket> {};

TEST_P(MalformedPacketTest, IsRefusedWithoutReadingOutOfBounds) {
  EXPECT_FALSE(ParseMessage(GetParam().packet));
}

// Five labels of 61 bytes each, length byte included, make 305 bytes and pass the 255 limit for a
// name. Each label is legal by itself, so only the total can be the reason for refusal.
Bytes longName() {
  Bytes name;
  for (int i = 0; i < 5; ++i) name = name + label(std::string(60, 'x'));
  return name + Bytes{0};
}

// Names begin at byte 12, so a pointer to 12 points to itself and would loop, and one to 14 points
// forward. 0x40 is neither a length nor a pointer. TxtStringOverrunsItsRecord claims 9 bytes in a
// 3-byte record, and the 20 bytes after it make sure the packet itself is long enough, so the
// record's own end must be respected. In the SRV case, 8 bytes minus the 6 fixed ones leave 2 for
// a target that needs 8. PtrShorterThanItsLength uses 2 of its 9 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedPacketTest,
    ::testing::Values(
        BadPacket{"ShorterThanAHeader", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1}},
        BadPacket{"QuestionNameCutShort", header(0, 1, 0) + Bytes{4, '_', 'h'}},
        BadPacket{"QuestionWithoutTypeAndClass", header(0, 1, 0) + kServiceName},
        BadPacket{"PointerToItself", header(0, 1, 0) + Bytes{0xC0, 12, 0, 12, 0, 1}},
        BadPacket{"PointerForward", header(0, 1, 0) + Bytes{0xC0, 14, 0, 0, 0, 12, 0, 1}},
        BadPacket{"PointerCutInHalf", header(0, 1, 0) + Bytes{0xC0}},
        BadPacket{"ReservedLabelType", header(0, 1, 0) + Bytes{0x40, 0, 0, 12, 0, 1}},
        BadPacket{"NameOver255Bytes", header(0, 1, 0) + longName() + Bytes{0, 12, 0, 1}},
        BadPacket{"MoreRecordsThanBytes", header(kFlagResponse, 0, 3) + kServiceName +
                                              recordHead(kTypeA, 4) + Bytes{1, 2, 3, 4}},
        BadPacket{"RecordDataPastTheEnd",
                  header(kFlagResponse, 0, 1) + kServiceName + recordHead(kTypeA, 4) + Bytes{1}},
        BadPacket{"AddressOfFiveBytes", header(kFlagResponse, 0, 1) + kServiceName +
                                            recordHead(kTypeA, 5) + Bytes{1, 2, 3, 4, 5}},
        BadPacket{"TxtStringOverrunsItsRecord",
                  header(kFlagResponse, 0, 1) + kServiceName + recordHead(kTypeTxt, 3) +
                      Bytes{9, 'a', 'b'} + Bytes(20, 'c')},
        BadPacket{"SrvTargetOverrunsItsRecord",
                  header(kFlagResponse, 0, 1) + kServiceName + recordHead(kTypeSrv, 8) +
                      Bytes{0, 0, 0, 0, 1, 0xBB} + label("bridge") + Bytes{0}},
        BadPacket{"PtrShorterThanItsLength", header(kFlagResponse, 0, 1) + kServiceName +
                                                 recordHead(kTypePtr, 9) + Bytes{0xC0, 12} +
                                                 Bytes(7, 0)},
        BadPacket{"LargerThanAnMdnsMessage", header(0, 0, 0) + Bytes(kMaxMessageSize, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsMessageTest, EveryPrefixOfAnAnswerIsRefusedOrRead) {
  const Bytes whole = bridgeAnswer();
  // Stops one byte short of the whole packet. The header promises four records, so every cut
  // leaves at least one incomplete and parsing has to fail.
  for (size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(ParseMessage(std::span(whole.data(), size))) << size;
  }
}

// --- what the querier makes of answers ---

MdnsAnswer answerOf(const Bytes& packet, std::array<uint8_t, 4> sender = {10, 0, 0, 9}) {
  auto message = ParseMessage(packet);
  // ASSERT cannot be used in a function that returns a value, so a packet that does not parse is
  // recorded as a failure and goes on as an answer without records.
  EXPECT_TRUE(message) << message.error().text;
  return MdnsAnswer{message ? message->records : std::vector<Record>{}, sender};
}

// This and the next three helpers build records directly, so the table below can test the matching
// without any packet bytes.
Record srv(std::string instance, uint16_t port, std::string target) {
  Record r = record(std::move(instance), kTypeSrv);
  r.srv = {0, 0, port, std::move(target)};
  return r;
}
Record txt(std::string instance, std::vector<std::string> entries) {
  Record r = record(std::move(instance), kTypeTxt);
  r.txt = std::move(entries);
  return r;
}
Record ptr(std::string service, std::string instance) {
  Record r = record(std::move(service), kTypePtr);
  r.ptr = std::move(instance);
  return r;
}
Record a(std::string name, std::array<uint8_t, 4> address) {
  Record r = record(std::move(name), kTypeA);
  r.a = address;
  return r;
}

const std::string kInstance = "Hue Bridge - 4A7B01._hue._tcp.local";
// Differs from the addresses in the table's A records, so a result shows whether the address came
// from a record or from the sender.
const std::array<uint8_t, 4> kSender = {127, 0, 0, 3};

struct AnswersCase {
  const char* name;
  std::vector<Record> records;
  std::vector<MdnsBridge> expected;
};

class BridgesFromAnswersTest : public ::testing::TestWithParam<AnswersCase> {};

TEST_P(BridgesFromAnswersTest, ReadsOnlyWellFormedHueInstances) {
  EXPECT_EQ(HueBridgesFromAnswers({MdnsAnswer{GetParam().records, kSender}}),
            GetParam().expected);
}

// A bridge needs an SRV record with a port other than 0 and a TXT record with a bridgeid of 16 hex
// digits, under one instance name of the Hue service. A PTR record is not required: OneEntryPerId
// has none. Host names and TXT keys match in any case, so "B.LOCAL" answers for "b.local", and ids
// come out in lower case. When two instances carry the same id the first one stays, here with port
// 443 and not 80.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgesFromAnswersTest,
    ::testing::Values(
        AnswersCase{"Complete",
                    {ptr("_hue._tcp.local", kInstance), srv(kInstance, 443, "b.local"),
                     txt(kInstance, {"bridgeid=001788FFFE4A7B01", "modelid=BSB002"}),
                     a("B.LOCAL", {192, 168, 1, 20})},
                    {{"001788fffe4a7b01", "192.168.1.20", 443, "BSB002"}}},
        AnswersCase{"NoAddressRecordUsesTheSender",
                    {ptr("_hue._tcp.local", kInstance), srv(kInstance, 8080, "b.local"),
                     txt(kInstance, {"BridgeID=001788fffe4a7b01"})},
                    {{"001788fffe4a7b01", "127.0.0.3", 8080, ""}}},
        AnswersCase{"AnotherService",
                    {ptr("_http._tcp.local", "x._http._tcp.local"),
                     srv("x._http._tcp.local", 80, "b.local"),
                     txt("x._http._tcp.local", {"bridgeid=001788fffe4a7b01"})},
                    {}},
        AnswersCase{"NoTxt", {ptr("_hue._tcp.local", kInstance), srv(kInstance, 443, "b")}, {}},
        AnswersCase{"IdNotSixteenHexDigits",
                    {srv(kInstance, 443, "b"), txt(kInstance, {"bridgeid=001788fffe4a7b0g"})},
                    {}},
        AnswersCase{"PortZero",
                    {srv(kInstance, 0, "b"), txt(kInstance, {"bridgeid=001788fffe4a7b01"})},
                    {}},
        AnswersCase{"OneEntryPerId",
                    {srv(kInstance, 443, "b"), txt(kInstance, {"bridgeid=001788FFFE4A7B01"}),
                     srv("Other._hue._tcp.local", 80, "c"),
                     txt("Other._hue._tcp.local", {"bridgeid=001788fffe4a7b01"})},
                    {{"001788fffe4a7b01", "127.0.0.3", 443, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgesFromAnswersTest, JoinsRecordsThatCameInSeveralPackets) {
  // The SRV record and the TXT and A records that complete it arrive apart, so all records must be
  // gathered before any are matched.
  const std::vector<MdnsAnswer> answers = {
      MdnsAnswer{{ptr("_hue._tcp.local", kInstance), srv(kInstance, 443, "b.local")}, kSender},
      MdnsAnswer{{txt(kInstance, {"bridgeid=001788fffe4a7b01"}), a("b.local", {10, 1, 1, 1})},
                 kSender}};
  EXPECT_EQ(HueBridgesFromAnswers(answers),
            (std::vector<MdnsBridge>{{"001788fffe4a7b01", "10.1.1.1", 443, ""}}));
  const auto fromWire = HueBridgesFromAnswers({answerOf(bridgeAnswer())});
  ASSERT_EQ(fromWire.size(), 1u);
  EXPECT_EQ(fromWire[0].address, "192.168.1.20");
}

TEST(BridgesFromAnswersTest, HostLeavesOutTheBridgesUsualPorts) {
  // 443 and 80 are both dropped, so the host text alone does not tell which of them the bridge
  // announced.
  EXPECT_EQ(HostOf({"x", "10.0.0.2", 443, ""}), "10.0.0.2");
  EXPECT_EQ(HostOf({"x", "10.0.0.2", 80, ""}), "10.0.0.2");
  EXPECT_EQ(HostOf({"x", "127.0.0.2", 8080, ""}), "127.0.0.2:8080");
}

}  // namespace
}  // namespace hue::dns
