/*
 * Checks the text of time stamps for combinations of fraction, offset and separators, all built on
 * one fixed moment so that the expected texts can be compared by eye.
 */
#include "common/time_stamp.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using Fraction = TimeStampForm::Fraction;
using namespace std::chrono_literals;

// The offset shifts the clock time and is also written out: 14:03:09 UTC at -14:30 is 23:33:09 on
// the day before. The default form drops trailing zeros, so 120 ms gives .12 and 0 ms gives no
// fraction at all, while kMillis keeps three digits. With kNone the fraction is cut and not
// rounded: 999 ms leaves the second at 09.
TEST(FormatTimeStampTest, WritesEveryFormAndOffset) {
  const system_clock::time_point base{milliseconds(1714572189000)};  // 2024-05-01 14:03:09 UTC
  struct Case {
    const char* name;
    milliseconds fraction;
    seconds offset;
    TimeStampForm form;
    std::string want;
  } cases[] = {
      {"utc", 123ms, seconds(0), {}, "2024-05-01T14:03:09.123Z"},
      {"ahead", 120ms, hours(2), {}, "2024-05-01T16:03:09.12+02:00"},
      {"behind, across midnight", 500ms, -(hours(14) + minutes(30)), {},
       "2024-04-30T23:33:09.5-14:30"},
      {"whole second", 0ms, seconds(0), {}, "2024-05-01T14:03:09Z"},
      {"three digits", 70ms, seconds(0), {.fraction = Fraction::kMillis},
       "2024-05-01T14:03:09.070Z"},
      {"three digits, whole second", 0ms, seconds(0), {.fraction = Fraction::kMillis},
       "2024-05-01T14:03:09.000Z"},
      {"no fraction", 999ms, seconds(0), {.fraction = Fraction::kNone}, "2024-05-01T14:03:09Z"},
      {"file name",
       7ms,
       seconds(0),
       {.dateTimeSeparator = '_', .timeSeparator = '-', .fraction = Fraction::kNone,
        .zone = false},
       "2024-05-01_14-03-09"},
      {"log line", 7ms, hours(1), {.dateTimeSeparator = ' ', .zone = false},
       "2024-05-01 15:03:09.007"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimeStamp(base + c.fraction, c.offset, c.form), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesk
