/*
 * Checks ParseDuration and FormatDuration against tables of texts and nanosecond counts. The cases
 * crowd around the ends of the 64-bit range, where sums overflow, and around the wording of the
 * errors, which is compared in full.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace brannow {
namespace {

using namespace std::chrono_literals;

struct Good {
  const char* text;
  Duration want;
};

TEST(ParseDuration, AcceptsTheSyntax) {
  // The longest entry adds up to the largest count: 2562047h is 9223369200s, 47m brings it to
  // 9223372020s, and 16.854775807s makes 9223372036854775807ns. The negative side reaches one
  // nanosecond further. The two byte pairs before "s" are the micro sign and the Greek mu.
  const Good cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"90s", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"-2s", -2s},
      {"+5s", 5s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
      {"-9223372036854775807ns1ns", Duration(INT64_MIN)},
      {"4611686018427387904ns4611686018427387903ns", Duration(INT64_MAX)},
      {"0s", 0ns},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Has to stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct Bad {
  std::string text;
  const char* error;
};

TEST(ParseDuration, RejectsWithExactTexts) {
  // In "1.5.5s" the number ends at the second dot, where a unit should stand, hence the missing
  // unit. A blank counts as part of the unit, as in "5 minutes". Two terms of 2^63 sum to 2^64,
  // which wraps to 0 in 64 bits, so checking the final sum alone would miss it. Raw strings expect
  // a written-out escape such as \x01, while the last entry expects the byte 7F itself.
  const Bad cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"2d", R"(time: unknown unit "d" in duration "2d")"},
      {"5 minutes", R"(time: unknown unit " minutes" in duration "5 minutes")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // Sums that do not fit, also where the terms alone do (and the sum wraps).
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"5\"s", R"(time: unknown unit "\"s" in duration "5\"s")"},
      {"5\\", R"(time: unknown unit "\\" in duration "5\\")"},
      {"5\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
      {std::string("5\x01s"), R"(time: unknown unit "\x01s" in duration "5\x01s")"},
      {"1\x7fs", "time: unknown unit \"\x7fs\" in duration \"1\x7fs\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(ParseDuration, HugeInputIsAClearError) {
  // With 100000 digits the number overflows very early, and the parser must still return an
  // ordinary error.
  std::string digits(100000, '9');
  auto got = ParseDuration(digits + "s");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 matches only at the start, so the long quoted input after it is not
  // compared.
  EXPECT_EQ(got.error().Message().rfind("time: invalid duration ", 0), 0u);
}

TEST(FormatDuration, WritesLogText) {
  // Once a larger unit appears the smaller ones stay, even at zero: 90min gives "1h30m0s". Below a
  // second, one unit with a fraction is used. INT64_MIN has no positive counterpart in 64 bits, so
  // it fails if the sign is simply flipped.
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {-2s, "-2s"},
      {1500ms, "1.5s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace brannow
