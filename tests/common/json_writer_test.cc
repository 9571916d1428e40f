/*
 * Compares the JSON writer's output with exact expected text for numbers, strings and whole
 * values. The writer appends to a string given by the caller, so each case starts with an empty
 * one. Numbers and whole values can fail, which shows in the returned result; strings are always
 * written, with bad bytes replaced.
 */
#include "common/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

// Plain digits are used from 0.000001 up to just below 1e21, and an exponent outside that range.
// Only the digits needed to read the same double back are kept: 1e20 - 65536 is exactly
// 99999999999999934464 but is written as 99999999999999930000. The literal 9007199254740993.0 has
// no double of its own and is already 9007199254740992 before it is written.
TEST(JsonWriterTest, NumbersAreTheShortestTextThatReadsBack) {
  const NumberCase cases[] = {
      {22.0, "22"},
      {0.0, "0"},
      {-0.0, "-0"},
      {21.5, "21.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e20 - 65536, "99999999999999930000"},
      {123456789.125, "123456789.125"},
      {0.00012, "0.00012"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(WriteJsonNumber(c.value, out).has_value()) << c.text;
    EXPECT_EQ(out, c.text);
  }
}

// NaN and the infinities have no JSON form, so the writer reports failure instead of substituting
// a value.
TEST(JsonWriterTest, NumbersJsonCannotHoldFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(WriteJsonNumber(v, out).has_value()) << v;
  }
}

struct StringCase {
  const char* name;
  std::string text;
  const char* json;
};

TEST(JsonWriterTest, StringsAreEscapedForSafeEmbedding) {
  // Some literals are split because a hex escape takes in every hex digit that follows, so "\xFF"
  // joined to "b" would be read as one escape. The text with a NUL inside needs an explicit
  // length, or it would end at the NUL.
  const StringCase cases[] = {
      {"Plain", "hello", R"("hello")"},
      {"Empty", "", R"("")"},
      {"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
      {"ShortControlEscapes", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"OtherControlCharacters", std::string("\x01\b\f\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"NulByte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"HtmlCharacters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"SlashAndDelAsIs", "/\x7f", "\"/\x7f\""},
      {"LineSeparators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"OtherThreeByteAsIs", "\xE2\x80\xA6", "\"\xE2\x80\xA6\""},
      {"ValidUtf8AsIs", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"InvalidByte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"TruncatedSequence",
       "\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"TruncatedAtEnd", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"Overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"BeyondUnicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"LoneContinuation", "\x80", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteJsonString(c.text, out);
    EXPECT_EQ(out, c.json) << c.name;
  }
}

// The keys are added as z, a, m, so sorted output would show at once. The largest uint64_t must
// keep all its digits, which a detour through double would lose.
TEST(JsonWriterTest, WriteJsonKeepsMemberOrderAndNumberForms) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 22.0;
  v["a"] = -5;
  v["m"] = std::numeric_limits<uint64_t>::max();
  // The first element is not a pair, so the library builds an array from this list; the braces for
  // "nested" hold pairs that start with a string and become an object.
  v["list"] = {nullptr,
               true,
               false,
               "x<y",
               0.5,
               nlohmann::ordered_json::object(),
               nlohmann::ordered_json::array()};
  v["nested"] = {{"b", 1}, {"a", 1e-7}};
  std::string out;
  ASSERT_TRUE(WriteJson(v, out).has_value());
  EXPECT_EQ(out, R"({"z":22,"a":-5,"m":18446744073709551615,)"
                 R"("list":[null,true,false,"x\u003cy",0.5,{},[]],"nested":{"b":1,"a":1e-7}})");
}

// The NaN sits in an array two objects deep, so the failure has to be passed up through each
// level. The library's own dump would write null there.
TEST(JsonWriterTest, WriteJsonFailsOnValuesJsonCannotHold) {
  nlohmann::ordered_json nested = {{"a", {{"b", {1.0, std::nan("")}}}}};
  nlohmann::ordered_json binary = nlohmann::ordered_json::binary({1, 2, 3});
  for (const auto& v : {nested, binary}) {
    std::string out;
    EXPECT_FALSE(WriteJson(v, out).has_value());
  }
}

}  // namespace
}  // namespace tesk
