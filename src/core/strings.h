// Small text helpers shared by the modules: ASCII case folding, trimming,
// hexadecimal digits, percent-decoding, backslash escapes, standard base64,
// and the cleaning and cutting of texts that come from peers.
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

// A text from a peer (a program's standard error, a server's error
// description, an HTTP reason) made safe to show: C0 controls other than tab
// and line feed, DEL and the C1 controls (U+0080-U+009F) are removed, and so
// are whole terminal escape sequences: CSI (ESC [ parameters, intermediates,
// final byte), OSC (ESC ] ... ended by BEL or ESC \\), and two-byte escapes.
// Everything else, invalid UTF-8 included, is kept byte for byte.
std::string CleanPeerText(std::string_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// `text` when it has at most `maxBytes` bytes; otherwise a prefix cut on a
// UTF-8 boundary followed by the marker " [cut: N bytes in all]", the whole
// result within `maxBytes` (for maxBytes of at least 64).
std::string CutText(std::string_view text, size_t maxBytes);

}  // namespace brannow
