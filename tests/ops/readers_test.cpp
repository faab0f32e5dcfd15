#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <string>

#include "ops/helpers.h"

namespace brannow::ops {
namespace {

using namespace std::chrono_literals;

Variables Vars(const char* json) { return boost::json::parse(json).as_object(); }

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc \t", "abc"},
      {"\t\n\v\f\r abc\r\n", "abc"},
      {"\xC2\x85\xC2\xA0"
       "abc\xC2\xA0",
       "abc"},                                                     // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},              // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028/9, U+202F, U+205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                          // U+3000
      {"a b", "a b"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                                     // U+200B (zero width) is not white space
      {"\xD0\xBF\xD1\x80", "\xD0\xBF\xD1\x80"},  // Cyrillic ends with a byte like 0x80
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << '"' << c.in << '"';
}

TEST(RequiredStringTest, Cases) {
  struct Case {
    const char* vars;  // null for absent variables
    const char* want;  // value, or the error text when error is set
    bool error;
  };
  const Case cases[] = {
      {R"({"name":"  abc  "})", "abc", false},
      {R"({"name":"vault-auth"})", "vault-auth", false},
      {R"({"name":"   "})", "name is required", true},
      {R"({"name":""})", "name is required", true},
      {R"({"other":"x"})", "name is required", true},
      {nullptr, "name is required", true},
      {R"({})", "name is required", true},
      {R"({"name":null})", "name must be a string", true},
      {R"({"name":5})", "name must be a string", true},
      {R"({"name":true})", "name must be a string", true},
      {R"({"name":["a"]})", "name must be a string", true},
      {R"({"name":{"a":"b"}})", "name must be a string", true},
      {R"({"Name":"x"})", "name is required", true},  // keys are exact
  };
  for (const auto& c : cases) {
    Variables vars = c.vars ? Vars(c.vars) : Variables();
    auto got = requiredString(vars, "name");
    if (c.error) {
      ASSERT_FALSE(got.ok()) << (c.vars ? c.vars : "absent");
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OptionalStringTest, Cases) {
  struct Case {
    const char* vars;
    std::string value;
    bool present;
  };
  const Case cases[] = {
      {R"({"ns":" team-a "})", "team-a", true},
      {R"({"ns":5})", "", false},
      {R"({"ns":null})", "", false},
      {R"({"ns":" \t"})", "", false},
      {R"({})", "", false},
      {nullptr, "", false},
  };
  for (const auto& c : cases) {
    Variables vars = c.vars ? Vars(c.vars) : Variables();
    auto [value, present] = optionalString(vars, "ns");
    EXPECT_EQ(value, c.value) << (c.vars ? c.vars : "absent");
    EXPECT_EQ(present, c.present) << (c.vars ? c.vars : "absent");
  }
}

TEST(DurationFromVariablesTest, Cases) {
  struct Case {
    const char* vars;
    Duration want;
    const char* error;  // whole error text, or null
  };
  const Duration fb = 2min;
  const Case cases[] = {
      {R"({"timeout":"90s"})", 90s, nullptr},
      {R"({"timeout":" 1h30m "})", 90min, nullptr},
      {R"({"timeout":"300ms"})", 300ms, nullptr},
      {R"({"timeout":"0"})", 0s, nullptr},
      {R"({"timeout":"-5s"})", -5s, nullptr},
      {R"({"timeout":""})", fb, nullptr},
      {R"({"timeout":"   "})", fb, nullptr},
      {R"({"timeout":30})", fb, nullptr},
      {R"({"timeout":null})", fb, nullptr},
      {R"({})", fb, nullptr},
      {nullptr, fb, nullptr},
      {R"({"timeout":"30"})",
       {},
       R"(timeout must be a valid duration: time: missing unit in duration "30")"},
      {R"({"timeout":"2d"})",
       {},
       R"(timeout must be a valid duration: time: unknown unit "d" in duration "2d")"},
      {R"({"timeout":"5 minutes"})",
       {},
       R"(timeout must be a valid duration: time: unknown unit " minutes" in duration "5 minutes")"},
      {R"({"timeout":"abc"})",
       {},
       R"(timeout must be a valid duration: time: invalid duration "abc")"},
  };
  for (const auto& c : cases) {
    Variables vars = c.vars ? Vars(c.vars) : Variables();
    auto got = durationFromVariables(vars, "timeout", fb);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.vars;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want) << (c.vars ? c.vars : "absent");
    }
  }
}

TEST(DurationFromVariablesTest, KeepsTheParserErrorAsCause) {
  auto got = durationFromVariables(Vars(R"({"t":"x"})"), "t", 1s);
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().Cause());
  EXPECT_EQ(got.error().Cause().Message(), R"(time: invalid duration "x")");
}

}  // namespace
}  // namespace brannow::ops
