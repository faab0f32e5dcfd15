// Quoting of texts for error messages, in the style of Go's strconv.Quote.
#pragma once

#include <string>
#include <string_view>

namespace brannow {

// The text in double quotes: '"' and '\\' get a backslash; \a \b \f \n \r \t
// \v keep their short escapes; other control bytes and invalid UTF-8 bytes
// become \xNN; characters that print nothing visible (C1 controls, spaces
// other than the ASCII blank, line and paragraph separators, format controls
// such as U+200B and U+FEFF, private use, noncharacters) become \uNNNN or
// \UNNNNNNNN; all other characters, non-ASCII included, stay as they are.
std::string Quote(std::string_view text);

}  // namespace brannow
