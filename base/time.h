// Calendar time in UTC, its RFC 3339 and HTTP-date text forms, and spans of time in the
// number-and-unit notation ("1h30m", "2.5s").
//
// Time covers 0001-01-01T00:00:00Z (the zero instant, also the value of a default Time) to
// 9999-12-31T23:59:59.999999999Z with nanosecond precision. There are no leap seconds and no
// time zones: offsets in parsed text are folded into the instant.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::base {

using Duration = std::chrono::nanoseconds;

inline const Error ErrBadTime = Error::New("malformed time");
inline const Error ErrTimeRange = Error::New("time out of range");
inline const Error ErrBadHTTPDate = Error::New("malformed http date");
inline const Error ErrBadDuration = Error::New("malformed duration");
inline const Error ErrDurationRange = Error::New("duration out of range");

// The broken-down form of a Time. Fields are in their natural ranges (month 1-12, day 1-31,
// hour 0-23, minute 0-59, second 0-59, nanosecond 0-999999999).
struct CivilTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  // The zero instant 0001-01-01T00:00:00Z.
  Time() = default;

  // Fails with ErrBadTime when a field is outside its range (including a day the month does not
  // have) and with ErrTimeRange when the year is outside 1-9999.
  static Result<Time> FromCivil(const CivilTime& civil);
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z; nanos may be any value and is carried
  // into the seconds. Fails with ErrTimeRange outside the covered years.
  static Result<Time> FromUnix(int64_t seconds, int64_t nanos = 0);
  static Result<Time> FromUnixMilli(int64_t millis);
  // Always in range: 64-bit nanoseconds span only the years 1677 to 2262.
  static Time FromUnixNano(int64_t nanos);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  CivilTime Civil() const;
  // 0 = Sunday ... 6 = Saturday.
  int Weekday() const;

  int64_t Unix() const;                          // whole seconds, rounded towards negative infinity
  int32_t Nanosecond() const { return nanos_; }  // 0..999999999 within the second
  int64_t UnixMilli() const;                     // rounded towards negative infinity
  // ErrTimeRange when the instant does not fit 64-bit nanoseconds since 1970 (that is, before
  // 1677-09-21 or after 2262-04-11).
  Result<int64_t> UnixNano() const;
  Result<std::chrono::system_clock::time_point> ToSystemClock() const;

  // ErrTimeRange when the result would leave the covered years.
  Result<Time> Add(Duration d) const;
  Result<Time> Sub(Duration d) const;
  // this - earlier; saturates at the limits of Duration (about 292 years either way).
  Duration Since(const Time& earlier) const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  Time(int64_t seconds, int32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  static Result<Time> fromEpochSeconds(int64_t seconds, int32_t nanos);

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0..999999999
};

// RFC 3339 date-time: "2024-02-29T13:45:00Z", "2024-02-29T13:45:00.5+03:00". The separator is 'T'
// and the zone 'Z' or ±hh:mm (lower-case 't' and 'z' are allowed too, as the RFC permits); the
// fraction has 1 to 9 digits; leap seconds (second 60) are refused. Field errors give ErrBadTime,
// an instant outside the covered years after applying the offset gives ErrTimeRange.
Result<Time> ParseRFC3339(std::string_view text);

// The same, also giving the offset that was written, in minutes east of UTC ("Z", "+00:00" and
// "-00:00" all give 0), for callers that insist on times written in UTC.
struct RFC3339Parsed {
  Time time;
  int offset_minutes = 0;
};
Result<RFC3339Parsed> ParseRFC3339WithOffset(std::string_view text);

// "2024-02-29T13:45:00.123456789Z": UTC, fraction only as long as needed (none when zero).
std::string FormatRFC3339(const Time& t);

// The three HTTP-date forms: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"
// and "Sun Nov  6 08:49:37 1994". Names are case-sensitive; the weekday must be a valid name but
// the date decides the instant. A two-digit year is read as the year with those last digits that
// lies no more than 50 years after now and less than 50 years before it. Fails with
// ErrBadHTTPDate.
Result<Time> ParseHTTPDate(std::string_view text, const Time& now);

// The fixed form: "Sun, 06 Nov 1994 08:49:37 GMT" (the fraction of the second is dropped).
std::string FormatHTTPDate(const Time& t);

// A span written as an optional sign and one or more decimal numbers, each with an optional
// fraction and a unit out of "ns", "us", "µs", "ms", "s", "m", "h": "1h30m", "-1.5h", "300ms".
// "0" alone needs no unit. Fails with ErrBadDuration, or ErrDurationRange when the span does not
// fit Duration. Fractions finer than a nanosecond are cut off towards zero.
Result<Duration> ParseDuration(std::string_view text);

// The short form that ParseDuration reads back: "1h30m0s", "2.5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace quilo::base
