#include "otel/baggage.h"

#include <algorithm>
#include <cstddef>

#include "core/strings.h"

namespace brannow::otel {

namespace {

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// baggage-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = len ? (c & (0xff >> (len + 1))) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = cp << 6 | (d & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

Result<std::string> DecodeValue(std::string_view v) {
  std::string raw;
  raw.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (!IsBaggageOctet(c)) return MakeError("baggage: invalid character in value");
    if (c == '%') {
      int hi = i + 2 < v.size() ? HexDigitValue(v[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigitValue(v[i + 2]) : -1;
      if (lo < 0) return MakeError("baggage: invalid percent escape");
      raw.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      raw.push_back(static_cast<char>(c));
    }
  }
  return SanitizeUTF8(raw);
}

Result<Baggage::Property> ParseProperty(std::string_view p) {
  p = TrimBlanks(p);
  Baggage::Property prop;
  auto eq = p.find('=');
  std::string_view key = TrimBlanks(p.substr(0, eq));
  if (!IsToken(key)) return MakeError("baggage: invalid property key");
  prop.key = std::string(key);
  if (eq != std::string_view::npos) {
    std::string_view value = TrimBlanks(p.substr(eq + 1));
    for (unsigned char c : value) {
      if (!IsBaggageOctet(c)) return MakeError("baggage: invalid property value");
    }
    prop.value = std::string(value);
  }
  return prop;
}

}  // namespace

const Baggage::Member* Baggage::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

void Baggage::Set(Member m) {
  for (auto& old : members_) {
    if (old.key == m.key) {
      old = std::move(m);
      return;
    }
  }
  members_.push_back(std::move(m));
}

std::string Baggage::Header() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out, member;
  size_t count = 0;
  for (const auto& m : members_) {
    if (count == kMaxMembers) break;
    member = m.key;
    member.push_back('=');
    for (unsigned char c : m.value) {
      if (IsBaggageOctet(c) && c != '%') {
        member.push_back(static_cast<char>(c));
      } else {
        member += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    for (const auto& p : m.properties) {
      member.push_back(';');
      member += p.key;
      if (p.value) {
        member.push_back('=');
        member += *p.value;
      }
    }
    // A value can grow when encoded (an invalid byte read as U+FFFD is written
    // as nine characters): a member that would break the header's limits is
    // left out whole, never cut.
    const size_t sep = out.empty() ? 0 : 1;
    if (out.size() + sep + member.size() > kMaxBytes) continue;
    if (sep) out.push_back(',');
    out += member;
    ++count;
  }
  return out;
}

Result<Baggage> ParseBaggage(std::string_view text) {
  Baggage bag;
  // The received size of each kept member, in the order of bag's members,
  // and their sum.
  std::vector<size_t> sizes;
  size_t total = 0;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    std::string_view member =
        TrimBlanks(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    const size_t received = member.size();
    auto semi = member.find(';');
    std::string_view pair = member.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return MakeError("baggage: member without \"=\"");
    std::string_view key = TrimBlanks(pair.substr(0, eq));
    if (!IsToken(key)) return MakeError("baggage: invalid key");
    auto value = DecodeValue(TrimBlanks(pair.substr(eq + 1)));
    if (!value.ok()) return value.error();
    Baggage::Member m{std::string(key), std::move(*value), {}};
    while (semi != std::string_view::npos) {
      member.remove_prefix(semi + 1);
      semi = member.find(';');
      auto prop = ParseProperty(member.substr(0, semi));
      if (!prop.ok()) return prop.error();
      m.properties.push_back(std::move(*prop));
    }

    // The header the kept members make: their sizes and a comma between
    // each two.
    auto& members = bag.members_;
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const Baggage::Member& k) { return k.key == m.key; });
    if (same != members.end()) {
      const size_t i = static_cast<size_t>(same - members.begin());
      const size_t others = total - sizes[i];
      if (others + received + (members.size() - 1) <= Baggage::kMaxBytes) {
        *same = std::move(m);
        sizes[i] = received;
        total = others + received;
      } else {
        // Its last value cannot be carried; an earlier one would be stale.
        members.erase(same);
        sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(i));
        total = others;
      }
    } else if (members.size() < Baggage::kMaxMembers &&
               total + received + members.size() <= Baggage::kMaxBytes) {
      members.push_back(std::move(m));
      sizes.push_back(received);
      total += received;
    }

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
    if (pos >= Baggage::kMaxReadBytes) break;
  }
  return bag;
}

}  // namespace brannow::otel
