/*
 * Holds an instant as a count of seconds since 0001-01-01 plus nanoseconds within that second, and
 * converts it to and from Unix counts, calendar fields and text. The day arithmetic at the top is
 * the base: calendar fields are checked in FromCivil, turned into seconds there, and split again
 * by Civil. The date parsers only cut text into numbers and leave range checks to FromCivil, while
 * the date formatters start from Civil. Spans of time have a separate parser and formatter that
 * work on unsigned magnitudes, because the lowest 64-bit value has no positive counterpart.
 * Nothing here keeps state between calls.
 */
#include "base/time.h"

#include <array>
#include <limits>
#include <optional>
#include <ratio>
#include <type_traits>

#include "base/ascii.h"
#include "base/decimal.h"

namespace quilo::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysToUnixEpoch = 719162;
constexpr int64_t kUnixEpochSeconds = kDaysToUnixEpoch * kSecondsPerDay;
// Days from 0001-01-01 to 10000-01-01: the first second past the covered range.
constexpr int64_t kEndSeconds = int64_t{3652059} * kSecondsPerDay;

// C++ division rounds towards zero, so the quotient is lowered by one when there is a remainder
// and the signs differ. floorDiv(-1, 1000) is -1, where -1 / 1000 would be 0.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// The partner of floorDiv: for a positive b the result lies in 0..b-1 even when a is negative, so
// floorMod(-1, 1000) is 999. The conversions rely on this to keep nanoseconds non-negative.
constexpr int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

constexpr bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1-12, since it indexes the table directly.
constexpr int daysInMonth(int64_t y, int m) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year we can hold).
constexpr int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before. The leap day
  // then falls at the end of a year and does not shift the months ahead of it.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day within the March-based year. The month becomes 0 for March up to 11 for February, and (153
  // * month + 2) / 5 gives the days before it, following the 31-30-31-30-31 pattern. January 1
  // gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4 and the day in it 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, going through the same March-based eras. Day 0 becomes 719468,
// which is era 4, day 135080, year 369 of the era and day 306 of that year; this is month index
// 10, day 1, hence 1970-01-01.
constexpr Date civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: one for each 1460 days, less the skipped
  // century ones. The last term keeps the final day of the era, 146096, in year 399 instead of
  // letting it spill into year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February get back the year that counting from March took away.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// These two checks tie the written-out day constants to the algorithm, so that a change to one
// without the other does not compile.
static_assert(daysFromCivil(1, 1, 1) == -kDaysToUnixEpoch);
static_assert(daysFromCivil(10000, 1, 1) + kDaysToUnixEpoch == kEndSeconds / kSecondsPerDay);

// Seconds since 0001-01-01 of a date and time whose fields are already checked.
int64_t secondsOf(int64_t y, int m, int d, int hh, int mm, int ss) {
  return (daysFromCivil(y, m, d) + kDaysToUnixEpoch) * kSecondsPerDay + hh * 3600 + mm * 60 + ss;
}

// ---- small text helpers ----

// Exactly n ASCII digits at text[pos...]; nullopt otherwise.
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  // Besides guarding substr, this lets callers test the results first and then index the
  // separators between the digit fields, knowing they lie inside the text.
  if (pos + n > text.size()) return std::nullopt;
  return ParseUint<int>(text.substr(pos, n));
}

// v must not be negative, as the digits come from v % 10. The width is a minimum: a longer number
// is written in full, and zero still gives one digit because the loop body runs before its test.
void appendPadded(std::string& out, int64_t v, int width) {
  std::array<char, 24> buf{};
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// "HH:MM:SS"
void appendClock(std::string& out, const CivilTime& c) {
  appendPadded(out, c.hour, 2);
  out.push_back(':');
  appendPadded(out, c.minute, 2);
  out.push_back(':');
  appendPadded(out, c.second, 2);
}

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 1-12 for a case-sensitive month abbreviation, 0 otherwise.
int monthOf(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

template <size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// ---- Time ----

static_assert(std::is_same_v<std::chrono::system_clock::period, std::nano>,
              "conversions assume a nanosecond system clock");

// Only the seconds are checked here; callers must pass nanos already reduced to 0..999999999.
Result<Time> Time::fromEpochSeconds(int64_t seconds, int32_t nanos) {
  if (seconds < 0 || seconds >= kEndSeconds) return Fail(ErrTimeRange);
  return Time(seconds, nanos);
}

Result<Time> Time::FromCivil(const CivilTime& c) {
  // The order of the checks matters: the year and month must be known good before daysInMonth uses
  // them, and secondsOf checks nothing itself.
  if (c.year < 1 || c.year > 9999) return Fail(ErrTimeRange);
  if (c.month < 1 || c.month > 12) return Fail(Wrap(ErrBadTime, "%w: month out of range"));
  if (c.day < 1 || c.day > daysInMonth(c.year, c.month)) {
    return Fail(Wrap(ErrBadTime, "%w: day out of range"));
  }
  if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) {
    return Fail(Wrap(ErrBadTime, "%w: time of day out of range"));
  }
  if (c.nanosecond < 0 || c.nanosecond >= kNanosPerSecond) {
    return Fail(Wrap(ErrBadTime, "%w: nanosecond out of range"));
  }
  return Time(secondsOf(c.year, c.month, c.day, c.hour, c.minute, c.second),
              static_cast<int32_t>(c.nanosecond));
}

Result<Time> Time::FromUnix(int64_t seconds, int64_t nanos) {
  int64_t s = 0;
  // Flooring lets negative nanos borrow from the seconds: FromUnix(0, -1) gives second -1 with
  // 999999999 nanoseconds, one nanosecond before 1970. Both additions are checked since seconds
  // may be any 64-bit value; an overflow is far outside the covered years anyway.
  if (__builtin_add_overflow(seconds, floorDiv(nanos, kNanosPerSecond), &s) ||
      __builtin_add_overflow(s, kUnixEpochSeconds, &s)) {
    return Fail(ErrTimeRange);
  }
  return fromEpochSeconds(s, static_cast<int32_t>(floorMod(nanos, kNanosPerSecond)));
}

Result<Time> Time::FromUnixMilli(int64_t millis) {
  // The remainder is 0..999, so the product stays below one second. For millis = -1 this passes
  // second -1 and 999000000 nanoseconds.
  return FromUnix(floorDiv(millis, 1000), floorMod(millis, 1000) * 1'000'000);
}

Time Time::FromUnixNano(int64_t nanos) {
  return Time(floorDiv(nanos, kNanosPerSecond) + kUnixEpochSeconds,
              static_cast<int32_t>(floorMod(nanos, kNanosPerSecond)));
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  // The raw tick count can be taken as nanoseconds only because of the static_assert on the
  // clock's period above.
  return FromUnixNano(tp.time_since_epoch().count());
}

CivilTime Time::Civil() const {
  // seconds_ is never negative, so plain division and remainder already round down here. Second
  // 86399 is day 0 with 86399 left over, which reads as 23:59:59 on 0001-01-01.
  const Date d = civilFromDays(seconds_ / kSecondsPerDay - kDaysToUnixEpoch);
  const int64_t sod = seconds_ % kSecondsPerDay;
  return CivilTime{static_cast<int>(d.year),
                   d.month,
                   d.day,
                   static_cast<int>(sod / 3600),
                   static_cast<int>(sod / 60 % 60),
                   static_cast<int>(sod % 60),
                   nanos_};
}

// Example: 1970-01-01 is day 719162, and (719162 + 1) % 7 = 4, a Thursday.
int Time::Weekday() const {
  // 0001-01-01 was a Monday.
  return static_cast<int>((seconds_ / kSecondsPerDay + 1) % 7);
}

int64_t Time::Unix() const { return seconds_ - kUnixEpochSeconds; }

// The nanoseconds count forward from the second even before 1970, so adding them rounds down: one
// nanosecond before 1970 is -1 * 1000 + 999 = -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nanos_ / 1'000'000; }

Result<int64_t> Time::UnixNano() const {
  // Before 1970 borrow a second so that the product cannot overflow when the sum still fits.
  int64_t s = Unix();
  int64_t ns = nanos_;
  // The lowest instant that fits is held as second -9223372037 plus 145224192 ns, and that second
  // times 10^9 would overflow. After the borrow it is -9223372036 s and -854775808 ns, whose sum
  // is exactly -2^63.
  if (s < 0 && ns > 0) {
    ++s;
    ns -= kNanosPerSecond;
  }
  int64_t n = 0;
  if (__builtin_mul_overflow(s, kNanosPerSecond, &n) || __builtin_add_overflow(n, ns, &n)) {
    return Fail(ErrTimeRange);
  }
  return n;
}

Result<std::chrono::system_clock::time_point> Time::ToSystemClock() const {
  auto n = UnixNano();
  if (!n) return Fail(n.error());
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(*n));
}

Result<Time> Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // The whole-second part of any Duration is below 10^10, far from overflowing seconds_.
  int64_t nanos = nanos_ + floorMod(ns, kNanosPerSecond);
  // The nanosecond sum is below two seconds, so its carry is 0 or 1. Subtracting 1 ns from a whole
  // second adds 999999999 to the nanoseconds and -1 to the seconds.
  int64_t seconds = seconds_ + floorDiv(ns, kNanosPerSecond) + nanos / kNanosPerSecond;
  return fromEpochSeconds(seconds, static_cast<int32_t>(nanos % kNanosPerSecond));
}

Result<Time> Time::Sub(Duration d) const {
  // Negating Duration::min() would overflow, so its magnitude is added in two steps, the largest
  // Duration and then one nanosecond more. If the first step leaves the range, the full sum would
  // too.
  if (d == Duration::min()) {
    auto t = Add(Duration::max());
    if (!t) return t;
    return t->Add(Duration(1));
  }
  return Add(-d);
}

Duration Time::Since(const Time& earlier) const {
  int64_t ds = seconds_ - earlier.seconds_;
  int64_t dn = int64_t{nanos_} - earlier.nanos_;
  // Give both parts the same sign so that the product overflows only when the sum does.
  if (ds < 0 && dn > 0) {
    ++ds;
    dn -= kNanosPerSecond;
  } else if (ds > 0 && dn < 0) {
    --ds;
    dn += kNanosPerSecond;
  }
  int64_t n = 0;
  if (__builtin_mul_overflow(ds, kNanosPerSecond, &n) || __builtin_add_overflow(n, dn, &n)) {
    // Only a non-zero ds can overflow the product or the sum, so its sign tells which limit to
    // saturate to.
    return ds < 0 ? Duration::min() : Duration::max();
  }
  return Duration(n);
}

// ---- RFC 3339 ----

Result<RFC3339Parsed> ParseRFC3339WithOffset(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then the zone.
  const Error bad = Wrap(ErrBadTime, "%w: not an rfc 3339 date-time");
  // Nineteen characters of date and time plus at least one for the zone. This also puts the
  // separators tested below, and text[19], inside the text.
  if (text.size() < 20) return Fail(bad);
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return Fail(bad);
  }
  size_t pos = 19;
  int nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && IsAsciiDigit(text[pos])) {
      if (++n > 9) return Fail(Wrap(ErrBadTime, "%w: fraction longer than 9 digits"));
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (n == 0) return Fail(Wrap(ErrBadTime, "%w: empty fraction"));
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto oh = digits(text, pos + 1, 2);
    auto om = digits(text, pos + 4, 2);
    // om is tested before the colon, since only its success shows that the text reaches that far.
    if (!oh || !om || text[pos + 3] != ':') return Fail(bad);
    if (*oh > 23 || *om > 59) return Fail(Wrap(ErrBadTime, "%w: offset out of range"));
    offset = (*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(Wrap(ErrBadTime, "%w: missing time zone"));
  }
  // Anything left after the zone makes the whole text malformed.
  if (pos != text.size()) return Fail(bad);

  // FromCivil would refuse second 60 as well; testing it here gives the error a more exact
  // message.
  if (*second == 60) return Fail(Wrap(ErrBadTime, "%w: leap second"));
  auto local = Time::FromCivil(CivilTime{*year, *month, *day, *hour, *minute, *second, nanos});
  if (!local) return Fail(local.error());
  // The offset is east of UTC, so it is subtracted: 13:45 at +03:00 is 10:45Z. This can leave the
  // covered years, as 0001-01-01T00:00:00+01:00 does, and then gives ErrTimeRange.
  auto utc = local->Sub(std::chrono::minutes(offset));
  if (!utc) return Fail(utc.error());
  return RFC3339Parsed{*utc, offset};
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto parsed = ParseRFC3339WithOffset(text);
  if (!parsed) return Fail(parsed.error());
  return parsed->time;
}

std::string FormatRFC3339(const Time& t) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(30);
  appendPadded(out, c.year, 4);
  out.push_back('-');
  appendPadded(out, c.month, 2);
  out.push_back('-');
  appendPadded(out, c.day, 2);
  out.push_back('T');
  appendClock(out, c);
  if (c.nanosecond != 0) {
    int digits_kept = 9;
    int frac = c.nanosecond;
    // Ends because the fraction is not zero. Each zero dropped also narrows the width, which keeps
    // the leading zeros right: 5000000 ns becomes 5 at width 3, written ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits_kept;
    }
    out.push_back('.');
    appendPadded(out, frac, digits_kept);
  }
  out.push_back('Z');
  return out;
}

// ---- HTTP dates ----

namespace {

// Fields as read from the text. The parsers below check layout and names only; ranges are left to
// FromCivil in ParseHTTPDate.
struct HttpFields {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// "HH:MM:SS" at text[pos...].
bool parseClock(std::string_view text, size_t pos, HttpFields& f) {
  auto h = digits(text, pos, 2);
  auto m = digits(text, pos + 3, 2);
  auto s = digits(text, pos + 6, 2);
  if (!h || !m || !s || text[pos + 2] != ':' || text[pos + 5] != ':') return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<HttpFields> parseFixdate(std::string_view text) {
  // The exact length comes first, because the fixed positions and substr calls after it depend on
  // it.
  if (text.size() != 29 || !isOneOf(text.substr(0, 3), kShortDays) || text.substr(3, 2) != ", " ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  HttpFields f{};
  auto day = digits(text, 5, 2);
  auto year = digits(text, 12, 4);
  f.month = monthOf(text.substr(8, 3));
  if (!day || !year || f.month == 0 || !parseClock(text, 17, f)) return std::nullopt;
  f.day = *day;
  f.year = *year;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the century comes from now.
std::optional<HttpFields> parseRfc850(std::string_view text, const Time& now) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || !isOneOf(text.substr(0, comma), kLongDays)) {
    return std::nullopt;
  }
  // The weekday names differ in length, so the fixed positions are counted from the comma onwards.
  std::string_view rest = text.substr(comma);
  // ", DD-Mon-YY HH:MM:SS GMT"
  if (rest.size() != 24 || rest[1] != ' ' || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
      rest.substr(20) != " GMT") {
    return std::nullopt;
  }
  HttpFields f{};
  auto day = digits(rest, 2, 2);
  auto yy = digits(rest, 9, 2);
  f.month = monthOf(rest.substr(5, 3));
  if (!day || !yy || f.month == 0 || !parseClock(rest, 12, f)) return std::nullopt;
  f.day = *day;
  // The year ending in yy within (now - 50, now + 50].
  const int top = now.Civil().year + 50;
  // Steps back from the latest allowed year to the nearest one ending in yy. With now in 2024 top
  // is 2074: 94 gives 2074 - 80 = 1994, 74 stays 2074 and 75 gives 1975. floorMod matters when now
  // is so early that top - yy is negative; a year below 1 that results is refused by FromCivil.
  f.year = top - static_cast<int>(floorMod(top - *yy, 100));
  return f;
}

// "Sun Nov  6 08:49:37 1994" (the day is two digits or a space and one digit).
std::optional<HttpFields> parseAsctime(std::string_view text) {
  if (text.size() != 24 || !isOneOf(text.substr(0, 3), kShortDays) || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ') {
    return std::nullopt;
  }
  HttpFields f{};
  f.month = monthOf(text.substr(4, 3));
  std::optional<int> day = text[8] == ' ' ? digits(text, 9, 1) : digits(text, 8, 2);
  auto year = digits(text, 20, 4);
  if (!day || !year || f.month == 0 || !parseClock(text, 11, f)) return std::nullopt;
  f.day = *day;
  f.year = *year;
  return f;
}

}  // namespace

Result<Time> ParseHTTPDate(std::string_view text, const Time& now) {
  // At most one form can match, since they differ right after the weekday name: a comma after a
  // short name, a comma after a long one, or a space.
  std::optional<HttpFields> f = parseFixdate(text);
  if (!f) f = parseRfc850(text, now);
  if (!f) f = parseAsctime(text);
  if (!f) return Fail(ErrBadHTTPDate);
  auto t = Time::FromCivil(CivilTime{f->year, f->month, f->day, f->hour, f->minute, f->second, 0});
  // A year outside 1-9999 is reported as ErrBadHTTPDate too, not as the ErrTimeRange that
  // FromCivil gives.
  if (!t) return Fail(Wrap(ErrBadHTTPDate, "%w: field out of range"));
  return *t;
}

std::string FormatHTTPDate(const Time& t) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(29);
  out.append(kShortDays[t.Weekday()]);
  out.append(", ");
  appendPadded(out, c.day, 2);
  out.push_back(' ');
  out.append(kMonths[c.month - 1]);
  out.push_back(' ');
  appendPadded(out, c.year, 4);
  out.push_back(' ');
  appendClock(out, c);
  out.append(" GMT");
  return out;
}

// ---- durations ----

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kMin = 60 * kS;
constexpr uint64_t kHour = 60 * kMin;
// The magnitude of Duration::min(); positive spans stop one below it.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Zero stands for an unknown or empty unit, which works as a marker because no real unit is zero.
uint64_t unitOf(std::string_view unit) {
  if (unit == "ns") return kNs;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kUs;  // µs, μs
  if (unit == "ms") return kMs;
  if (unit == "s") return kS;
  if (unit == "m") return kMin;
  if (unit == "h") return kHour;
  return 0;
}

// floor(unit * 0.d1d2...dk), exactly: multiply from the last digit up, carrying the tenth.
uint64_t fractionOf(std::string_view frac_digits, uint64_t unit) {
  uint64_t carry = 0;
  for (size_t i = frac_digits.size(); i > 0; --i) {
    // The carry stays below unit, so any number of digits can be read without overflow. For "15"
    // in microseconds: 5 * 1000 / 10 = 500, then (1 * 1000 + 500) / 10 = 150 ns.
    carry = (static_cast<uint64_t>(frac_digits[i - 1] - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is taken off, so "-0" and "+0" are accepted as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(ErrBadDuration);

  uint64_t total = 0;
  // Each round reads one number with its unit and adds it to total. Units may come in any order
  // and may repeat.
  while (!s.empty()) {
    // The whole part, then an optional fraction; at least one digit between them.
    uint64_t whole = 0;
    size_t i = 0;
    bool range = false;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // True exactly when whole * 10 + d would pass 2^63. The digits are still consumed, so a
      // missing or unknown unit behind a huge number is reported as malformed before the range
      // error is.
      if (whole > (kMagnitudeLimit - d) / 10) range = true;
      if (!range) whole = whole * 10 + d;
    }
    const size_t whole_digits = i;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && IsAsciiDigit(s[i])) ++i;
      frac = s.substr(start, i - start);
    }
    // Either side of the dot may be empty but not both: "1.s" and ".5s" are read, ".s" is refused.
    if (whole_digits == 0 && frac.empty()) return Fail(ErrBadDuration);
    // The unit runs up to the next digit or dot, so "1h.5m" is two numbers, while a space or a
    // second sign becomes part of the unit and makes it unknown.
    const size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !IsAsciiDigit(s[i])) ++i;
    const uint64_t unit = unitOf(s.substr(unit_start, i - unit_start));
    if (unit == 0) {
      return Fail(Wrap(ErrBadDuration, unit_start == i ? "%w: missing unit" : "%w: unknown unit"));
    }
    if (range) return Fail(ErrDurationRange);
    uint64_t v = 0;
    if (__builtin_mul_overflow(whole, unit, &v) ||
        __builtin_add_overflow(v, fractionOf(frac, unit), &v) ||
        __builtin_add_overflow(total, v, &total) || total > kMagnitudeLimit) {
      return Fail(ErrDurationRange);
    }
    s.remove_prefix(i);
  }
  if (negative) {
    // total <= 2^63 here; -2^63 is representable.
    return Duration(total == kMagnitudeLimit ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(total));
  }
  if (total == kMagnitudeLimit) return Fail(ErrDurationRange);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Appends v / 10^precision with its fraction, trailing zeros (and a bare dot) left out.
void appendScaled(std::string& out, uint64_t v, int precision) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  // With v = 1050 and precision 3 this writes "1"; the remaining 50 is cut to 5 at width 2, giving
  // "1.05".
  appendPadded(out, static_cast<int64_t>(v / scale), 1);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  int width = precision;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out.push_back('.');
  appendPadded(out, static_cast<int64_t>(frac), width);
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  // Without this, zero would fall into the nanosecond branch and be written "0ns".
  if (n == 0) return "0s";
  // The magnitude as unsigned so that Duration::min() has one too.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (n < 0) out.push_back('-');
  if (u < kUs) {
    appendScaled(out, u, 0);
    out.append("ns");
  } else if (u < kMs) {
    appendScaled(out, u, 3);
    out.append("\xC2\xB5s");
  } else if (u < kS) {
    appendScaled(out, u, 6);
    out.append("ms");
  } else {
    const uint64_t hours = u / kHour;
    const uint64_t minutes = u / kMin % 60;
    if (hours > 0) {
      appendPadded(out, static_cast<int64_t>(hours), 1);
      out.push_back('h');
    }
    // Once hours are written the minutes are too, even when zero, and the seconds always follow:
    // one hour is "1h0m0s" and 90 seconds is "1m30s".
    if (hours > 0 || minutes > 0) {
      appendPadded(out, static_cast<int64_t>(minutes), 1);
      out.push_back('m');
    }
    appendScaled(out, u % kMin, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace quilo::base
