/*
 * Exercises a JSON scanner that works on source text without building a tree. FindMember,
 * ForEachMember and ForEachElement hand out raw values, each a kind plus the exact source text,
 * and ParseInt, ParseFloat, ParseBool and Unescape turn such text into C++ values. Because
 * scanning is lazy, results found before a syntax error still count, and much of the tables pins
 * down where that line runs. EndsInsideObject answers a separate question, whether a document was
 * cut off before its object closed.
 */
#include "tesk/codec/json_scan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesk::json_scan {
namespace {

// When found is false, kind and text are fillers and are not compared. The JSON is a std::string
// because the deep nesting rows are built at run time.
struct FindCase {
  const char* name;
  std::string json;
  const char* key;
  bool found;
  Kind kind;
  const char* text;  // exact source span when found
};

class FindMemberTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindMemberTest, FindsTheFirstTopLevelMember) {
  const FindCase& c = GetParam();
  auto v = FindMember(c.json, c.key);
  // Stops before the dereferences below if the outcome is wrong, and prints whichever side the
  // result holds: the text found or the error.
  ASSERT_EQ(v.has_value(), c.found) << (v ? std::string(v->text) : v.error().text);
  if (c.found) {
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindMemberTest,
    ::testing::Values(
        FindCase{"Number", R"({"a":1})", "a", true, Kind::kNumber, "1"},
        FindCase{"FirstDuplicateWins", R"({"a":1,"a":2})", "a", true, Kind::kNumber, "1"},
        FindCase{"NestedKeyIsNotTopLevel", R"({"x":{"a":1},"a":2})", "a", true, Kind::kNumber, "2"},
        FindCase{"KeyInsideStringIsNotAMember", R"({"x":"\"a\":1","a":3})", "a", true,
                 Kind::kNumber, "3"},
        FindCase{"BracketsInsideStrings", R"({"x":["}]",{"y":"]"}],"a":true})", "a", true,
                 Kind::kBool, "true"},
        FindCase{"EscapedName", R"({"\u0061":5})", "a", true, Kind::kNumber, "5"},
        FindCase{"SpacesEverywhere", " {\n \"a\" :\t[ 1 , { } ] \r} ", "a", true, Kind::kArray,
                 "[ 1 , { } ]"},
        FindCase{"StringKeepsQuotesAndEscapes", R"({"a":"x\"y"})", "a", true, Kind::kString,
                 R"("x\"y")"},
        FindCase{"Null", R"({"a":null})", "a", true, Kind::kNull, "null"},
        FindCase{"NestedObject", R"({"a":{"b":[1,{"c":null}]}})", "a", true, Kind::kObject,
                 R"({"b":[1,{"c":null}]})"},
        FindCase{"SyntaxErrorAfterIsIgnored", R"({"a":1,"x":})", "a", true, Kind::kNumber, "1"},
        FindCase{"SyntaxErrorBeforeStops", R"({"x":tru,"a":1})", "a", false, Kind::kNull, ""},
        FindCase{"MissingColonStops", R"({"x" 1,"a":1})", "a", false, Kind::kNull, ""},
        FindCase{"TrailingCommaInsideStops", R"({"x":[1,],"a":1})", "a", false, Kind::kNull, ""},
        FindCase{"UnterminatedValue", R"({"a":"abc)", "a", false, Kind::kNull, ""},
        FindCase{"UnclosedArrayValue", R"({"a":[1,2)", "a", false, Kind::kNull, ""},
        FindCase{"Missing", R"({"b":1})", "a", false, Kind::kNull, ""},
        FindCase{"EmptyObject", "{}", "a", false, Kind::kNull, ""},
        FindCase{"Array", "[1,2]", "a", false, Kind::kNull, ""},
        FindCase{"NotJson", "hello", "a", false, Kind::kNull, ""},
        FindCase{"Empty", "", "a", false, Kind::kNull, ""},
        FindCase{"CutAfterName", R"({"a")", "a", false, Kind::kNull, ""},
        FindCase{"DeepNestingBefore",
                 R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"a":7})",
                 "a", true, Kind::kNumber, "7"},
        FindCase{"UnbalancedDeepNesting", R"({"x":)" + std::string(100000, '{'), "a", false,
                 Kind::kNull, ""}),
    [](const auto& info) { return info.param.name; });

// Braces outside strings decide the answer, not well-formed JSON. In {"a":{"b":[1} a single
// closing brace meets two open ones, so the outer object is still open. Surplus or unclosed square
// brackets do not matter once the braces balance, and text after the closed object is ignored.
// Input that does not begin with an object is reported as not cut.
TEST(JsonScanTest, EndsInsideObjectFindsOnlyObjectsThatNeverClose) {
  struct Case {
    const char* json;
    bool cut;
  };
  const Case cases[] = {
      {R"({"type":"cmd.lvl.set","val":25)", true},
      {R"({"type":"cmd.lvl.set","val":{"a":1})", true},
      {R"({"s":"}")", true},  // a brace inside a string does not close
      {R"({"s":"a\"}")", true},
      {"  {", true},
      {R"({"val":255})", false},
      {R"({"a":1 x})", false},  // malformed, but closed
      {R"({"a":[1,2,})", false},
      {R"({"a":[1,2,]]]})", false},
      {R"({"a":{"b":[1})", true},
      {R"({"a":[1,2]} trailing)", false},
      {"[1,2", false},  // not an object
      {"", false},
      {"hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsInsideObject(c.json), c.cut) << c.json;
}

struct IntCase {
  const char* text;
  Kind kind;
  bool ok;
  int64_t value;
};

// Accepts an optional minus and digits, leading zeros included, so 007 reads as 7 although JSON
// forbids that form. Whole numbers written as 21.0 or 1e2 are refused rather than converted. One
// past either end of the range must fail instead of wrapping: 9223372036854775807 passes and
// 9223372036854775808 does not.
TEST(JsonScanTest, ParseIntTakesOnlyIntegerLiterals) {
  const IntCase cases[] = {
      {"21", Kind::kNumber, true, 21},
      {"-7", Kind::kNumber, true, -7},
      {"-0", Kind::kNumber, true, 0},
      {"007", Kind::kNumber, true, 7},
      {"9223372036854775807", Kind::kNumber, true, INT64_MAX},
      {"-9223372036854775808", Kind::kNumber, true, INT64_MIN},
      {"9223372036854775808", Kind::kNumber, false, 0},
      {"21.5", Kind::kNumber, false, 0},
      {"21.0", Kind::kNumber, false, 0},
      {"1e2", Kind::kNumber, false, 0},
      {"-", Kind::kNumber, false, 0},
      {"1-2", Kind::kNumber, false, 0},
      {"\"5\"", Kind::kString, false, 0},
      {"true", Kind::kBool, false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseInt(RawValue{c.kind, c.text});
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The value is read only on success; a wrong outcome has already been reported above without
    // ending the loop.
    if (v) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

struct FloatCase {
  const char* text;
  Kind kind;
  bool ok;
  double value;
};

// The two ends of the range differ: a number too small for a double becomes 0.0 and succeeds, as
// 1e-400 does, whereas 1e400 is an error and not infinity. The long literal shows that the same
// holds for a tiny number written without an exponent.
TEST(JsonScanTest, ParseFloatTakesAnyJsonNumber) {
  const FloatCase cases[] = {
      {"21.5", Kind::kNumber, true, 21.5},
      {"22", Kind::kNumber, true, 22.0},
      {"-1e-7", Kind::kNumber, true, -1e-7},
      {"1E+2", Kind::kNumber, true, 100.0},
      {"0.1", Kind::kNumber, true, 0.1},
      {"1e-400", Kind::kNumber, true, 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       Kind::kNumber, true, 0.0},
      {"1e400", Kind::kNumber, false, 0},
      {"1.2.3", Kind::kNumber, false, 0},
      {"1.", Kind::kNumber, false, 0},
      {"1e", Kind::kNumber, false, 0},
      {"--1", Kind::kNumber, false, 0},
      {"\"2.5\"", Kind::kString, false, 0},
      {"null", Kind::kNull, false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseFloat(RawValue{c.kind, c.text});
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // This comparison is exact, so 0.1 has to round to the same double the compiler picks for
      // the literal.
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

// There is no conversion from other kinds: a quoted true, the number 1 and null all give an error
// instead of a truth value.
TEST(JsonScanTest, ParseBoolTakesOnlyTheLiterals) {
  EXPECT_EQ(ParseBool(RawValue{Kind::kBool, "true"}).value(), true);
  EXPECT_EQ(ParseBool(RawValue{Kind::kBool, "false"}).value(), false);
  EXPECT_FALSE(ParseBool(RawValue{Kind::kString, "\"true\""}).has_value());
  EXPECT_FALSE(ParseBool(RawValue{Kind::kNumber, "1"}).has_value());
  EXPECT_FALSE(ParseBool(RawValue{Kind::kNull, "null"}).has_value());
}

// The inner text is a string body without its surrounding quotes; text is unused when ok is false.
struct UnescapeCase {
  const char* name;
  const char* inner;
  bool ok;
  const char* text;
};

// A surrogate pair joins into one code point: d83d and de00 give U+1F600, four bytes in UTF-8.
// Half a pair becomes U+FFFD, bytes EF BF BD, and an ordinary escape following it is still
// decoded, hence the A. Raw bytes pass through unchecked, even FF, which is not valid UTF-8. The
// expected text for that A is split into two literals because a hex escape would otherwise swallow
// the letter as another digit.
TEST(JsonScanTest, UnescapeDecodesEveryJsonEscape) {
  const UnescapeCase cases[] = {
      {"Plain", "abc", true, "abc"},
      {"ShortEscapes", R"(\"\\\/\b\f\n\r\t)", true, "\"\\/\b\f\n\r\t"},
      {"TwoByteCodePoint", R"(caf\u00e9)", true, "caf\xC3\xA9"},
      {"UpperCaseHex", R"(\u00E9)", true, "\xC3\xA9"},
      {"ThreeByteCodePoint", R"(\u2028)", true, "\xE2\x80\xA8"},
      {"SurrogatePair", R"(\ud83d\ude00)", true, "\xF0\x9F\x98\x80"},
      {"LoneHighSurrogate", R"(\ud800x)", true, "\xEF\xBF\xBDx"},
      {"LoneLowSurrogate", R"(\udc00)", true, "\xEF\xBF\xBD"},
      {"HighThenNonSurrogate", R"(\ud800\u0041)", true,
       "\xEF\xBF\xBD"
       "A"},
      {"RawUtf8Kept", "\xC3\xA9\xFF", true, "\xC3\xA9\xFF"},
      {"UnknownEscape", R"(a\xb)", false, ""},
      {"TrailingBackslash", "a\\", false, ""},
      {"ShortHex", R"(\u12)", false, ""},
      {"BadHex", R"(\u12g4)", false, ""},
  };
  for (const auto& c : cases) {
    auto v = Unescape(c.inner);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (v) {
      EXPECT_EQ(*v, c.text) << c.name;
    }
  }
}

TEST(JsonScanTest, ForEachMemberVisitsInOrderWithUnescapedNames) {
  std::vector<std::pair<std::string, std::string>> seen;
  Status s = ForEachMember(R"({ "b" : 1, "a\u0041":"x" ,"c":[1,2]})",
                           [&](std::string_view name, const RawValue& v) {
                             // Both views are copied into strings so that the list does not depend
                             // on how long the text behind them lives.
                             seen.emplace_back(std::string(name), std::string(v.text));
                           });
  EXPECT_TRUE(s.has_value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b", "1"}, {"aA", "\"x\""}, {"c", "[1,2]"}};
  EXPECT_EQ(seen, want);
}

TEST(JsonScanTest, ForEachMemberStopsAtTheFirstSyntaxError) {
  std::vector<std::string> names;
  auto record = [&](std::string_view name, const RawValue&) { names.emplace_back(name); };
  // The missing comma is noticed only after b has been delivered. A callback may therefore have
  // run for several members before the failure is returned, and nothing takes those calls back.
  EXPECT_FALSE(ForEachMember(R"({"a":1,"b":2 "c":3})", record).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  names.clear();
  // A malformed escape in a name fails before the callback, so b is not reported here even though
  // its value is well formed.
  EXPECT_FALSE(ForEachMember(R"({"a":1,"b\q":2,"c":3})", record).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));

  names.clear();
  // The list stays empty for two different reasons: an array is an error, an empty object is a
  // success with no members.
  EXPECT_FALSE(ForEachMember("[1,2]", record).has_value());
  EXPECT_TRUE(ForEachMember("{}", record).has_value());
  EXPECT_TRUE(names.empty());
}

TEST(JsonScanTest, ForEachElementVisitsEveryElement) {
  std::vector<std::string> seen;
  auto record = [&](const RawValue& v) { seen.emplace_back(v.text); };
  EXPECT_TRUE(ForEachElement(R"([1, "x" ,{"a":[2]},null])", record).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"x\"", R"({"a":[2]})", "null"}));

  seen.clear();
  EXPECT_TRUE(ForEachElement("[ ]", record).has_value());
  // The list is not cleared between these two calls. The empty array adds nothing, so 1 and 2 come
  // from the cut array, delivered before its end was found missing.
  EXPECT_FALSE(ForEachElement("[1,2,", record).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  seen.clear();
  EXPECT_FALSE(ForEachElement(R"({"a":1})", record).has_value());
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tesk::json_scan
