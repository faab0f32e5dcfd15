// "tracestate" values: a list that is read keeps to the list's limits (at
// most 32 members, keys unique, keys and values of the allowed characters and
// lengths, checked here on their own), and its header text reads back as the
// same list. A refused list says why with a "tracestate: " error.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "otel/span_context.h"

using namespace brannow::otel;

namespace {

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

bool KeyOk(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  auto at = k.find('@');
  for (size_t i = 0; i < k.size(); ++i) {
    if (i != at && !KeyChar(k[i])) return false;
  }
  if (at == std::string_view::npos) return k[0] >= 'a' && k[0] <= 'z';
  // tenant (up to 241) "@" system (up to 14, starting with a letter)
  std::string_view system = k.substr(at + 1);
  return at >= 1 && at <= 241 && !system.empty() && system.size() <= 14 && system[0] >= 'a' &&
         system[0] <= 'z';
}

bool ValueOk(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ts = ParseTraceState(text);
  if (!ts.ok()) {
    if (ts.error().Message().rfind("tracestate: ", 0) != 0) std::abort();
    return 0;
  }
  if (ts->Members().size() > TraceState::kMaxMembers) std::abort();
  std::set<std::string> keys;
  for (const auto& [k, v] : ts->Members()) {
    if (!KeyOk(k) || !ValueOk(v) || !keys.insert(k).second) std::abort();
    if (ts->Get(k) != v) std::abort();
  }
  // The header holds the members and nothing else: 32 members of at most
  // 256 + 1 + 256 characters and the commas between them.
  const std::string header = ts->Header();
  if (header.size() > text.size() || header.size() > 32 * 513 + 31) std::abort();
  auto again = ParseTraceState(header);
  if (!again.ok() || !(*again == *ts) || again->Header() != header) std::abort();
  return 0;
}
