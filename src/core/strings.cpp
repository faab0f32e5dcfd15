#include "core/strings.h"

#include <array>
#include <cstdint>

namespace brannow {

namespace {

char FoldLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeBase64DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) {
    m[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  }
  return m;
}
constexpr auto kBase64DecodeMap = MakeBase64DecodeMap();

Error CorruptBase64(size_t at) {
  return MakeError("illegal base64 data at input byte " + std::to_string(at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = FoldLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = FoldUpper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldLower(a[i]) != FoldLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string EscapeBackslashes(std::string_view text, std::string_view alsoEscaped) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      if (alsoEscaped.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t{static_cast<unsigned char>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error trailing;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return CorruptBase64(si - j);  // padding is required
      }
      char in = src[si++];
      uint8_t v = kBase64DecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return CorruptBase64(si - 1);
      if (j < 2) return CorruptBase64(si - 1);  // padding too early
      if (j == 2) {
        // "==" expected; the first '=' is consumed.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptBase64(src.size());
        if (src[si] != '=') return CorruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) trailing = CorruptBase64(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) |
                   (uint32_t{dbuf[2]} << 6) | uint32_t{dbuf[3]};
    char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    out.append(b, dlen - 1);
    if (trailing) return trailing;
    if (end) return out;
  }
}

std::string CleanPeerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // An escape sequence goes whole; an ESC at the very end goes alone.
      ++i;
      if (i >= n) break;
      const auto k = static_cast<unsigned char>(text[i]);
      if (k == '[') {
        ++i;
        // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, then one
        // final byte 0x40-0x7E. A sequence broken by any other byte ends
        // there and the byte is read as ordinary text.
        while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 &&
               static_cast<unsigned char>(text[i]) <= 0x3f) {
          ++i;
        }
        if (i < n && static_cast<unsigned char>(text[i]) >= 0x40 &&
            static_cast<unsigned char>(text[i]) <= 0x7e) {
          ++i;
        }
      } else if (k == ']') {
        ++i;
        while (i < n) {
          if (text[i] == '\a') {
            ++i;
            break;
          }
          if (text[i] == 0x1b && i + 1 < n && text[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      } else if (k >= 0x20 && k <= 0x7e) {
        ++i;  // a two-byte escape such as ESC c or ESC 7
      }
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      i += 2;  // U+0080-U+009F
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence the cut
  // falls in, then keep that sequence only if it ends before the cut.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) {
    --start;
  }
  if (start != end) {
    const auto lead = static_cast<unsigned char>(text[start]);
    size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (start + len > end) end = start;
  }
  return text.substr(0, end);
}

std::string CutText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string marker = " [cut: " + std::to_string(text.size()) + " bytes in all]";
  const size_t room = maxBytes > marker.size() ? maxBytes - marker.size() : 0;
  std::string out(Utf8Prefix(text, room));
  out += marker;
  return out;
}

}  // namespace brannow
