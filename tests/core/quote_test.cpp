/*
 * Runs Quote over a table of strings and compares the double-quoted result, from plain text to
 * control bytes and malformed UTF-8.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace brannow {
namespace {

TEST(Quote, Table) {
  // Raw literals spell the escapes out: a one-byte \x1b input must become the four characters
  // \x1b.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"/workspace/kubeconfig", R"("/workspace/kubeconfig")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},                             // not UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // a surrogate is no character
      {"\u00e9\u0416\U0001F600", "\"\u00e9\u0416\U0001F600\""},  // printable, kept
      {"\u0085\u2028\u2029\ufeff", R"("\u0085\u2028\u2029\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace brannow
