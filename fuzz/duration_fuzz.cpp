// Duration texts: every text is parsed or refused with the parser's error
// text, and every parsed duration's log form reads back as the same count.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.h"

using namespace brannow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ParseDuration(text);
  if (!d.ok()) {
    const std::string msg = d.error().Message();
    if (msg.rfind("time: ", 0) != 0) std::abort();
    // The quoted input ends the message.
    const std::string quoted = QuoteDurationText(text);
    if (msg.size() < quoted.size() ||
        msg.compare(msg.size() - quoted.size(), quoted.size(), quoted) != 0) {
      std::abort();
    }
    return 0;
  }
  auto again = ParseDuration(FormatDuration(*d));
  if (!again.ok() || *again != *d) std::abort();
  return 0;
}
