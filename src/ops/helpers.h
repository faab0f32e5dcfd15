// Readers of a command's input variables, shared by all operation handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/duration.h"
#include "core/error.h"
#include "servicekit/messages.h"

namespace brannow::ops {

// Trims Unicode white space (blank, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view s);

// The trimmed text under key; "<key> is required" when missing or blank,
// "<key> must be a string" when not text.
Result<std::string> requiredString(const Variables& vars, std::string_view key);

// The trimmed text and true when present as non-blank text; else "", false.
std::pair<std::string, bool> optionalString(const Variables& vars, std::string_view key);

// The duration under key, fallback when absent/blank/not text;
// "<key> must be a valid duration: <parser error>" when unparsable.
Result<Duration> durationFromVariables(const Variables& vars, std::string_view key,
                                       Duration fallback);

// "<key> must not contain NUL bytes" when value holds one: a program
// argument or a file name would end at it, and a shorter text than the one
// given would be used.
Error RefuseNUL(std::string_view key, std::string_view value);

// "k8s_config_path", when it is given (as optionalString reads it), must
// name a file inside root, as read-local-file's paths do: no NUL, inside
// root once made absolute and cleaned, and no link on the way out of it
// (checked by resolving it beneath root now; the tool opens it afterwards).
// A file that does not exist or cannot be opened is left to the tool.
Error CheckKubeconfigPath(const Variables& vars, const std::string& root);

}  // namespace brannow::ops
