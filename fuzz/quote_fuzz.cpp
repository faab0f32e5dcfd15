// The quoting of texts in messages: the result is one double-quoted, valid
// UTF-8 text without raw control bytes, and different texts stay different.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.h"
#include "core/json.h"
#include "core/quote.h"

using namespace brannow;

namespace {

void CheckQuoted(const std::string& q, bool asciiOnly) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  if (!json::IsValidUTF8(q)) std::abort();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || (asciiOnly && c >= 0x80)) std::abort();
    if (c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (c == '"') std::abort();  // an unescaped quote inside
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuoted(Quote(text), false);
  CheckQuoted(QuoteDurationText(text), true);
  // A text and the same text with one more byte never quote alike.
  if (size > 0 && Quote(text) == Quote(text.substr(0, size - 1))) std::abort();
  return 0;
}
