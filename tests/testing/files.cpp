#include "testing/files.h"

#include <fstream>
#include <sstream>

namespace brannow::testing {

std::string ReadFileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace brannow::testing
