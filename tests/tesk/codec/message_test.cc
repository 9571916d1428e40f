/*
 * Covers building messages and reading typed values back out of them. NewMessage and its typed
 * variants stamp a version, a creation time and a random id, and can link an answer to the request
 * it belongs to. The getters hand out a stored value only in its exact form, while GetObjectValue
 * decodes the raw object text kept by NewMessageFromBytes into a record the caller supplies.
 * Creation times are formatted from a given instant and zone offset, so those tests depend on
 * neither the clock nor the machine's zone.
 */
#include "tesk/codec/message.h"

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tesk/codec/thing.h"

namespace tesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

struct TimeCase {
  const char* name;
  int64_t utcMillis;  // since the epoch
  // Positive values lie east of UTC, and the offset is added to the instant to get the local time.
  int64_t offsetSeconds;
  const char* text;
};

class CreationTimeTest : public ::testing::TestWithParam<TimeCase> {};

// Trailing zeros of the milliseconds are dropped, so 120 ms prints as .12 and a whole second has
// no fraction at all. An offset of zero prints as Z. For an offset of -12600 seconds, three and a
// half hours, 14:03:09.999 UTC becomes 10:33:09.999-03:30. An instant 500 ms before the epoch must
// round down to the previous second and add .5; rounding toward zero would land on the wrong day.
TEST_P(CreationTimeTest, WritesLocalTimeWithTrimmedFractionAndZone) {
  const TimeCase& c = GetParam();
  const system_clock::time_point when{milliseconds(c.utcMillis)};
  EXPECT_EQ(FormatCreationTime(when, seconds(c.offsetSeconds)), c.text);
}

// 1714572189000 is 2024-05-01T14:03:09Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreationTimeTest,
    ::testing::Values(
        TimeCase{"TwoHoursEast", 1714572189120 - 7200000, 7200, "2024-05-01T14:03:09.12+02:00"},
        TimeCase{"WholeSecondUtc", 1714572189000, 0, "2024-05-01T14:03:09Z"},
        TimeCase{"OneMillisecond", 1714572189001, 0, "2024-05-01T14:03:09.001Z"},
        TimeCase{"TenthOfASecond", 1714572189100, 0, "2024-05-01T14:03:09.1Z"},
        TimeCase{"HalfHourWest", 1714572189999, -12600, "2024-05-01T10:33:09.999-03:30"},
        TimeCase{"OffsetChangesTheDate", 1714572189000, 36000, "2024-05-02T00:03:09+10:00"},
        TimeCase{"BeforeTheEpoch", -500, 0, "1969-12-31T23:59:59.5Z"}),
    [](const auto& info) { return info.param.name; });

// Extra digits are cut and not rounded: 123.9 ms prints as .123, so the text is not later than the
// instant itself.
TEST(CreationTimeTest, DropsSubMillisecondDigits) {
  const system_clock::time_point when =
      system_clock::time_point{milliseconds(1714572189123)} + std::chrono::microseconds(900);
  EXPECT_EQ(FormatCreationTime(when, seconds(0)), "2024-05-01T14:03:09.123Z");
}

TEST(NewMessageTest, StampsVersionTimeAndRandomUid) {
  // The fixed 4 is the UUID version, and the digit from 8, 9, a or b carries the variant bits; the
  // other digits are free.
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A fraction has at most three digits and may not end in zero, matching the trimming checked
  // above.
  const std::regex ctime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,2}[1-9])?(Z|[+-]\d{2}:\d{2}))");

  TeskMessage a = NewMessage("evt.lvl.report", "out_lvl_switch", "int", Value{int64_t{5}});
  TeskMessage b = NewMessage("evt.lvl.report", "out_lvl_switch", "int", Value{int64_t{5}});
  EXPECT_EQ(a.Version, "1");
  EXPECT_TRUE(std::regex_match(a.UID, uuidV4)) << a.UID;
  EXPECT_TRUE(std::regex_match(a.CreationTime, ctime)) << a.CreationTime;
  // Both messages have the same arguments, so only the random part can make the ids differ.
  EXPECT_NE(a.UID, b.UID);
  // Tags and properties are unset here, not empty, unlike the properties of a message that was
  // read from bytes.
  EXPECT_FALSE(a.Tags.has_value());
  EXPECT_FALSE(a.Properties.has_value());
  EXPECT_EQ(a.CorrelationID, "");
  EXPECT_EQ(a.ResponseToTopic, "");
  EXPECT_EQ(a.Source, "");
  EXPECT_EQ(a.ValueObj, "");
}

TEST(NewMessageTest, UidsStayVersion4AndDistinctAcrossManyMessages) {
  // Far more than one batch of random bytes.
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // At 16 bytes per id, 200 ids need 3200 bytes. If a refill repeated earlier bytes, the set would
  // end up smaller than the loop count.
  for (int i = 0; i < 200; ++i) {
    const std::string uid = NewBoolMessage("evt.binary.report", "out_bin_switch", true).UID;
    EXPECT_TRUE(std::regex_match(uid, uuidV4)) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewMessageTest, AnswerCarriesTheRequestUidAsCorrelationId) {
  TeskMessage request = NewBoolMessage("cmd.binary.set", "out_bin_switch", true);
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:ui/ad:1";
  TeskMessage answer = NewStringMessage("evt.app.config_report", "hue", "ok", Props{{"a", "b"}},
                                        Tags{"t"}, &request);
  EXPECT_EQ(answer.CorrelationID, request.UID);
  // The reply topic of the request is not carried into the answer; only its id is, as the
  // correlation id.
  EXPECT_EQ(answer.ResponseToTopic, "");
  EXPECT_EQ(answer.Properties, (Props{{"a", "b"}}));
  EXPECT_EQ(answer.Tags, (Tags{"t"}));
}

// The value type text and the stored form have to agree, as the getters look at the stored form. A
// whole number such as 22.0 stays a double and is labelled float.
TEST(NewMessageTest, TypedConstructorsNameTheirValueType) {
  struct Case {
    TeskMessage message;
    const char* valueType;
    Value value;
  };
  const Case cases[] = {
      {NewStringMessage("t", "s", "x"), "string", Value{std::string("x")}},
      {NewIntMessage("t", "s", -3), "int", Value{int64_t{-3}}},
      {NewFloatMessage("t", "s", 22.0), "float", Value{22.0}},
      {NewBoolMessage("t", "s", true), "bool", Value{true}},
      {NewStrMapMessage("t", "s", StrMap{{"k", "v"}}), "str_map", Value{StrMap{{"k", "v"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.ValueType, c.valueType);
    EXPECT_EQ(c.message.Value, c.value) << c.valueType;
    EXPECT_EQ(c.message.Type, "t");
    EXPECT_EQ(c.message.Service, "s");
  }
}

// Which getter accepts which stored form: exactly one, never by conversion.
TEST(GetterTest, OnlyTheExactFormIsReturned) {
  struct Case {
    const char* name;
    Value value;
    bool isString, isInt, isBool, isIntMap, isStrMap;
  };
  // The string "5" is not an int and 22.0 is not one either. Float, float map and int array rows
  // are refused by all five getters tried here.
  const Case cases[] = {
      {"Empty", Value{}, false, false, false, false, false},
      {"String", Value{std::string("5")}, true, false, false, false, false},
      {"Int", Value{int64_t{5}}, false, true, false, false, false},
      {"WholeFloat", Value{22.0}, false, false, false, false, false},
      {"Bool", Value{true}, false, false, true, false, false},
      {"IntMap", Value{IntMap{{"a", 1}}}, false, false, false, true, false},
      {"StrMap", Value{StrMap{{"a", "1"}}}, false, false, false, false, true},
      {"FloatMap", Value{FloatMap{{"a", 1.0}}}, false, false, false, false, false},
      {"IntArray", Value{IntArray{1}}, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    TeskMessage m;
    m.Value = c.value;
    auto s = m.GetStringValue();
    auto i = m.GetIntValue();
    auto b = m.GetBoolValue();
    auto im = m.GetIntMapValue();
    auto sm = m.GetStrMapValue();
    EXPECT_EQ(s.has_value(), c.isString) << c.name;
    EXPECT_EQ(i.has_value(), c.isInt) << c.name;
    EXPECT_EQ(b.has_value(), c.isBool) << c.name;
    EXPECT_EQ(im.has_value(), c.isIntMap) << c.name;
    EXPECT_EQ(sm.has_value(), c.isStrMap) << c.name;
    // Collects the error text of each getter that refused, with a null pointer for one that
    // succeeded, because a successful result has no error to ask for. The pointers stay valid
    // since the results live until the end of the loop body.
    for (const std::string* error : {s ? nullptr : &s.error().text, i ? nullptr : &i.error().text,
                                     b ? nullptr : &b.error().text, im ? nullptr : &im.error().text,
                                     sm ? nullptr : &sm.error().text}) {
      if (error) {
        EXPECT_EQ(*error, "Wrong value type") << c.name;
      }
    }
  }
  TeskMessage m;
  m.Value = IntMap{{"a", 1}, {"b", -2}};
  EXPECT_EQ(m.GetIntMapValue().value(), (IntMap{{"a", 1}, {"b", -2}}));
}

// The record starts with values in it to show that decoding merges: msg_t and ver replace theirs,
// Type and ValueType are absent from the JSON and keep in and int, and the unknown member extra is
// skipped.
TEST(GetObjectValueTest, DecodesKnownMembersAndKeepsTheRest) {
  auto [m, status] = NewMessageFromBytes(
      R"({"type":"cmd.x","val_t":"object","val":{"msg_t":"cmd.lvl.set","ver":"1","extra":[1]}})");
  tesktype::Interface intf{.Type = "in", .MsgType = "old", .ValueType = "int", .Version = "0"};
  ASSERT_TRUE(m.GetObjectValue(intf).has_value());
  EXPECT_EQ(intf.Type, "in");
  EXPECT_EQ(intf.MsgType, "cmd.lvl.set");
  EXPECT_EQ(intf.ValueType, "int");
  EXPECT_EQ(intf.Version, "1");
}

// Decoding works on the raw object text, which is why a value sent as string fails even when it
// contains {}. The value "abc" of type object is stored without its quotes, leaving abc, which is
// not JSON. Without val there is no text to decode.
TEST(GetObjectValueTest, FailsWhenTheRawValueDoesNotFitTheRecord) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"Array", R"({"val_t":"object","val":[1,2]})"},
      {"NoVal", R"({"val_t":"object"})"},
      {"NotObjectType", R"({"val_t":"string","val":"{}"})"},
      {"StringWithoutQuotesIsNotJson", R"({"val_t":"object","val":"abc"})"},
      {"WrongMemberType", R"({"val_t":"object","val":{"msg_t":5}})"},
  };
  for (const auto& c : cases) {
    auto [m, status] = NewMessageFromBytes(c.payload);
    tesktype::Interface intf;
    Status s = m.GetObjectValue(intf);
    EXPECT_FALSE(s.has_value()) << c.name;
    // Guards the access to the error, which exists only on failure, so that one wrong row is
    // reported and the loop goes on.
    if (!s) {
      EXPECT_FALSE(s.error().text.empty()) << c.name;
    }
  }
}

// A null succeeds where a missing val fails, so success alone does not tell the caller that the
// record was filled.
TEST(GetObjectValueTest, NullLeavesTheRecordAsItIs) {
  auto [m, status] = NewMessageFromBytes(R"({"val_t":"object","val":null})");
  tesktype::Interface intf;
  intf.Type = "out";
  EXPECT_TRUE(m.GetObjectValue(intf).has_value());
  EXPECT_EQ(intf.Type, "out");
}

}  // namespace
}  // namespace tesk
