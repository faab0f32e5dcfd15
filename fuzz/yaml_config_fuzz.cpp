// The configuration file: any text either decodes onto the record or fails
// with an error that names the file and a line, within the loader's bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/config.h"

using namespace brannow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  service::Config cfg;
  Error err = service::ParseYAML(cfg, text, "fuzz.yaml");
  if (!err) return 0;
  const auto* fe = err.As<service::FileError>();
  if (fe == nullptr || fe->Line() < 1 || fe->Path() != "fuzz.yaml") std::abort();
  return 0;
}
