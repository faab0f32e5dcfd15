/*
 * Fixture helpers that read files, quote text for the shell and keep a scratch directory for an
 * object's lifetime; failures to create or write throw, while failed reads and removals stay
 * silent.
 */
#include "testing/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/";
  tmpl.append(prefix).append("-XXXXXX");
  // mkdtemp overwrites the X's in place, so tmpl then holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Passing an error code keeps remove_all from throwing filesystem errors out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, std::string_view text) const {
  std::string p = path_;
  p.append("/").append(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing here brings out write errors before the path is returned.
  if (!out.flush()) throw std::runtime_error("writing " + p + " failed");
  return p;
}

}  // namespace brannow::testing
