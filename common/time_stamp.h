// The one time stamp formatter: message creation times, the configuration's save time, log
// lines and rotated log file names differ only in the form below. Pure apart from reading
// the time zone; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tesk {

struct TimeStampForm {
  enum class Fraction {
    kNone,     // whole seconds
    kTrimmed,  // milliseconds without trailing zeros, the point left out for none: .12
    kMillis,   // always three digits: .120
  };
  char dateTimeSeparator = 'T';
  char timeSeparator = ':';
  Fraction fraction = Fraction::kTrimmed;
  bool zone = true;  // "Z" for a zero offset, else +hh:mm or -hh:mm
};

// `when` shifted by `utcOffset` and written as date, separator, time, fraction and zone:
// 2024-05-01T14:03:09.12+02:00 in the default form.
std::string FormatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset, const TimeStampForm& form = {});

// The local zone's offset from UTC at `when`.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point when);

}  // namespace tesk
