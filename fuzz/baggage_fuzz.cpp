// "baggage" values: what is read keeps to the header's limits (at most 180
// members, unique token keys, values valid UTF-8), members over the limits
// dropped whole and alone, and the header written from it reads back as the
// same baggage. The written header keeps to the limits too: a value that
// grows when written (an invalid UTF-8 byte read as U+FFFD comes back as nine
// characters) may leave its member out, whole.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "otel/baggage.h"

using namespace brannow;
using namespace brannow::otel;

namespace {

bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecial.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsOctets(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

void CheckLimits(const Baggage& bag) {
  if (bag.Members().size() > Baggage::kMaxMembers) std::abort();
  std::set<std::string> keys;
  for (const auto& m : bag.Members()) {
    if (!IsToken(m.key) || !keys.insert(m.key).second) std::abort();
    if (!json::IsValidUTF8(m.value)) std::abort();
    if (bag.Get(m.key) != &m) std::abort();
    for (const auto& p : m.properties) {
      if (!IsToken(p.key) || (p.value && !IsOctets(*p.value))) std::abort();
    }
  }
}

// The header of bag, checked against the limits of one "baggage" header.
std::string CheckedHeader(const Baggage& bag) {
  std::string header = bag.Header();
  if (header.size() > Baggage::kMaxBytes) std::abort();
  return header;
}

bool HasReplacement(const Baggage& bag) {
  for (const auto& m : bag.Members()) {
    if (m.value.find("\xef\xbf\xbd") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bag = ParseBaggage(text);
  if (!bag.ok()) {
    if (bag.error().Message().rfind("baggage: ", 0) != 0) std::abort();
    return 0;
  }
  // A header within the size limit keeps at least its first member: only
  // members past the limits are dropped.
  if (bag->empty() && text.size() <= Baggage::kMaxBytes) std::abort();
  CheckLimits(*bag);

  // Empty when no member fits; else a header a receiver accepts.
  const std::string header = CheckedHeader(*bag);
  Baggage again;
  if (!header.empty()) {
    auto parsed = ParseBaggage(header);
    if (!parsed.ok()) std::abort();
    again = std::move(*parsed);
  }
  CheckLimits(again);
  // What was written is the baggage read, less whole members left out for
  // the limits, in the same order.
  const auto& all = bag->Members();
  size_t i = 0;
  for (const auto& m : again.Members()) {
    while (i < all.size() && all[i].key != m.key) ++i;
    if (i == all.size() || !(all[i] == m)) std::abort();
    ++i;
  }
  // Without a value that grew when written, the written header is no longer
  // than the one read, so nothing is left out.
  if (!HasReplacement(*bag) && again.Members() != all) std::abort();
  if (again.Header() != header) std::abort();
  return 0;
}
