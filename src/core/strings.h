// Small text helpers shared by the modules: ASCII case folding, trimming,
// hexadecimal digits, percent-decoding, backslash escapes and standard base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brannow {

// A-Z and a-z folded; every other byte, non-ASCII included, stays as it is
// (the same as std::tolower/std::toupper in the "C" locale).
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The text without blanks and tabs at either end (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// "%XX" escapes (either case) decoded, every other byte kept; nullopt when a
// '%' is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Backslash escapes for line-based text formats: a backslash becomes "\\\\",
// a line feed "\\n", and each byte listed in `alsoEscaped` gets a backslash
// before it; all else stays as it is.
std::string EscapeBackslashes(std::string_view text, std::string_view alsoEscaped = {});

// Standard base64 (RFC 4648) with padding.
std::string EncodeBase64(std::string_view bytes);
// Line feeds and carriage returns are skipped; any other byte outside the
// alphabet, missing or misplaced padding fails with "illegal base64 data at
// input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace brannow
