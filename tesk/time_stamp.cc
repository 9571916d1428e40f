/*
 * Turns a time point and a UTC offset into date and time text, with separators, fraction and zone
 * suffix taken from the caller's form. The formatter looks up no time zone itself. A caller
 * wanting local time first gets the offset for that same instant from the second function and
 * passes it in.
 */
#include "tesk/time_stamp.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace tesk {

std::string FormatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset, const TimeStampForm& form) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the fraction within 0 to 999 before 1970 too: one
  // millisecond before the epoch prints as 23:59:59.999 of the previous day.
  const auto local = floor<milliseconds>(when) + utcOffset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{local - day};
  const char sep = form.timeSeparator;

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d%c%02d%c%02d",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), form.dateTimeSeparator,
                        static_cast<int>(time.hours().count()), sep,
                        static_cast<int>(time.minutes().count()), sep,
                        static_cast<int>(time.seconds().count()));
  std::string out(text, n);

  const int millis = static_cast<int>(time.subseconds().count());
  if (form.fraction != TimeStampForm::Fraction::kNone) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    std::string_view digits(fraction);
    // ".120" becomes ".12"; ".000" shrinks to ".", which is then dropped. The dot stops the loop
    // before the view is empty.
    if (form.fraction == TimeStampForm::Fraction::kTrimmed) {
      while (digits.back() == '0') digits.remove_suffix(1);
      if (digits == ".") digits = {};
    }
    out += digits;
  }

  if (!form.zone) return out;
  const long offset = static_cast<long>(utcOffset.count());
  if (offset == 0) {
    out += 'Z';
  } else {
    const long magnitude = std::labs(offset);
    // The sign is printed apart from the magnitude: -12600 gives 3 hours and 30 minutes, so
    // "-03:30".
    n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      magnitude / 3600 % 100, magnitude % 3600 / 60);
    out.append(text, n);
  }
  return out;
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point when) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace tesk
