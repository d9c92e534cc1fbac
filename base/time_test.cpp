/*
 * Pins down the behaviour of an instant type covering the years 1 to 9999 at nanosecond
 * resolution, and of the text forms of instants and durations. Most tests walk a table of inputs,
 * call one function per row and compare either the value or the kind of error, matched with Is.
 * Formatters and parsers are run against each other so that a change to one side alone shows up.
 * Boundary rows sit one unit inside and one unit outside each limit. The tests share no state,
 * just the two helpers that build instants from calendar fields.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace quilo::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// refused date is therefore reported, the zero instant is returned in its place, and the calling
// test carries on with that value.
Time civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  auto t = Time::FromCivil(CivilTime{y, mo, d, h, mi, s, ns});
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Time());
}

// The last instant the type can hold. Adding one nanosecond to it must give ErrTimeRange.
Time maxTime() { return civil(9999, 12, 31, 23, 59, 59, 999'999'999); }

TEST(TimeTest, ZeroInstantAndUnixConversions) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Civil(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // Year 1 begins 719162 days before 1970, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ(zero.Unix(), -62135596800);

  auto epoch = Time::FromUnix(0);
  ASSERT_TRUE(epoch);
  EXPECT_FALSE(epoch->IsZero());
  EXPECT_EQ(epoch->Civil(), (CivilTime{1970, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(epoch->Weekday(), 4);  // Thursday

  // Negative nanoseconds borrow from the seconds; times before 1970 round down.
  auto before = Time::FromUnix(0, -1);
  ASSERT_TRUE(before);
  EXPECT_EQ(FormatRFC3339(*before), "1969-12-31T23:59:59.999999999Z");
  // The second count is floored and the nanosecond part stays non-negative: -1 ns is stored as
  // second -1 plus 999'999'999 ns. Truncating toward zero would give second 0 here, and
  // millisecond 0 two lines below.
  EXPECT_EQ(before->Unix(), -1);
  EXPECT_EQ(before->Nanosecond(), 999'999'999);
  EXPECT_EQ(before->UnixMilli(), -1);
  // FromUnixNano returns a plain Time, not a result to check, because any 64-bit nanosecond count
  // falls between the years 1677 and 2262, well inside the covered range.
  EXPECT_EQ(Time::FromUnixNano(-1), *before);
  EXPECT_EQ(*Time::FromUnixMilli(-1), *Time::FromUnix(0, -1'000'000));

  EXPECT_EQ(Time::FromUnix(-62135596800).value(), zero);
  // One second before the first valid one. The pair below does the same at the top, where the last
  // valid second is still accepted with its largest nanosecond part.
  EXPECT_TRUE(Is(Time::FromUnix(-62135596801).error(), ErrTimeRange));
  EXPECT_EQ(Time::FromUnix(253402300799, 999'999'999).value(), maxTime());
  EXPECT_TRUE(Is(Time::FromUnix(253402300800).error(), ErrTimeRange));
  // The nanosecond argument is a whole second, so carrying it into the largest int64 second count
  // would overflow. The answer has to be a range error, not a wrapped value that looks like a
  // valid date.
  EXPECT_TRUE(
      Is(Time::FromUnix(std::numeric_limits<int64_t>::max(), 1'000'000'000).error(), ErrTimeRange));
  EXPECT_TRUE(Is(Time::FromUnixMilli(std::numeric_limits<int64_t>::min()).error(), ErrTimeRange));
}

TEST(TimeTest, SystemClockAndNanosRoundTrip) {
  const Time t = civil(2024, 2, 29, 13, 45, 1, 123'456'789);
  auto tp = t.ToSystemClock();
  ASSERT_TRUE(tp);
  // Equality down to the last digit needs a system clock that ticks in nanoseconds; a coarser tick
  // would lose the trailing 789.
  EXPECT_EQ(Time::FromSystemClock(*tp), t);
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano().value()), t);
  // The remaining 456'789 ns are cut off, not rounded.
  EXPECT_EQ(t.UnixMilli(), t.Unix() * 1000 + 123);

  // Outside the 64-bit nanosecond range the conversions fail instead of wrapping.
  EXPECT_TRUE(Is(Time().UnixNano().error(), ErrTimeRange));
  // 2^63 ns after 1970 runs out in April 2262, so the first day of 2263 is already too late.
  EXPECT_TRUE(Is(civil(2263, 1, 1).ToSystemClock().error(), ErrTimeRange));
  // The smallest count is second -9223372037 plus 145'224'192 ns. Multiplying that floored second
  // by 10^9 overflows int64 although the final sum fits, so the order of the arithmetic matters
  // here.
  EXPECT_EQ(Time::FromUnixNano(std::numeric_limits<int64_t>::min()).UnixNano().value(),
            std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, FromCivilChecksFields) {
  struct Case {
    CivilTime c;
    Error want;  // empty: accepted
  };
  // Two kinds of refusal are kept apart: a field no calendar date or clock time can have gives
  // ErrBadTime, while a well-formed date in year 0 or 10000 gives ErrTimeRange. 2000 is a leap
  // year because 400 divides it; 1900 is not. Second 60 is refused, so leap seconds cannot be
  // expressed.
  const Case cases[] = {
      {{2024, 2, 29}, Error()},
      {{2000, 2, 29}, Error()},
      {{2023, 2, 29}, ErrBadTime},
      {{1900, 2, 29}, ErrBadTime},
      {{2023, 4, 31}, ErrBadTime},
      {{2023, 13, 1}, ErrBadTime},
      {{2023, 0, 1}, ErrBadTime},
      {{2023, 1, 0}, ErrBadTime},
      {{2023, 1, 1, 24}, ErrBadTime},
      {{2023, 1, 1, 0, 60}, ErrBadTime},
      {{2023, 1, 1, 0, 0, 60}, ErrBadTime},
      {{2023, 1, 1, 0, 0, 0, 1'000'000'000}, ErrBadTime},
      {{2023, 1, 1, 0, 0, 0, -1}, ErrBadTime},
      {{0, 1, 1}, ErrTimeRange},
      {{10000, 1, 1}, ErrTimeRange},
  };
  for (const Case& c : cases) {
    auto t = Time::FromCivil(c.c);
    // A default-constructed Error tests as false, which marks the rows that must succeed.
    if (!c.want) {
      ASSERT_TRUE(t) << c.c.year << "-" << c.c.month << "-" << c.c.day;
      EXPECT_EQ(t->Civil(), c.c);
    } else {
      ASSERT_FALSE(t) << c.c.year << "-" << c.c.month << "-" << c.c.day;
      EXPECT_TRUE(Is(t.error(), c.want)) << t.error().Text();
    }
  }
}

TEST(TimeTest, CivilRoundTripsAcrossTheRange) {
  // Every day boundary of a few interesting years survives the trip through the day count.
  for (int year : {1, 4, 100, 400, 1600, 1900, 1969, 1970, 2000, 2024, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 28, 29, 30, 31}) {
        // The last second of the day plus 1 ns makes a slip of one day or one second in either
        // direction change the fields read back.
        auto t = Time::FromCivil(CivilTime{year, month, day, 23, 59, 59, 1});
        // Which dates must be accepted is settled by FromCivilChecksFields; this loop compares the
        // accepted ones.
        if (!t) continue;  // a day this month does not have
        EXPECT_EQ(t->Civil(), (CivilTime{year, month, day, 23, 59, 59, 1}));
      }
    }
  }
  EXPECT_EQ(civil(1, 1, 1).Weekday(), 1);       // Monday
  EXPECT_EQ(civil(2024, 2, 29).Weekday(), 4);   // Thursday
  EXPECT_EQ(civil(9999, 12, 31).Weekday(), 5);  // Friday
}

TEST(TimeTest, ArithmeticAndRangeChecks) {
  // One nanosecond before the leap day, so the smallest step carries through second, minute, hour
  // and day at once.
  const Time t = civil(2024, 2, 28, 23, 59, 59, 999'999'999);
  EXPECT_EQ(t.Add(nanoseconds(1)).value(), civil(2024, 2, 29));
  EXPECT_EQ(t.Add(hours(24) + nanoseconds(1)).value(), civil(2024, 3, 1));
  EXPECT_EQ(civil(2024, 3, 1).Sub(nanoseconds(1)).value(),
            civil(2024, 2, 29, 23, 59, 59, 999'999'999));
  EXPECT_EQ(t.Add(-seconds(1)).value(), civil(2024, 2, 28, 23, 59, 58, 999'999'999));
  EXPECT_EQ(t.Add(Duration::max()).value().Sub(Duration::max()).value(), t);
  // Subtracting Duration::min() moves forward by 2^63 ns. That amount has no positive Duration, so
  // Sub cannot simply negate its argument and call Add.
  EXPECT_EQ(t.Sub(Duration::min()).value().Add(Duration::min()).value(), t);

  EXPECT_TRUE(Is(Time().Sub(nanoseconds(1)).error(), ErrTimeRange));
  EXPECT_TRUE(Is(Time().Add(Duration::min()).error(), ErrTimeRange));
  EXPECT_TRUE(Is(maxTime().Add(nanoseconds(1)).error(), ErrTimeRange));
  EXPECT_TRUE(Time().Add(nanoseconds(0)).value().IsZero());

  // a.Since(b) is a minus b: from the final nanosecond of 28 February to 1 March is the whole leap
  // day plus 1 ns.
  EXPECT_EQ(civil(2024, 3, 1).Since(t), nanoseconds(1) + hours(24));
  EXPECT_EQ(t.Since(civil(2024, 3, 1)), -(nanoseconds(1) + hours(24)));
  // Spans beyond about 292 years saturate rather than wrap.
  EXPECT_EQ(maxTime().Since(Time()), Duration::max());
  EXPECT_EQ(Time().Since(maxTime()), Duration::min());
  const Time unix_zero = Time::FromUnixNano(0);
  const Time lowest = Time::FromUnixNano(std::numeric_limits<int64_t>::min());
  const Time highest = Time::FromUnixNano(std::numeric_limits<int64_t>::max());
  // This difference is exactly -2^63 ns and the next exactly 2^63 - 1, so both limits are also
  // reached by true values. A caller cannot tell such a result from a saturated one.
  EXPECT_EQ(lowest.Since(unix_zero), Duration::min());
  EXPECT_EQ(highest.Since(unix_zero), Duration::max());
  EXPECT_EQ(unix_zero.Since(lowest), Duration::max());  // 2^63 ns: one past the limit
  EXPECT_EQ(highest.Since(lowest), Duration::max());

  EXPECT_LT(Time(), t);
  // The later instant has the smaller nanosecond part, 0 against 999'999'999, so ordering must
  // look at the seconds first.
  EXPECT_LT(t, t.Add(nanoseconds(1)).value());
  EXPECT_EQ(t, civil(2024, 2, 28, 23, 59, 59, 999'999'999));
}

TEST(TimeTest, ParseRFC3339Accepts) {
  struct Case {
    std::string_view text;
    std::string_view utc;  // FormatRFC3339 of the result
    // Positive east of UTC; the instant is the written time minus the offset. 01:30 at +03:00 is
    // 22:30 the day before with 180, and 22:00 at -05:30 is 03:30 the next day with -330.
    int offset_minutes;
  };
  // The range check applies to the instant after the offset is taken off: 00:30 at +00:30 on the
  // first day of year 1 lands exactly on the zero instant and is accepted.
  const Case cases[] = {
      {"2024-02-29T13:45:00Z", "2024-02-29T13:45:00Z", 0},
      {"2024-02-29t13:45:00z", "2024-02-29T13:45:00Z", 0},
      {"2024-02-29T13:45:00.5Z", "2024-02-29T13:45:00.5Z", 0},
      {"2024-02-29T13:45:00.500000000Z", "2024-02-29T13:45:00.5Z", 0},
      {"2024-02-29T13:45:00.000000000Z", "2024-02-29T13:45:00Z", 0},
      {"2024-02-29T13:45:00.123456789Z", "2024-02-29T13:45:00.123456789Z", 0},
      {"2024-02-29T13:45:00.000000001Z", "2024-02-29T13:45:00.000000001Z", 0},
      {"2024-02-29T13:45:00+00:00", "2024-02-29T13:45:00Z", 0},
      {"2024-02-29T13:45:00-00:00", "2024-02-29T13:45:00Z", 0},
      // Offsets carry across days, months and years.
      {"2024-03-01T01:30:00+03:00", "2024-02-29T22:30:00Z", 180},
      {"2023-12-31T22:00:00.25-05:30", "2024-01-01T03:30:00.25Z", -330},
      {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z", 1439},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"0001-01-01T00:30:00+00:30", "0001-01-01T00:00:00Z", 30},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
      {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z", -60},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRFC3339WithOffset(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(FormatRFC3339(parsed->time), c.utc) << c.text;
    EXPECT_EQ(parsed->offset_minutes, c.offset_minutes) << c.text;
    // The plain parser must yield the same instant; it differs in not reporting the offset.
    EXPECT_EQ(ParseRFC3339(c.text).value(), parsed->time) << c.text;
  }
}

TEST(TimeTest, ParseRFC3339Refuses) {
  struct Case {
    std::string_view text;
    Error want;
  };
  // Digit counts are fixed, which decides the error: "0000" has the right shape but an uncovered
  // year, so it is a range error, while the five digits of "10000" already break the syntax. A
  // tenth fraction digit is refused, not dropped, unlike in ParseDuration.
  const Case cases[] = {
      {"", ErrBadTime},
      {"2024-02-29", ErrBadTime},
      {"2024-02-29T13:45Z", ErrBadTime},
      {"2024-02-29 13:45:00Z", ErrBadTime},
      {"2024-02-29X13:45:00Z", ErrBadTime},
      {"2024-02-29T13:45:00", ErrBadTime},
      {"2024-02-29T13:45:00UTC", ErrBadTime},
      {"2024-02-29T13:45:00Z ", ErrBadTime},
      {" 2024-02-29T13:45:00Z", ErrBadTime},
      {"2024-2-29T13:45:00Z", ErrBadTime},
      {"24-02-29T13:45:00Z", ErrBadTime},
      {"2024/02/29T13:45:00Z", ErrBadTime},
      {"+2024-02-29T13:45:00Z", ErrBadTime},
      {"2024-02-29T13:45:00.Z", ErrBadTime},
      {"2024-02-29T13:45:00.1234567890Z", ErrBadTime},
      {"2024-02-29T13:45:00,5Z", ErrBadTime},
      {"2024-02-29T13:45:00+0300", ErrBadTime},
      {"2024-02-29T13:45:00+03", ErrBadTime},
      {"2024-02-29T13:45:00+3:00", ErrBadTime},
      {"2024-02-29T13:45:00+24:00", ErrBadTime},
      {"2024-02-29T13:45:00+03:60", ErrBadTime},
      {"2023-02-29T00:00:00Z", ErrBadTime},
      {"2024-02-30T00:00:00Z", ErrBadTime},
      {"2024-04-31T00:00:00Z", ErrBadTime},
      {"2024-00-10T00:00:00Z", ErrBadTime},
      {"2024-13-10T00:00:00Z", ErrBadTime},
      {"2024-01-00T00:00:00Z", ErrBadTime},
      {"2024-01-01T24:00:00Z", ErrBadTime},
      {"2024-01-01T23:60:00Z", ErrBadTime},
      {"2016-12-31T23:59:60Z", ErrBadTime},
      {"2024-01-01T23:5a:00Z", ErrBadTime},
      {"0000-01-01T00:00:00Z", ErrTimeRange},
      {"10000-01-01T00:00:00Z", ErrBadTime},
      // Valid on the page, but the instant falls outside the covered years.
      {"0001-01-01T00:00:00+00:01", ErrTimeRange},
      {"9999-12-31T23:30:00-01:00", ErrTimeRange},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    // gtest evaluates the streamed message just when the assertion fails, and then t holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(t) << c.text << " parsed as " << FormatRFC3339(*t);
    EXPECT_TRUE(Is(t.error(), c.want)) << c.text << ": " << t.error().Text();
  }
}

TEST(TimeTest, RFC3339RoundTripKeepsNanoseconds) {
  // The values put zeros in front of, behind and inside the fraction: 10 ns must print as
  // .00000001 and 123'456'780 as .12345678, while 0 prints no point at all.
  for (int ns : {0, 1, 10, 120'000'000, 999'999'999, 100'000'000, 123'456'780}) {
    const Time t = civil(2031, 7, 15, 6, 7, 8, ns);
    const std::string text = FormatRFC3339(t);
    EXPECT_EQ(ParseRFC3339(text).value(), t) << text;
    if (text.find('.') != std::string::npos) {
      // The character before the closing Z is the last fraction digit.
      EXPECT_NE(text[text.size() - 2], '0') << text;  // no trailing zero in the fraction
    }
  }
  EXPECT_EQ(FormatRFC3339(civil(2031, 7, 15, 6, 7, 8, 120'000'000)), "2031-07-15T06:07:08.12Z");
}

TEST(TimeTest, HTTPDateForms) {
  // Matters to the dashed form alone, whose year has two digits: 2094 would be 69 years ahead of
  // 2025, so 94 is read as 1994.
  const Time now = civil(2025, 6, 1);
  const Time want = civil(1994, 11, 6, 8, 49, 37);
  // The three date forms HTTP recipients have to read. The last two strings show that the day in
  // the third form may be padded with a space or a zero.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text, now);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << text;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The format has no fraction, so 999'999'999 ns are cut off; rounding up would print 00:00:01.
  EXPECT_EQ(FormatHTTPDate(civil(2024, 2, 29, 0, 0, 0, 999'999'999)),
            "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(civil(1, 1, 1)), now).value(), Time());
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(civil(9999, 12, 31, 23, 59, 59)), now).value(),
            civil(9999, 12, 31, 23, 59, 59));
}

TEST(TimeTest, HTTPDateTwoDigitYearFollowsNow) {
  struct Case {
    int now_year;
    std::string_view text;
    int year;
  };
  // The result is the latest year with those two digits that is at most 50 ahead, giving a window
  // from 49 years back to 50 ahead. From 2090, 10 becomes 2110, but 41 becomes 2041 because 2141
  // is 51 ahead. Rows say Monday whatever the date, since the weekday name is not checked against
  // it.
  const Case cases[] = {
      {2025, "Monday, 01-Jan-25 00:00:00 GMT", 2025},
      {2025, "Monday, 01-Jan-75 00:00:00 GMT", 2075},  // exactly 50 years ahead: kept
      {2025, "Monday, 01-Jan-76 00:00:00 GMT", 1976},  // more than 50 ahead: the past century
      {2025, "Monday, 01-Jan-99 00:00:00 GMT", 1999},
      {2025, "Monday, 01-Jan-00 00:00:00 GMT", 2000},
      {2090, "Monday, 01-Jan-10 00:00:00 GMT", 2110},
      {2090, "Monday, 01-Jan-41 00:00:00 GMT", 2041},
  };
  for (const Case& c : cases) {
    auto t = ParseHTTPDate(c.text, civil(c.now_year, 6, 1));
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Civil().year, c.year) << c.text << " at " << c.now_year;
  }
  // Near year 1 the window reaches below the covered range.
  EXPECT_TRUE(Is(ParseHTTPDate("Monday, 01-Jan-94 00:00:00 GMT", Time()).error(), ErrBadHTTPDate));
}

TEST(TimeTest, HTTPDateRefuses) {
  const Time now = civil(2025, 6, 1);
  // Names are case-sensitive and field widths fixed, so "Sun Nov 6" needs its second space. The
  // weekday's spelling must suit the form: short with spaces, long with dashes.
  for (std::string_view text : {
           "",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 gmt",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun 06 Nov 1994 08:49:37 GMT",
           "Sun,  06 Nov 1994 08:49:37 GMT",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Xyz, 06 Nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 29 Feb 2023 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 23:59:60 GMT",
           "Sun, 06 Nov 0000 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sunday, 06 Nov 94 08:49:37 GMT",
           "Sunnyday, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 94",
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sunday Nov  6 08:49:37 1994",
           "1994-11-06T08:49:37Z",
           "120",
       }) {
    auto t = ParseHTTPDate(text, now);
    ASSERT_FALSE(t) << "'" << text << "' parsed as " << FormatRFC3339(*t);
    // Impossible dates and year 0000 give the same error as bad syntax; ErrTimeRange does not
    // surface here as it does from ParseRFC3339.
    EXPECT_TRUE(Is(t.error(), ErrBadHTTPDate)) << text;
  }
}

TEST(DurationTest, ParseAccepts) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // A lone 0 is the one number allowed without a unit. Repeated units add up, and digits below a
  // nanosecond are cut: a third of an hour written with 27 digits gives 1'199'999'999'999 ns. That
  // many digits do not fit in 64 bits, so the fraction cannot be collected as one int64. The
  // minimum has magnitude 2^63, which is valid with a minus sign alone.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"1h30m", hours(1) + minutes(30)},
      {"2.5s", milliseconds(2500)},
      {"300ms", milliseconds(300)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // micro sign
      {"1\xCE\xBCs", microseconds(1)},  // Greek mu
      {"1ns", nanoseconds(1)},
      {"-1.5h", -(hours(1) + minutes(30))},
      {"+5m", minutes(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h1h", hours(2)},
      {"1s500ms", milliseconds(1500)},
      {"001.0010s", milliseconds(1001)},
      {"1.0000000005s", seconds(1)},  // below a nanosecond: cut off
      {"0.9999999999s", nanoseconds(999'999'999)},
      {"0.333333333333333333333333333h", nanoseconds(1'199'999'999'999)},
      {"120s", seconds(120)},
      {"2562047h47m16.854775807s", Duration::max()},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    // Comparing tick counts makes a failure print plain integers.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, ParseRefuses) {
  struct Case {
    std::string_view text;
    Error want;
  };
  // Syntax faults and overflow are told apart. Overflow may come from the digits, the unit
  // multiplication or the sum, as in "9223372036854775807ns1ns". The last row is chosen so that a
  // wrapping 64-bit multiplication would yield a harmless-looking -16 seconds.
  const Case cases[] = {
      {"", ErrBadDuration},
      {"-", ErrBadDuration},
      {"+", ErrBadDuration},
      {"1", ErrBadDuration},
      {"10", ErrBadDuration},
      {"00", ErrBadDuration},
      {"s", ErrBadDuration},
      {".s", ErrBadDuration},
      {".", ErrBadDuration},
      {"1x", ErrBadDuration},
      {"1S", ErrBadDuration},
      {"1h ", ErrBadDuration},
      {" 1h", ErrBadDuration},
      {"1h 30m", ErrBadDuration},
      {"1h-30m", ErrBadDuration},
      {"--1s", ErrBadDuration},
      {"1e3s", ErrBadDuration},
      {"1,5s", ErrBadDuration},
      {"1.5.5s", ErrBadDuration},
      {"Mon, 02 Jan 2006s", ErrBadDuration},
      {"9223372036854775808ns", ErrDurationRange},
      {"-9223372036854775809ns", ErrDurationRange},
      {"2562048h", ErrDurationRange},
      {"2562047h47m16.854775808s", ErrDurationRange},
      {"99999999999999999999999s", ErrDurationRange},
      {"9223372036854775807ns1ns", ErrDurationRange},
      {"5124095576030431h", ErrDurationRange},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text << " parsed as " << d->count();
    EXPECT_TRUE(Is(d.error(), c.want)) << c.text << ": " << d.error().Text();
  }
}

TEST(DurationTest, FormatIsShortAndReadsBack) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  // Below one second a single unit carries the fraction, so 1500 ns is 1.5 microseconds. From one
  // second up, the units under the largest are written even when zero, as in "1h0m0s".
  // Duration::min() cannot be negated in 64 bits, so its digits need a wider or unsigned
  // magnitude.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {milliseconds(300), "300ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(1), "1s"},
      {seconds(60), "1m0s"},
      {minutes(1) + milliseconds(500), "1m0.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {-(hours(1) + minutes(30)), "-1h30m0s"},
      {-nanoseconds(1), "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Reading the text back must restore the exact tick count, including both extremes, so the
    // formatter may not round.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

}  // namespace
}  // namespace quilo::base
