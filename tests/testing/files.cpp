#include "testing/files.h"

#include "core/file.h"

namespace brannow::testing {

std::string ReadFileContents(const std::string& path) {
  auto content = ReadFile(path);
  return content ? std::move(*content) : std::string();
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace brannow::testing
