/*
 * Decides what a YAML reader would make of an unquoted text, and picks the plain or the
 * double-quoted form for writing it. Small recognisers for nulls, booleans, numbers and timestamps
 * feed two different answers: ResolveCore applies the narrow YAML 1.2 core schema, while
 * PlainTextProblem also refuses the wider forms of YAML 1.1. So "yes" is a string to the first and
 * a boolean to the second. ScalarText asks PlainTextProblem and turns to double quotes when a
 * reason comes back. The functions share no state.
 */
#include "yaml/scalar.h"

#include <array>
#include <cstdint>

#include "core/quote.h"
#include "core/strings.h"

namespace brannow::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The comparison is exact, so each accepted upper and lower case spelling has to be listed: "True"
// matches the boolean set, "tRUE" does not.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto w : set) {
    if (s == w) return true;
  }
  return false;
}

bool IsNullText(std::string_view s) { return OneOf(s, {"", "~", "null", "Null", "NULL"}); }

bool IsCoreBool(std::string_view s) {
  return OneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

// YAML 1.1 adds these; kubectl's reader takes them as booleans.
bool IsYAML11Bool(std::string_view s) {
  return IsCoreBool(s) || OneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on",
                                    "On", "ON", "off", "Off", "OFF"});
}

bool IsSpecialFloat(std::string_view s) {
  return OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                   ".nan", ".NaN", ".NAN"});
}

bool AllOf(std::string_view s, std::string_view alphabet) {
  // An empty text has no character that could fail the loop, so it needs its own refusal.
  if (s.empty()) return false;
  for (char c : s) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// [0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?: YAML 1.1's base-60 numbers.
bool IsSexagesimal(std::string_view s) {
  // "1:30" passes: "1" is the head and ":30" one group. "1:234" fails, because a group stops after
  // two digits and the "4" left over is neither a colon nor a dot.
  size_t i = 0;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    size_t len = i - start;
    // A two-digit group must stay below 60, so its first digit is at most 5: "1:59" passes, "1:60"
    // does not.
    if (len == 0 || (len == 2 && s[start] > '5')) return false;
    ++groups;
  }
  // Without a colon this is an ordinary number, which IsAnyNumber tests by other means.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Any number form of YAML 1.1 or 1.2 (and of the Go reader kubectl uses,
// which drops every "_" before reading a number).
bool IsAnyNumber(std::string_view s) {
  if (IsSpecialFloat(s)) return true;
  std::string_view body = s;
  // The patterns below start at a digit, so the sign goes first; "-1:30" is then tested as "1:30".
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (IsSexagesimal(body)) return true;
  // "1_000" becomes "1000" and "0x_1F" becomes "0x1F" before the tests below. A lone "_" leaves
  // nothing, which IsFloat refuses.
  std::string digits;
  for (char c : body) {
    if (c != '_') digits.push_back(c);
  }
  if (IsFloat(digits)) return true;  // also plain decimal integers
  // More than two characters means at least one digit after the prefix, so a bare "0x" is no
  // number. Forms like "017" never get here, since IsFloat has already taken them.
  if (digits.size() > 2 && digits[0] == '0') {
    std::string_view rest = std::string_view(digits).substr(2);
    switch (digits[1]) {
      case 'x':
      case 'X':
        return AllOf(rest, "0123456789abcdefABCDEF");
      case 'o':
      case 'O':
        return AllOf(rest, "01234567");
      case 'b':
      case 'B':
        return AllOf(rest, "01");
      default:
        break;
    }
  }
  return false;
}

// A YAML 1.1 timestamp: a date "2001-12-14", alone or followed by a time.
bool IsTimestamp(std::string_view s) {
  // Month and day may have one digit or two, and their ranges are not checked: "2001-1-2" and
  // "2001-99-99" both match.
  size_t i = 0;
  for (; i < 4; ++i) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
  }
  for (int part = 0; part < 2; ++part) {
    if (i >= s.size() || s[i] != '-') return false;
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    if (i == start) return false;
  }
  // What follows the separator is not examined, so "2001-12-14 notes" counts as a timestamp too
  // and ends up quoted. The size test comes first, so s[i] is not read past the end.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// The length of the UTF-8 character at s[i] and its code point; 0 when the
// bytes there are not valid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  // The caller must pass i below s.size(). For the bytes C3 A9 the lead byte leaves 3, and (3 <<
  // 6) | 0x29 gives U+00E9 with length 2. When 0 is returned, cp may hold a partial value.
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + 1] up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms, surrogates or values above U+10FFFF. E0
  // 80 80, for instance, has valid continuation bytes but yields 0, which needs one byte, not
  // three.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

bool IsDecimalInt(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // True for the empty text and for a lone sign, neither of which has a digit.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

bool IsPrefixedInt(std::string_view s, std::string_view prefix, int base) {
  // Using <= demands at least one digit after the prefix. No sign is skipped, so ResolveCore takes
  // "-0x1F" as a string.
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
  for (char c : s.substr(prefix.size())) {
    const int d = HexDigitValue(c);
    if (d < 0 || d >= base) return false;
  }
  return true;
}

bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  }
  // A digit on either side of the dot is enough: "1." and ".5" pass, "." does not. Plain integers
  // pass as well, so a caller that tells the two apart must ask IsDecimalInt first.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are strings while "1e5" is a
    // float.
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

ScalarKind ResolveCore(std::string_view s) {
  if (IsNullText(s)) return ScalarKind::kNull;
  if (IsCoreBool(s)) return ScalarKind::kBool;
  // Integers are tested before floats because IsFloat also accepts "12".
  if (IsDecimalInt(s) || IsPrefixedInt(s, "0x", 16) || IsPrefixedInt(s, "0o", 8)) {
    return ScalarKind::kInt;
  }
  if (IsFloat(s) || IsSpecialFloat(s)) return ScalarKind::kFloat;
  return ScalarKind::kString;
}

std::string LineTextProblem(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) return "must be valid UTF-8 text";
    // The test is on code points, not bytes: U+0085 arrives as C2 85, and the byte 85 can also be
    // part of an ordinary character. A tab is below 0x20 and is refused too.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      return "must not contain control characters or line separators";
    }
    i += len;
  }
  return {};
}

std::string PlainTextProblem(std::string_view text) {
  // Characters first: they decide whether the line stays one line.
  if (std::string problem = LineTextProblem(text); !problem.empty()) return problem;
  // LineTextProblem has accepted the text, so DecodeUTF8 cannot return 0 here; a zero length would
  // keep this loop from advancing.
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, cp);
    if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      return "must not contain non-printable characters";
    }
    i += len;
  }
  // Must precede front() and back(), which are undefined on an empty view.
  if (text.empty()) return "must not be empty";
  if (text.front() == ' ' || text.back() == ' ') return "must not begin or end with a blank";

  auto quoted = [&] { return Quote(text); };
  if (IsNullText(text)) return "would be read by YAML as null, not as the text " + quoted();
  if (IsYAML11Bool(text)) return "would be read by YAML as a boolean, not as the text " + quoted();
  if (IsAnyNumber(text)) return "would be read by YAML as a number, not as the text " + quoted();
  if (IsTimestamp(text)) {
    return "would be read by YAML as a timestamp, not as the text " + quoted();
  }
  // Neither "<" nor "=" is in the indicator list below, so these two need a test of their own.
  if (text == "<<" || text == "=") {
    return "would be read by YAML as a merge or value key, not as the text " + quoted();
  }

  // A plain scalar may not begin with an indicator; "-", "?" and ":" only
  // when a non-blank follows.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  const char first = text.front();
  if (kIndicators.find(first) != std::string_view::npos) {
    // "-x" may start a plain scalar, but "- x" and a lone "-" may not.
    bool leadsPlain =
        (first == '-' || first == '?' || first == ':') && text.size() > 1 && text[1] != ' ';
    if (!leadsPlain) {
      // With a blank behind it the message shows both characters, so "- x" is reported as
      // beginning with "- ".
      if (text.size() > 1 && text[1] == ' ') {
        return "must not begin with " + Quote(text.substr(0, 2));
      }
      return "must not begin with " + Quote(text.substr(0, 1));
    }
  }
  if (text.find(": ") != std::string_view::npos) return "must not contain \": \"";
  // The search for ": " misses a colon at the very end, where the line break does the work of the
  // blank.
  if (text.back() == ':') return "must not end with \":\"";
  if (text.find(" #") != std::string_view::npos) return "must not contain \" #\"";
  return {};
}

std::string ScalarText(std::string_view text) {
  if (PlainTextProblem(text).empty()) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUTF8(text, i, cp);
    if (len == 0) {  // not UTF-8: the byte alone, escaped, keeps the line whole
      cp = static_cast<unsigned char>(text[i]);
      len = 1;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0x85) {
      // Has to come before the \x branch, whose range also covers 0x85.
      out += "\\N";
    } else if (cp == 0x2028) {
      out += "\\L";
    } else if (cp == 0x2029) {
      out += "\\P";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\x";
      // cp is at most 0x9F here, so both halves are valid indexes: 0x07 gives "07".
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xF]);
    } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace brannow::yaml
