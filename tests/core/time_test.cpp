/*
 * Checks the formatting and parsing of times against one fixed moment, k2026. The formatters
 * follow the process's local zone, so tests that format hold a ZoneGuard for as long as they do.
 * Parsing needs no guard, since the text carries its own offset.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brannow {
namespace {

// Sets TZ for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it localtime_r may go on using the zone it
    // already has.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

constexpr int64_t k2026 = 1798680306;  // 2026-12-31T01:25:06Z

TEST(Time, FormatsRFC3339NanoWithTrimmedFraction) {
  ZoneGuard utc("UTC");
  const std::pair<int32_t, const char*> cases[] = {
      {0, "2026-12-31T01:25:06Z"},
      {500000000, "2026-12-31T01:25:06.5Z"},
      {123456789, "2026-12-31T01:25:06.123456789Z"},
      {1000, "2026-12-31T01:25:06.000001Z"},
  };
  for (const auto& [nanos, want] : cases) {
    EXPECT_EQ(FormatRFC3339Nano(Timestamp::FromUnix(k2026, nanos)), want);
  }
  // The fraction is dropped, not rounded: 999999999 nanoseconds do not carry into second 07.
  EXPECT_EQ(FormatRFC3339Seconds(Timestamp::FromUnix(k2026, 999999999)), "2026-12-31T01:25:06Z");
  EXPECT_EQ(FormatPlainLogTime(Timestamp::FromUnix(k2026)), "2026/12/31 01:25:06");
}

// Each block ends its guard before the next zone is set, so the guards never overlap.
TEST(Time, FormatsLocalZoneOffsets) {
  {
    ZoneGuard moscow("Europe/Moscow");
    EXPECT_EQ(FormatRFC3339Nano(Timestamp::FromUnix(k2026, 250000000)),
              "2026-12-31T04:25:06.25+03:00");
    EXPECT_EQ(FormatPlainLogTime(Timestamp::FromUnix(k2026)), "2026/12/31 04:25:06");
  }
  {
    // A negative offset with a half hour: 01:25:06 less 3:30 is 21:55:06 on the day before, and
    // the minutes must not get a sign of their own.
    ZoneGuard ny("America/St_Johns");
    EXPECT_EQ(FormatRFC3339Seconds(Timestamp::FromUnix(k2026)), "2026-12-30T21:55:06-03:30");
  }
}

// The rows with offsets name the same moment as the first: 21:55:06 plus 3:30 is 01:25:06 the next
// day. Digits after the ninth of a fraction are cut off. A default Timestamp stands for year 1,
// not for 1970, which has its own row.
TEST(Time, ParsesRFC3339) {
  const std::pair<const char*, Timestamp> cases[] = {
      {"2026-12-31T01:25:06Z", {k2026, 0}},
      {"2026-12-31T04:25:06+03:00", {k2026, 0}},
      {"2026-12-30T21:55:06-03:30", {k2026, 0}},
      {"2026-12-31T01:25:06.5Z", {k2026, 500000000}},
      {"2026-12-31T01:25:06.123456789123Z", {k2026, 123456789}},
      {"0001-01-01T00:00:00Z", Timestamp{}},
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().Message();
    EXPECT_EQ(got->seconds, want.seconds) << text;
    EXPECT_EQ(got->nanos, want.nanos) << text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, RejectsWhatIsNotRFC3339) {
  const char* cases[] = {
      "",
      "2026-12-31",
      "2026-12-31T01:25:06",       // no zone
      "2026-12-31 01:25:06Z",      // blank instead of T
      "2026-12-31T01:25:06.Z",     // point without digits
      "2026-13-01T00:00:00Z",      // month
      "2023-02-29T00:00:00Z",      // not a leap year
      "2026-12-31T24:00:00Z",      // hour
      "2026-12-31T01:60:00Z",      // minute
      "2026-12-31T01:25:06+0300",  // offset without colon
      "2026-12-31T01:25:06Zjunk",  // trailing text
      "26-12-31T01:25:06Z",
  };
  for (const char* text : cases) {
    auto got = ParseRFC3339(text);
    EXPECT_FALSE(got.ok()) << text;
    // EXPECT_FALSE does not end the test, so the error is read only where there is one.
    if (!got.ok()) {
      EXPECT_NE(got.error().Message().find("RFC 3339"), std::string::npos);
    }
  }
}

TEST(Time, NowIsAfterTheEpochAndNormalised) {
  Timestamp t = Timestamp::Now();
  // A loose lower bound, in January 2017, that only a badly wrong clock or epoch would miss.
  EXPECT_GT(t.seconds, k2026 - 10LL * 365 * 86400);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
}

}  // namespace
}  // namespace brannow
