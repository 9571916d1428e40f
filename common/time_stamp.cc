/*
 * Builds time stamp text by calendar arithmetic on a time point and a UTC offset that the caller
 * supplies. The formatter does not look up the zone itself: LocalUtcOffset does that separately,
 * and its result can be passed in as the offset. No state is kept between calls.
 */
#include "common/time_stamp.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace tesk {

namespace {

// `value`'s last `width` decimal digits, zero-padded.
void appendDigits(std::string& out, unsigned value, int width) {
  // Room for eight digits, so width must stay within 8; digits of the value beyond width are
  // dropped.
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

// Written digit by digit: this runs for every message the service creates and every log
// line, where snprintf cost several times the rest of the work.
std::string FormatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset, const TimeStampForm& form) {
  using namespace std::chrono;
  // The offset is added before the split into day and time, so the date rolls over with it. floor,
  // unlike truncation, also keeps times before 1970 on the right day.
  const auto local = floor<milliseconds>(when) + utcOffset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{local - day};
  const char sep = form.timeSeparator;

  std::string out;
  out.reserve(32);
  // A system_clock time (nanoseconds) lies between the years 1677 and 2262.
  appendDigits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += form.dateTimeSeparator;
  appendDigits(out, static_cast<unsigned>(time.hours().count()), 2);
  out += sep;
  appendDigits(out, static_cast<unsigned>(time.minutes().count()), 2);
  out += sep;
  appendDigits(out, static_cast<unsigned>(time.seconds().count()), 2);

  auto millis = static_cast<unsigned>(time.subseconds().count());
  if (form.fraction == TimeStampForm::Fraction::kMillis) {
    out += '.';
    appendDigits(out, millis, 3);
  } else if (form.fraction == TimeStampForm::Fraction::kTrimmed && millis != 0) {
    int width = 3;
    // 120 becomes 12 with width 2 (".12"), while 5 keeps width 3 (".005"). Zero would loop
    // forever, hence the test above.
    for (; millis % 10 == 0; millis /= 10) --width;
    out += '.';
    appendDigits(out, millis, width);
  }

  if (!form.zone) return out;
  const long offset = static_cast<long>(utcOffset.count());
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart so the divisions see a positive number: -12600 gives -03:30.
    const long magnitude = std::labs(offset);
    out += offset < 0 ? '-' : '+';
    appendDigits(out, static_cast<unsigned>(magnitude / 3600 % 100), 2);
    out += ':';
    appendDigits(out, static_cast<unsigned>(magnitude % 3600 / 60), 2);
  }
  return out;
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point when) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  std::tm local{};
  // A time that cannot be converted counts as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace tesk
