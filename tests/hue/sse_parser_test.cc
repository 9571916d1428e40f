/*
 * Checks that SseParser turns an event stream into the same events however its bytes are cut. One
 * table of streams and expected events is fed whole, in two chunks and byte by byte; recorded
 * bridge messages get the same treatment. The other tests cover the size limits, the retry field
 * and Reset. A parser carries an unfinished line, an unfinished event and the last id from one
 * Feed to the next, so each case and each cut starts with a new one.
 */
#include "hue/sse_parser.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hue {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

// Takes the data first because many cases need nothing else; SseEvent itself is filled in the
// order type, data, id.
SseEvent ev(std::string data, std::string id = "", std::string type = "message") {
  return SseEvent{std::move(type), std::move(data), std::move(id)};
}

// An event is expected only where a blank line ends it, so the tail of "data: a\n\ndata: b\n"
// gives none. In MixedEndings the three lines end in CRLF, CR and LF and still join to "a\nb\nc".
// The stream with a NUL needs the s suffix, as a plain literal would be cut at the \0.
std::vector<Case> cases() {
  return {
      {"OneEvent", "data: [1]\n\n", {ev("[1]")}},
      {"CrLf", "data: [1]\r\n\r\n", {ev("[1]")}},
      {"LoneCr", "data: [1]\r\r", {ev("[1]")}},
      {"MixedEndings", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
      {"MultiLineData", "data: a\ndata: b\n\n", {ev("a\nb")}},
      {"NoSpaceAfterColon", "data:x\n\n", {ev("x")}},
      {"OnlyOneSpaceRemoved", "data:  x\n\n", {ev(" x")}},
      {"EmptyDataLine", "data\n\n", {ev("")}},
      {"CommentsSkipped", ": hi\n\n:keep-alive\ndata: x\n\n", {ev("x")}},
      {"NoDataNoEvent", "id: 5\nevent: ping\n\n", {}},
      {"IdPersists", "id: 1:0\ndata: a\n\ndata: b\n\n", {ev("a", "1:0"), ev("b", "1:0")}},
      {"IdWithNulIgnored", "id: 1\n\ndata: a\nid: x\0y\n\n"s, {ev("a", "1")}},
      {"EventType", "event: update\ndata: a\n\ndata: b\n\n", {ev("a", "", "update"), ev("b")}},
      {"UnknownFieldIgnored", "foo: bar\ndata: a\n\n", {ev("a")}},
      {"UnfinishedEventDropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"LineWithoutEnd", "data: a\n\ndata: b", {ev("a")}},
      {"BlankLinesAlone", "\n\n\r\n", {}},
  };
}

}  // namespace

// Lets gtest print events in a failed comparison. It stands outside the unnamed namespace because
// argument-dependent lookup searches only hue, the namespace of SseEvent.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.type << ", \"" << e.data << "\", " << e.id << "}";
}

namespace {

std::vector<SseEvent> feedWhole(const std::string& stream, SseParser& parser) {
  return parser.Feed(stream).events;
}

TEST(SseParserTest, ReadsTheFormat) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    SseParser parser;
    EXPECT_EQ(feedWhole(c.stream, parser), c.events);
  }
}

// Every case cut into two chunks at every point, and fed byte by byte, gives the same events.
TEST(SseParserTest, ChunkBoundariesDoNotMatter) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Includes both ends, so one of the chunks is empty twice. A cut inside "\r\n" matters most:
    // the "\n" that opens the second chunk must not count as another blank line.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SseParser parser;
      auto events = parser.Feed(std::string_view(c.stream).substr(0, cut)).events;
      auto rest = parser.Feed(std::string_view(c.stream).substr(cut)).events;
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(events, c.events) << "cut at " << cut;
    }
    SseParser parser;
    std::vector<SseEvent> events;
    for (char ch : c.stream) {
      // The view points at the loop variable and is good only for this call, so the parser has to
      // keep its own copy of what it still needs.
      auto more = parser.Feed(std::string_view(&ch, 1)).events;
      events.insert(events.end(), more.begin(), more.end());
    }
    EXPECT_EQ(events, c.events) << "byte by byte";
  }
}

TEST(SseParserTest, RetryTakesDigitsOnly) {
  SseParser parser;
  (void)parser.Feed("retry: 1x\n\nretry: -5\n\n");
  // Neither a letter after the digits nor a minus sign may set a value, not even the leading 1 of
  // "1x".
  EXPECT_FALSE(parser.RetryMs().has_value());
  (void)parser.Feed("retry: 3000\n\n");
  EXPECT_EQ(parser.RetryMs(), 3000);
}

// The stream a real bridge sends: its greeting comment, then each recorded message as one
// data line with its id, cut at every byte.
TEST(SseParserTest, RecordedBridgeMessagesAtEverySplit) {
  std::string stream = ": hi\n\n";
  std::vector<SseEvent> expected;
  int n = 0;
  // The directory order is unspecified, which does no harm: the stream and the expected events
  // grow in the same pass.
  for (const auto& entry : std::filesystem::directory_iterator(TARVEL_TESTDATA_DIR "/v2")) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // Parsing and dumping takes out the file's line breaks, each of which would otherwise end the
    // data line early.
    const std::string data = nlohmann::json::parse(in).dump();  // one line, as sent
    const std::string id = "1642010892:" + std::to_string(n++);
    stream += "id: " + id + "\r\ndata: " + data + "\r\n\r\n";
    expected.push_back(ev(data, id));
  }
  // With few or no recordings the loop below would pass while proving little.
  ASSERT_GE(expected.size(), 5u);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SseParser parser;
    auto events = parser.Feed(std::string_view(stream).substr(0, cut)).events;
    auto rest = parser.Feed(std::string_view(stream).substr(cut)).events;
    events.insert(events.end(), rest.begin(), rest.end());
    // Stops at the first bad cut, since a fault would probably repeat at many others.
    ASSERT_EQ(events, expected) << "cut at " << cut;
  }
}

// A line of megabytes, sent in pieces as a socket delivers it: the event is dropped and
// counted once, memory stays within the limit, and the next event comes through.
TEST(SseParserTest, GiantLineIsDroppedWithinTheLimit) {
  const SseLimits limits{.maxLine = 1024, .maxEvent = 4096};
  // A comment or an id line that grows too long counts as an oversized event too, just like data.
  for (const char* prefix : {"data: ", ": ", "id: "}) {
    SCOPED_TRACE(prefix);
    SseParser parser(limits);
    int oversized = 0;
    oversized += parser.Feed(prefix).oversized;
    const std::string piece(4096, 'x');
    for (int i = 0; i < 3 * 256; ++i) {  // 3 MB
      oversized += parser.Feed(piece).oversized;
      // Checked after each piece: at most 1024 + 4096 = 5120 bytes may be held, however much has
      // been fed.
      ASSERT_LE(parser.Buffered(), limits.maxLine + limits.maxEvent);
    }
    // The rest of the giant event goes with it; the blank line ends it.
    const SseBatch batch = parser.Feed("\ndata: same event\n\ndata: next\n\ndata: after\n\n");
    // The test leaves open which Feed reports the drop, so the counts of all calls are added up.
    EXPECT_EQ(oversized + batch.oversized, 1);
    EXPECT_EQ(batch.events, (std::vector<SseEvent>{ev("next"), ev("after")}));
  }
}

TEST(SseParserTest, EventOverManyLinesIsDroppedAtItsLimit) {
  SseParser parser(SseLimits{.maxLine = 100, .maxEvent = 250});
  std::string stream;
  // Each line has 56 characters and passes the line limit of 100; only their sum, 50 times 50
  // bytes of data, goes over the event limit of 250.
  for (int i = 0; i < 50; ++i) stream += "data: " + std::string(50, 'y') + "\n";
  stream += "\ndata: small\n\n";
  const SseBatch batch = parser.Feed(stream);
  EXPECT_EQ(batch.oversized, 1);
  EXPECT_EQ(batch.events, std::vector<SseEvent>{ev("small")});
}

TEST(SseParserTest, ResetDropsTheUnfinishedEventButKeepsTheId) {
  SseParser parser;
  (void)parser.Feed("id: 7:1\ndata: a\n\ndata: half");
  // Without this the next chunk would carry on the open line and give "halfdata: b".
  parser.Reset();
  EXPECT_EQ(parser.Buffered(), 0u);
  EXPECT_EQ(parser.Feed("data: b\n\n").events, std::vector<SseEvent>{ev("b", "7:1")});
}

}  // namespace
}  // namespace hue
