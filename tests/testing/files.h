// Small file and script helpers for test fixtures.
#pragma once

#include <string>
#include <string_view>

namespace brannow::testing {

// The whole content of the file at path, as bytes; empty when it is missing
// or cannot be read.
std::string ReadFileContents(const std::string& path);

// The text in single quotes for sh, each embedded quote closed, escaped and
// reopened ('\'').
std::string ShellQuote(std::string_view text);

}  // namespace brannow::testing
