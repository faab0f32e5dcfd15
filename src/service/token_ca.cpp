#include "service/token_ca.h"

#include <boost/json/parse.hpp>

#include <array>
#include <cstdint>
#include <map>

#include "core/json.h"
#include "service/helpers.h"

namespace brannow::service {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t at) {
  return MakeError("illegal base64 data at input byte " + std::to_string(at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The "data" member of a Secret object, as text entries. A missing or null
// "data" is empty; entries that are not text are ignored except the two that
// are read, which must be text (or null, read as empty).
Result<std::map<std::string, std::string>> SecretData(std::string_view secretJSON) {
  boost::system::error_code ec;
  json::Value doc = boost::json::parse(secretJSON, ec);
  if (ec) return MakeError(ec.message());
  std::map<std::string, std::string> data;
  if (doc.is_null()) return data;
  if (!doc.is_object()) return MakeError("secret is not a JSON object");
  const auto* d = doc.as_object().if_contains("data");
  if (d == nullptr || d->is_null()) return data;
  if (!d->is_object()) return MakeError("secret data is not an object");
  for (const auto& [key, value] : d->as_object()) {
    bool used = key == "token" || key == "ca.crt";
    if (value.is_string()) {
      data[std::string(key)] = std::string(value.as_string());
    } else if (used && !value.is_null()) {
      return MakeError("secret data entry \"" + std::string(key) + "\" is not a string");
    }
  }
  return data;
}

// A JSON object whose members are all text.
Result<json::Object> TextObject(std::string_view text) {
  boost::system::error_code ec;
  json::Value doc = boost::json::parse(text, ec);
  if (ec) return MakeError(ec.message());
  if (!doc.is_object()) return MakeError("not a JSON object");
  for (const auto& [key, value] : doc.as_object()) {
    if (!value.is_string()) {
      return MakeError("member \"" + std::string(key) + "\" is not a string");
    }
  }
  return std::move(doc.as_object());
}

}  // namespace

Result<std::string> DecodeBase64Std(std::string_view src) {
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
        return Corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      if (j < 2) return Corrupt(si - 1);  // padding too early
      if (j == 2) {
        // "==" expected; the first '=' is consumed.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) trailing = Corrupt(si);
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

std::string EncodeBase64Std(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t{static_cast<unsigned char>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> buildTokenAndCAJSON(std::string_view secretJSON) {
  auto data = SecretData(secretJSON);
  if (!data.ok()) return Wrap("invalid secret payload", data.error());
  auto entry = [&](const char* key) -> std::string_view {
    auto it = data->find(key);
    return it == data->end() ? std::string_view() : TrimSpace(it->second);
  };
  std::string_view token = entry("token");
  if (token.empty()) return MakeError("secret token field is empty");
  std::string_view ca = entry("ca.crt");
  if (ca.empty()) return MakeError("secret ca.crt field is empty");
  auto tokenBytes = DecodeBase64Std(token);
  if (!tokenBytes.ok()) return Wrap("invalid base64 token in secret", tokenBytes.error());
  auto caBytes = DecodeBase64Std(ca);
  if (!caBytes.ok()) return Wrap("invalid base64 ca.crt in secret", caBytes.error());
  json::Object doc;
  doc["kubernetes_ca_cert"] = EncodeBase64Std(*caBytes);
  doc["token_reviewer_jwt"] = *tokenBytes;
  return json::Serialize(doc);
}

Result<std::string> injectKubernetesHost(std::string_view tokenAndCAJSON, std::string_view host) {
  std::string_view trimmed = TrimSpace(host);
  if (trimmed.empty()) return std::string(tokenAndCAJSON);
  auto doc = TextObject(tokenAndCAJSON);
  if (!doc.ok()) return Wrap("invalid token_and_ca payload", doc.error());
  (*doc)["kubernetes_host"] = trimmed;
  return json::Serialize(*doc);
}

}  // namespace brannow::service
