// What YAML readers make of a plain (unquoted) scalar: the resolution rules
// the configuration decodes with, and the test that a value written unquoted
// after "key: " reads back as exactly that text, for the manifests.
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

// Why `text`, written unquoted after "key: " on one line of a block mapping,
// would not be read back as exactly that text by a YAML 1.1 or 1.2 reader
// (kubectl reads YAML 1.1): a null, boolean, number, timestamp or merge key
// form; a first character that opens another kind of node (an indicator);
// ": " or a final ":" (a nested mapping); " #" (a comment); a control,
// non-printable or invalid UTF-8 byte. Empty when the text reads back as
// itself.
std::string PlainTextProblem(std::string_view text);

}  // namespace brannow::yaml
