#include "ops/token_ca.h"

#include <boost/json/parse.hpp>

#include <map>

#include "core/json.h"
#include "core/strings.h"
#include "ops/helpers.h"

namespace brannow::ops {

namespace {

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
  auto tokenBytes = DecodeBase64(token);
  if (!tokenBytes.ok()) return Wrap("invalid base64 token in secret", tokenBytes.error());
  auto caBytes = DecodeBase64(ca);
  if (!caBytes.ok()) return Wrap("invalid base64 ca.crt in secret", caBytes.error());
  json::Object doc;
  doc["kubernetes_ca_cert"] = EncodeBase64(*caBytes);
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

}  // namespace brannow::ops
