// What YAML readers make of a plain (unquoted) scalar: the resolution rules
// the configuration decodes with, the test that a value written unquoted
// after "key: " reads back as exactly that text, and the quoted form the
// manifests write when it would not.
#pragma once

#include <string>
#include <string_view>

namespace brannow::yaml {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kString };

// The YAML 1.2 core schema: null (~, null, Null, NULL, empty), booleans
// (true/True/TRUE, false/...), integers (decimal, 0x, 0o), floats (decimal
// with fraction or exponent, .inf, .nan), else a string.
ScalarKind ResolveCore(std::string_view plain);

bool IsDecimalInt(std::string_view s);                                      // [-+]?[0-9]+
bool IsPrefixedInt(std::string_view s, std::string_view prefix, int base);  // 0x1F, 0o17
bool IsFloat(std::string_view s);  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?

// Why `text` cannot be one line of YAML text at all: bytes that are no
// UTF-8, a control character (U+0000..U+001F, U+007F..U+009F) or a line or
// paragraph separator. Empty when it can.
std::string LineTextProblem(std::string_view text);

// Why `text`, written unquoted after "key: " on one line of a block mapping,
// would not be read back as exactly that text by a YAML 1.1 or 1.2 reader
// (kubectl reads YAML 1.1): a null, boolean, number, timestamp or merge key
// form; a first character that opens another kind of node (an indicator);
// ": " or a final ":" (a nested mapping); " #" (a comment); a control,
// non-printable or invalid UTF-8 byte. Empty when the text reads back as
// itself.
std::string PlainTextProblem(std::string_view text);

// `text` as a scalar to write after "key: " on one line, read back by any
// YAML 1.1 or 1.2 reader as a string of exactly that text: as it is when
// PlainTextProblem finds nothing (so ordinary names look as always), else in
// double quotes, with a backslash before '"' and '\' and every character that
// is not printable written as an escape (\x.., \u...., \L, \P, \N).
// A byte that is no UTF-8 is written as \x.. too, which reads back as
// another character: callers refuse such text first.
std::string ScalarText(std::string_view text);

}  // namespace brannow::yaml
