// RFC 3339 reading: every accepted text is an instant whose written form (in
// the local zone, here UTC) reads back as the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.h"

using namespace brannow;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseRFC3339(text);
  if (!t.ok()) return 0;
  if (t->nanos < 0 || t->nanos > 999'999'999) std::abort();
  std::string written = FormatRFC3339Nano(*t);
  // An offset can move an instant of year 0000 or 9999 out of the four-digit
  // years that the text form has; those are not read back.
  if (written.size() < 20 || written[4] != '-' || written[0] == '-') return 0;
  auto back = ParseRFC3339(written);
  if (!back.ok() || !(*back == *t)) std::abort();
  if (FormatRFC3339Seconds(*t).empty()) std::abort();
  return 0;
}
