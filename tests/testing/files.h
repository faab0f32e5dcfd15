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

// A fresh directory under /tmp named after prefix, removed with all it holds
// when the object ends.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes text to Path()/name and returns that file's path.
  std::string Write(const std::string& name, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace brannow::testing
