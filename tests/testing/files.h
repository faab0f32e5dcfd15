// Small file helpers for test fixtures.
#pragma once

#include <string>

namespace brannow::testing {

// The whole content of the file at path, as bytes; empty when it is missing
// or cannot be read.
std::string ReadFileContents(const std::string& path);

}  // namespace brannow::testing
