/*
 * Checks how a scalar's text and its meaning relate in both directions: the kind a plain text
 * resolves to, whether a text can stand unquoted, and the form in which ScalarText writes it.
 * PlainTextProblem is stricter than ResolveCore: "no", "1_000" and "1:30" are strings to
 * ResolveCore, yet are refused unquoted because YAML 1.1 readers take them for a boolean or
 * numbers. The last test closes the loop by giving ScalarText's output to ParseTree and comparing
 * the text that comes back.
 */
#include "yaml/scalar.h"
#include "yaml/tree.h"

#include <gtest/gtest.h>

namespace brannow::yaml {
namespace {

// Near misses stand beside the matches: "nULL" mixes case in a way the core schema does not list,
// "0o8" has a digit that is not octal, "1e" lacks the digits of its exponent and "." has no digit
// at all. Each of them falls through to a string.
TEST(ResolveCore, CoreSchema) {
  struct Case {
    std::string text;
    ScalarKind kind;
  } cases[] = {
      {"", ScalarKind::kNull},
      {"~", ScalarKind::kNull},
      {"null", ScalarKind::kNull},
      {"NULL", ScalarKind::kNull},
      {"nULL", ScalarKind::kString},
      {"true", ScalarKind::kBool},
      {"False", ScalarKind::kBool},
      {"yes", ScalarKind::kString},  // a boolean in YAML 1.1 only
      {"0", ScalarKind::kInt},
      {"-12", ScalarKind::kInt},
      {"+7", ScalarKind::kInt},
      {"0x1F", ScalarKind::kInt},
      {"0o17", ScalarKind::kInt},
      {"0o8", ScalarKind::kString},
      {"0b101", ScalarKind::kString},
      {"1_000", ScalarKind::kString},
      {"1.5", ScalarKind::kFloat},
      {".5", ScalarKind::kFloat},
      {"1e3", ScalarKind::kFloat},
      {"1e", ScalarKind::kString},
      {"-.inf", ScalarKind::kFloat},
      {".NaN", ScalarKind::kFloat},
      {".", ScalarKind::kString},
      {"1:30", ScalarKind::kString},
      {"2001-12-14", ScalarKind::kString},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveCore(c.text), c.kind) << c.text;
}

// An empty reason means the text can stand plain. Indicators count only by position: "-a", "?a"
// and ":a" pass because no blank follows the first character, "a:b" because none follows the
// colon, and "a#b" because none precedes the hash. The no-break space in the last text is not a
// blank to YAML.
TEST(PlainTextProblem, TextsThatReadBackAsThemselves) {
  for (const char* text : {"vault-auth", "kube-system", "a\"b'[c]{d}!&#", "a-", "-a", "?a", ":a",
                           "a:b", "a#b", "1.2.3", "0x", "yess", "имя\u00a0x"}) {
    EXPECT_EQ(PlainTextProblem(text), "") << text;
  }
}

// Why each text, written unquoted after "key: ", would not read back as itself.
TEST(PlainTextProblem, Table) {
  // Reasons are compared whole, so a reworded message needs its rows changed too. A reason quotes
  // the indicator, not the value: ">-" is refused for ">", while "- a" is refused for "- " with
  // its blank, since "-a" alone would pass. EF BB BF and EF BF BE are well-formed UTF-8 for U+FEFF
  // and U+FFFE, so they are refused as non-printable and not as invalid text.
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {"null", R"(would be read by YAML as null, not as the text "null")"},
      {"Null", R"(would be read by YAML as null, not as the text "Null")"},
      {"NULL", R"(would be read by YAML as null, not as the text "NULL")"},
      {"~", R"(would be read by YAML as null, not as the text "~")"},
      {"true", R"(would be read by YAML as a boolean, not as the text "true")"},
      {"no", R"(would be read by YAML as a boolean, not as the text "no")"},
      {"y", R"(would be read by YAML as a boolean, not as the text "y")"},
      {"OFF", R"(would be read by YAML as a boolean, not as the text "OFF")"},
      {"123", R"(would be read by YAML as a number, not as the text "123")"},
      {"-1", R"(would be read by YAML as a number, not as the text "-1")"},
      {"0x1f", R"(would be read by YAML as a number, not as the text "0x1f")"},
      {"0o17", R"(would be read by YAML as a number, not as the text "0o17")"},
      {"0b101", R"(would be read by YAML as a number, not as the text "0b101")"},
      {"1_000", R"(would be read by YAML as a number, not as the text "1_000")"},
      {"1e3", R"(would be read by YAML as a number, not as the text "1e3")"},
      {"1.5", R"(would be read by YAML as a number, not as the text "1.5")"},
      {".5", R"(would be read by YAML as a number, not as the text ".5")"},
      {".inf", R"(would be read by YAML as a number, not as the text ".inf")"},
      {".NaN", R"(would be read by YAML as a number, not as the text ".NaN")"},
      {"1:30", R"(would be read by YAML as a number, not as the text "1:30")"},
      {"2001-12-14", R"(would be read by YAML as a timestamp, not as the text "2001-12-14")"},
      {"<<", R"(would be read by YAML as a merge or value key, not as the text "<<")"},
      {"#x", R"(must not begin with "#")"},
      {"|", R"(must not begin with "|")"},
      {">", R"(must not begin with ">")"},
      {">-", R"(must not begin with ">")"},
      {"*a", R"(must not begin with "*")"},
      {"%a", R"(must not begin with "%")"},
      {"@a", R"(must not begin with "@")"},
      {"`a", R"(must not begin with "`")"},
      {",a", R"(must not begin with ",")"},
      {"]a", R"(must not begin with "]")"},
      {"}a", R"(must not begin with "}")"},
      {"-", R"(must not begin with "-")"},
      {"- a", R"(must not begin with "- ")"},
      {"? a", R"(must not begin with "? ")"},
      {":", R"(must not begin with ":")"},
      {"a: b", R"(must not contain ": ")"},
      {"a:", R"(must not end with ":")"},
      {"a\xEF\xBB\xBF", "must not contain non-printable characters"},
      {"a\xEF\xBF\xBE", "must not contain non-printable characters"},
      {"", "must not be empty"},
      {" a", "must not begin or end with a blank"},
      {"a ", "must not begin or end with a blank"},
      {"a\nb", "must not contain control characters or line separators"},
      {"a\u2028b", "must not contain control characters or line separators"},
      {"a\xff", "must be valid UTF-8 text"},
      {"a\xc0\x80", "must be valid UTF-8 text"},  // an overlong form
      {"vault #x", R"(must not contain " #")"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainTextProblem(c.value), c.reason) << c.value;
}

// Plain when the text reads back as itself, else double-quoted with escapes;
// whatever the form, a YAML reader gets exactly the text back.
TEST(ScalarText, QuotesOnlyWhatWouldBeMisreadAndReadsBack) {
  // The written column includes the quotes, if there are any. Inside them, \N, \L and \P are
  // YAML's short escapes for U+0085, U+2028 and U+2029, a tab becomes \x09, and printable Cyrillic
  // stays as it is. The value with a NUL is built with its length, 3, because a plain C string
  // would end at "a".
  struct Case {
    std::string value, written;
  } cases[] = {
      {"vault-auth", "vault-auth"},
      {"system:auth-delegator", "system:auth-delegator"},
      {"no", R"("no")"},
      {"0123", R"("0123")"},
      {"null", R"("null")"},
      {"a: b", R"("a: b")"},
      {"\"q\\", R"("\"q\\")"},
      {" a", R"(" a")"},
      {"a\tb", R"("a\x09b")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"a\u0085b\u2028c\u2029d", R"("a\Nb\Lc\Pd")"},
      {"a\xEF\xBB\xBF", R"("a\uFEFF")"},
      {"имя: x", "\"имя: x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScalarText(c.value), c.written) << c.value;
    // The second key shows that the scalar ends where it should: a missing closing quote or a
    // stray line break would disturb the next entry, and the count of two would fail.
    auto tree = ParseTree("k: " + ScalarText(c.value) + "\nnext: 1\n");
    // Both halves are needed before the tree is used, since ParseTree can succeed with a null
    // root.
    ASSERT_TRUE(tree.ok() && *tree) << c.value;
    ASSERT_EQ((*tree)->entries.size(), 2u) << c.value;
    EXPECT_EQ((*tree)->entries[0].second->text, c.value);
  }
}

}  // namespace
}  // namespace brannow::yaml
