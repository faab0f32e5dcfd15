// "traceparent" values: the reader accepts exactly the well-formed texts (as
// checked here character by character), the ids it returns are the ones
// written, and the value it writes back reads as the same trace, span and
// flags.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otel/span_context.h"

using namespace brannow::otel;

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

// version "-" trace-id "-" parent-id "-" trace-flags, for version 00 nothing
// more; a later version may go on after a "-"; version ff is invalid, as are
// all-zero ids.
bool WellFormed(std::string_view s) {
  if (s.size() < 55) return false;
  if (!AllHex(s.substr(0, 2)) || s.substr(0, 2) == "ff") return false;
  if (s[2] != '-' || s[35] != '-' || s[52] != '-') return false;
  if (!AllHex(s.substr(3, 32)) || !AllHex(s.substr(36, 16)) || !AllHex(s.substr(53, 2))) {
    return false;
  }
  if (s.substr(3, 32) == std::string(32, '0') || s.substr(36, 16) == std::string(16, '0')) {
    return false;
  }
  if (s.substr(0, 2) == "00") return s.size() == 55;
  return s.size() == 55 || s[55] == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tp = ParseTraceparent(text);
  if (tp.has_value() != WellFormed(text)) std::abort();
  if (!tp) return 0;
  if (!tp->trace_id.IsValid() || !tp->span_id.IsValid() || tp->version == 0xff) std::abort();
  if (tp->trace_id.Hex() != text.substr(3, 32) || tp->span_id.Hex() != text.substr(36, 16)) {
    std::abort();
  }

  SpanContext sc;
  sc.trace_id = tp->trace_id;
  sc.span_id = tp->span_id;
  sc.flags = tp->flags;
  // Written back as version 00 with the same ids and flags.
  const std::string written = FormatTraceparent(sc);
  if (written != "00" + std::string(text.substr(2, 53))) std::abort();
  auto again = ParseTraceparent(written);
  if (!again || again->version != 0 || again->trace_id != tp->trace_id ||
      again->span_id != tp->span_id || again->flags != tp->flags) {
    std::abort();
  }
  return 0;
}
