/*
 * Runs the text helpers over tables of input and wanted output, with empty, boundary and malformed
 * rows beside the plain ones. Bad input shows in two ways: PercentDecode gives an empty optional,
 * DecodeBase64 a Result whose error text names a byte offset. The PercentDecode and CleanPeerText
 * rows with a NUL byte pass an explicit length, because a std::string made from a literal alone
 * ends at the first NUL.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace brannow {
namespace {

// U+0130 and U+212A (the Kelvin sign) are here because Unicode lower-casing maps them to an ASCII
// i and k. A fold that knew Unicode would change them, and with them the byte length of the text.
TEST(AsciiCase, FoldsOnlyASCIILetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"HTTPS", "https", "HTTPS"},
      {"Content-Type: x/Y", "content-type: x/y", "CONTENT-TYPE: X/Y"},
      {"@[`{09", "@[`{09", "@[`{09"},  // the neighbours of A-Z and a-z stay
      {"\u0130\u212a\u00e9\u0416", "\u0130\u212a\u00e9\u0416",
       "\u0130\u212a\u00e9\u0416"},  // non-ASCII bytes stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
}

// The last row differs only by the case bit as well: in UTF-8 the two letters are C3 89 and C3 A9,
// so masking 0x20 without first checking for a letter would call them equal.
TEST(AsciiCase, EqualsNoCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Authorization", "authorization", true},
      {"X-TRACE", "x-trace", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},  // a prefix is not equal
      {"@", "`", false},       // 0x40 and 0x60 differ by the case bit but are no letters
      {"\u00c9", "\u00e9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call catches a comparison that walks only the first argument: "abc" against
    // "abcd" would pass as equal in one order and not in the other.
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TrimBlanks, RemovesBlanksAndTabsAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""}, {" \t ", ""}, {"\t a b \t", "a b"}, {"\na\r", "\na\r"},  // line ends are no blanks
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << c.in;
}

TEST(HexDigitValue, EitherCase) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // Slash and colon border 0-9, @ and the backquote come just before A and a, and G and g just
  // after F and f, so a range check off by one fails here. The cast to int prints the byte's
  // number.
  for (char c : std::string("gG/:@`\x00 ")) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

// An empty optional means malformed input, which keeps it apart from the valid empty result of the
// first row. A percent sign needs two hex digits after it, so "100%" and "%4" fail for length and
// "%g0" for its first digit.
TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b%2Cc%2c", "a b,c,"},
      {"%00", std::string("\0", 1)},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%g0", std::nullopt},
      {"+", "+"},  // no form encoding
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

// Backslash and newline are escaped in both settings; a newline becomes a backslash and an n. The
// second column names further characters to put a backslash before, so the quote in the same input
// changes only in the third row.
TEST(EscapeBackslashes, Table) {
  struct Case {
    std::string in, also, out;
  } cases[] = {
      {"", "", ""},
      {"a\\b\nc\"d", "", "a\\\\b\\nc\"d"},
      {"a\\b\nc\"d", "\"", "a\\\\b\\nc\\\"d"},
      {"tab\tcr\r", "\"", "tab\tcr\r"},  // other control bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeBackslashes(c.in, c.also), c.out) << c.in;
}

TEST(Base64, DecodesStandardPaddedText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy\r\n", "foobar"},  // line breaks are skipped
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto d = DecodeBase64(c.in);
    // The assertion has to come before *d, as a failed Result holds no text to compare.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.out) << c.in;
    // Only rows without line breaks can be encoded back to their input, because the encoder puts
    // none in.
    if (c.in.find('\n') == std::string::npos) {
      EXPECT_EQ(EncodeBase64(c.out), c.in);
    }
  }
}

// The offset is not always that of a bad character. An incomplete group without padding is
// reported at its start (0 for "Zm9"), a missing second pad at the end of the text (3 for "Zg="),
// and a pad followed by other text at the pad (2 for "Zg=x").
TEST(Base64, RejectsWithTheOffendingOffset) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},  // padding missing
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet is not standard
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"not base64 at all", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto d = DecodeBase64(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err) << c.in;
  }
}

TEST(Base64, EncodesEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string text = EncodeBase64(all);
  // 256 bytes make 85 groups of three and one byte over: 86 groups of four characters, 344 in all,
  // the last one ending in two pads.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  auto back = DecodeBase64(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, all);
  EXPECT_EQ(EncodeBase64("user:p\xc3\xa4ss"), "dXNlcjpww6Rzcw==");
}

// A sequence has to go as a whole, or its parameters would stay behind as text such as "[31m". A
// C1 control encoded in UTF-8 loses just its own two bytes, so the "31m" after it stays. Some
// literals are split because a hex escape would otherwise take in the following a, c or 3.
TEST(CleanPeerText, RemovesControlsAndWholeEscapeSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {std::string("nul\0here", 8), "nulhere"},
      {"\x01\x07\x08\r\x1f\x7f", ""},
      {"red \x1b[31mERROR\x1b[0m done", "red ERROR done"},
      {"\x1b[1;2;3;38;5;196m!", "!"},
      {"\x1b[?25l\x1b[2J\x1b[Hclear", "clear"},  // private parameters
      {"title \x1b]0;owned\x07"
       "after",
       "title after"},                                   // OSC ended by BEL
      {"link \x1b]8;;http://x\x1b\\text", "link text"},  // OSC ended by ST
      {"\x1b"
       "cReset",
       "Reset"},  // two-byte escape
      {"end\x1b", "end"},
      {"\x1b[31", ""},  // cut-off CSI
      {"c1 \xc2\x85\xc2\x9b"
       "31m",
       "c1 31m"},                                                        // C1 controls (NEL, CSI)
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac"},  // NBSP, é, € stay
      {"bad \xff\xfe utf8", "bad \xff\xfe utf8"},                        // left to the writers
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPeerText(c.in), c.out) << c.in;
}

TEST(CutText, CutsOnUtf8BoundariesWithAMarker) {
  EXPECT_EQ(CutText("short", 64), "short");
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 300 bytes
  // The marker takes 24 bytes, so limits 64, 65 and 66 leave 40, 41 and 42 for text, which covers
  // every remainder of a three-byte character. At 64 no more than 39 bytes, 13 euro signs, can be
  // kept. 299 is one byte short of the whole text.
  for (size_t limit : {64, 65, 66, 100, 299}) {
    std::string cut = CutText(euros, limit);
    EXPECT_LE(cut.size(), limit);
    const std::string marker = " [cut: 300 bytes in all]";
    // Guards the subtractions below, which would wrap around as unsigned numbers if the text were
    // shorter than the marker.
    ASSERT_GT(cut.size(), marker.size());
    EXPECT_EQ(cut.substr(cut.size() - marker.size()), marker);
    EXPECT_EQ((cut.size() - marker.size()) % 3, 0u) << limit;  // whole characters only
  }
  // The euro sign fills bytes 2 to 4, so a limit of 4 falls inside it and the prefix steps back to
  // 2.
  EXPECT_EQ(Utf8Prefix("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(Utf8Prefix("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
  EXPECT_EQ(Utf8Prefix("abcdef", 3), "abc");
}

}  // namespace
}  // namespace brannow
