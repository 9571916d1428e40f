/*
 * Pins down how NewMessageFromBytes turns a payload into a message and a status. The two are
 * independent: a message can be usable although the status is an error, and a good status does not
 * prove that every member was read. The value type named by val_t selects the conversion of val,
 * while the source text of val is kept beside the converted value. A payload that is no object, or
 * whose object never closes, gives an empty message, whereas a syntax error inside a closed object
 * loses only what follows it.
 */
#include <string>

#include <gtest/gtest.h>

#include "tesk/codec/message.h"

namespace tesk {
namespace {

struct ValueCase {
  const char* name;
  std::string payload;
  Value value;
  bool statusOk;
  // Defaults to empty because only the object value type fills this field; the other rows thereby
  // check that it stays empty.
  std::string valueObj = "";
};

class ReadValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ReadValueTest, ConvertsValPerValueType) {
  const ValueCase& c = GetParam();
  auto [m, status] = NewMessageFromBytes(c.payload);
  EXPECT_EQ(m.Value, c.value);
  EXPECT_EQ(status.has_value(), c.statusOk) << (status ? "" : status.error().text);
  EXPECT_EQ(m.ValueObj, c.valueObj);
}

// The val argument is pasted in as raw JSON, so a string has to bring its own quotes: int and 42
// end in "val_t":"int","val":42}.
std::string withVal(const char* valueType, const char* val) {
  return std::string(R"({"type":"cmd.x","serv":"s","val_t":")") + valueType + R"(","val":)" + val +
         "}";
}

// In an int, float or bool map each member overwrites the status, so order matters:
// {"a":1,"b":"x"} fails and {"b":"x","a":1} succeeds, with b stored as 0 both times. A bad array
// element becomes zero in its place and leaves the status alone, but an array broken midway loses
// all its elements. A container of the wrong shape comes out empty, without an error. Objects stay
// as raw text in ValueObj; a string there loses its outer quotes but keeps its escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValueTest,
    ::testing::Values(
        ValueCase{"Int", withVal("int", "42"), Value{int64_t{42}}, true},
        ValueCase{"NegativeInt", withVal("int", "-7"), Value{int64_t{-7}}, true},
        ValueCase{"IntWithFraction", withVal("int", "21.5"), Value{int64_t{0}}, false},
        ValueCase{"IntFromString", withVal("int", R"("abc")"), Value{int64_t{0}}, false},
        ValueCase{"IntMissing", R"({"type":"t","serv":"s","val_t":"int"})", Value{int64_t{0}},
                  false},
        ValueCase{"IntBeyondRange", withVal("int", "9223372036854775808"), Value{int64_t{0}},
                  false},
        ValueCase{"Float", withVal("float", "21.5"), Value{21.5}, true},
        ValueCase{"WholeFloatStaysFloat", withVal("float", "22"), Value{22.0}, true},
        ValueCase{"FloatFromString", withVal("float", R"("1.5")"), Value{0.0}, false},
        ValueCase{"BoolTrue", withVal("bool", "true"), Value{true}, true},
        ValueCase{"BoolFromString", withVal("bool", R"("true")"), Value{false}, false},
        ValueCase{"BoolFromNumber", withVal("bool", "1"), Value{false}, false},
        ValueCase{"String", withVal("string", R"("a\u003cb\n")"), Value{std::string("a<b\n")},
                  true},
        ValueCase{"StringFromNumber", withVal("string", "5"), Value{std::string()}, false},
        ValueCase{"StringMalformedEscape", withVal("string", R"("a\qb")"), Value{std::string()},
                  false},
        ValueCase{"Null", withVal("null", "7"), Value{}, true},
        ValueCase{"UnknownType", withVal("whatever", "7"), Value{}, true},
        ValueCase{"ObjectKeepsRawText", withVal("object", R"({ "a" : [1, 2] })"), Value{}, true,
                  R"({ "a" : [1, 2] })"},
        ValueCase{"ObjectFromArray", withVal("object", "[1,2]"), Value{}, true, "[1,2]"},
        ValueCase{"ObjectFromStringDropsQuotes", withVal("object", R"("a\"b")"), Value{}, true,
                  R"(a\"b)"},
        ValueCase{"ObjectMissing", R"({"val_t":"object"})", Value{}, false, ""},
        ValueCase{"StrMapKeepsRawTextOfOthers",
                  withVal("str_map", R"({"a":"x","n":5,"o":{"k":[1]},"t":true,"bad":"\q"})"),
                  Value{StrMap{
                      {"a", "x"}, {"n", "5"}, {"o", R"({"k":[1]})"}, {"t", "true"}, {"bad", ""}}},
                  true},
        ValueCase{"StrMapLaterDuplicateWins", withVal("str_map", R"({"a":"1","a":"2"})"),
                  Value{StrMap{{"a", "2"}}}, true},
        ValueCase{"IntMapLastMemberFails", withVal("int_map", R"({"a":1,"b":"x"})"),
                  Value{IntMap{{"a", 1}, {"b", 0}}}, false},
        ValueCase{"IntMapLastMemberConverts", withVal("int_map", R"({"b":"x","a":1})"),
                  Value{IntMap{{"a", 1}, {"b", 0}}}, true},
        ValueCase{"IntMapEmptyKeepsValTypeStatus", withVal("int_map", "{}"), Value{IntMap{}}, true},
        ValueCase{"IntMapFromArray", withVal("int_map", "[1]"), Value{IntMap{}}, true},
        ValueCase{"FloatMap", withVal("float_map", R"({"x":1.5,"y":2})"),
                  Value{FloatMap{{"x", 1.5}, {"y", 2.0}}}, true},
        ValueCase{"BoolMap", withVal("bool_map", R"({"x":true,"y":"true"})"),
                  Value{BoolMap{{"x", true}, {"y", false}}}, false},
        ValueCase{"IntArray", withVal("int_array", R"([1,"x",3])"), Value{IntArray{1, 0, 3}}, true},
        ValueCase{"BoolArray", withVal("bool_array", "[true,1,false]"),
                  Value{BoolArray{true, false, false}}, true},
        ValueCase{"FloatArray", withVal("float_array", R"([1.5,"a",2])"),
                  Value{FloatArray{1.5, 0.0, 2.0}}, true},
        ValueCase{"StrArray", withVal("str_array", R"(["a",5,{"b":1},"\u00e9"])"),
                  Value{StrArray{"a", "5", R"({"b":1})", "\xC3\xA9"}}, true},
        ValueCase{"ArrayFromObject", withVal("int_array", R"({"a":1})"), Value{IntArray{}}, true},
        ValueCase{"ArrayBrokenMidway", withVal("int_array", "[1,2,"), Value{IntArray{}}, true},
        ValueCase{"MapMissing", R"({"type":"t","serv":"s","val_t":"str_map"})", Value{StrMap{}},
                  true}),
    [](const auto& info) { return info.param.name; });

TEST(MessageReaderTest, ReadsEveryStringMember) {
  // The adjacent raw literals join into one document, with every member in a single object.
  auto [m, status] = NewMessageFromBytes(
      R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":50,)"
      R"("tags":["a"],"props":{"duration":"5"},"ver":"1","corid":"c-1",)"
      R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"ui","ctime":"2024-05-01T14:03:09Z",)"
      R"("uid":"u-1"})");
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(m.Type, "cmd.lvl.set");
  EXPECT_EQ(m.Service, "out_lvl_switch");
  EXPECT_EQ(m.ValueType, "int");
  EXPECT_EQ(m.GetIntValue().value(), 50);
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_EQ(m.Source, "ui");
  EXPECT_EQ(m.CreationTime, "2024-05-01T14:03:09Z");
  EXPECT_EQ(m.UID, "u-1");
  EXPECT_EQ(m.Properties, (Props{{"duration", "5"}}));
  // Neither "ver" nor "tags" is read.
  EXPECT_EQ(m.Version, "");
  EXPECT_FALSE(m.Tags.has_value());
}

// ValueText lets a caller tell a real false from a failed conversion: "yes" read as bool stores
// false, but its text, quotes included, is still there. The text is empty when val is missing.
TEST(MessageReaderTest, KeepsTheValueAsItArrived) {
  struct Case {
    std::string payload;
    const char* text;
  };
  const Case cases[] = {
      {withVal("bool", R"("yes")"), R"("yes")"},
      {withVal("bool", "false"), "false"},
      {withVal("int", "50.5"), "50.5"},
      {withVal("object", R"({ "a" : 1 })"), R"({ "a" : 1 })"},
      {R"({"type":"t","serv":"s","val_t":"int"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewMessageFromBytes(c.payload).first.ValueText, c.text) << c.payload;
  }
}

// The last payload has complete type, serv and val_t members but no closing brace, and it is
// treated just like plain text. Properties is set to an empty map in this case, while Tags stays
// unset.
TEST(MessageReaderTest, PayloadsThatAreNoObjectGiveAnEmptyMessage) {
  for (const char* payload : {"", "hello", "[1,2]", "\"type\"", "{", "null",
                              R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":25)"}) {
    auto [m, status] = NewMessageFromBytes(payload);
    EXPECT_FALSE(status.has_value()) << payload;
    EXPECT_EQ(m.Type, "") << payload;
    EXPECT_EQ(m.Service, "");
    EXPECT_EQ(m.ValueType, "");
    EXPECT_EQ(m.UID, "");
    EXPECT_EQ(m.Value, Value{});
    EXPECT_FALSE(m.Tags.has_value());
    // Has to stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(m.Properties.has_value());
    EXPECT_TRUE(m.Properties->empty());
  }
}

// The type members inside props and val come first in the text but sit one level down, so they are
// passed over. A uid that is not a string reads as empty and does not keep corid from being read.
TEST(MessageReaderTest, OnlyFirstTopLevelMemberCounts) {
  auto [m, status] = NewMessageFromBytes(
      R"({"props":{"type":"p"},"val":{"type":"v"},"type":"first","type":"second",)"
      R"("uid":5,"corid":"c"})");
  EXPECT_EQ(m.Type, "first");
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.CorrelationID, "c");
}

TEST(MessageReaderTest, CutOffPayloadIsNotActedOn) {
  // "val":255 cut after its second digit must not read as level 25.
  auto [m, status] = NewMessageFromBytes(
      R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":25)");
  EXPECT_FALSE(status.has_value());
  // The type was complete before the cut, yet it is withheld too, so code that picks a handler by
  // type finds nothing to match.
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Value, Value{});
  // The same members in a closed document are read.
  auto [whole, wholeStatus] = NewMessageFromBytes(
      R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":255})");
  EXPECT_EQ(whole.Type, "cmd.lvl.set");
  EXPECT_EQ(whole.Value, Value{int64_t{255}});
}

// The braces balance here, so this is not a cut payload and the members ahead of the error
// survive. Reading serv stops at oops, and val_t, val and uid behind it are out of reach; without
// a val_t there is no conversion to pick, and the value stays empty.
TEST(MessageReaderTest, StopsReadingAtTheFirstSyntaxError) {
  auto [m, status] =
      NewMessageFromBytes(R"({"type":"cmd.a","serv":oops,"val_t":"int","val":1,"uid":"u"})");
  EXPECT_EQ(m.Type, "cmd.a");
  EXPECT_EQ(m.Service, "");
  EXPECT_EQ(m.ValueType, "");
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.Value, Value{});
}

TEST(MessageReaderTest, PropsTakeTextOfAnyValue) {
  auto [m, status] = NewMessageFromBytes(
      R"({"props":{"n":5,"s":"a\"b","o":{"x":1},"nil":null,"bad":"\q","e\u0073c":"y"}})");
  EXPECT_EQ(m.Properties, (Props{{"n", "5"},
                                 {"s", "a\"b"},
                                 {"o", R"({"x":1})"},
                                 {"nil", "null"},
                                 {"bad", ""},
                                 {"esc", "y"}}));
}

// The status is that of the last read in the order type, serv, val_t, val, props members.
TEST(MessageReaderTest, StatusFollowsTheLastRead) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
  };
  // Later reads hide earlier failures. An int val of "x" fails, but one props member read
  // afterwards turns the status good again; with empty props, or props that are no object, no
  // member is read and the failure stands. Array elements do not report, so ["x"] as int_array
  // keeps the success of val_t. The uid is outside this chain, and its absence changes nothing.
  const Case cases[] = {
      {"AllPresent", R"({"type":"t","serv":"s","val_t":"string","val":"x"})", true},
      {"MissingTypeIsOverwritten", R"({"serv":"s","val_t":"null"})", true},
      {"MissingValT", R"({"type":"t","serv":"s"})", false},
      {"ValTNotString", R"({"type":"t","serv":"s","val_t":5})", false},
      {"BadValThenProps", R"({"val_t":"int","val":"x","props":{"a":"b"}})", true},
      {"BadValEmptyProps", R"({"val_t":"int","val":"x","props":{}})", false},
      {"BadValPropsNotObject", R"({"val_t":"int","val":"x","props":"a"})", false},
      {"MissingUidDoesNotCount", R"({"type":"t","serv":"s","val_t":"null"})", true},
      {"StrMapMembersSucceed", R"({"val_t":"str_map","val":{"a":[]}})", true},
      {"ArraysDoNotTouchStatus", R"({"val_t":"int_array","val":["x"]})", true},
      {"TypeNotStringThenProps", R"({"type":1,"props":{"a":1}})", true},
  };
  for (const auto& c : cases) {
    auto [m, status] = NewMessageFromBytes(c.payload);
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace tesk
