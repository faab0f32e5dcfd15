// Readers of a command's input variables.
#include "ops/helpers.h"

#include <algorithm>
#include <cerrno>

#include "core/quote.h"
#include "ops/handler.h"
#include "ops/safe_open.h"

namespace brannow::ops {

namespace {

// Length of the white-space character that starts s, or 0.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // U+0085, U+00A0
    return 0;
  }
  if (s.size() < 3) return 0;
  unsigned char d = static_cast<unsigned char>(s[1]);
  unsigned char e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80) {
    if (e <= 0x8A) return 3;                            // U+2000..U+200A
    if (e == 0xA8 || e == 0xA9 || e == 0xAF) return 3;  // U+2028, U+2029, U+202F
    return 0;
  }
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return (last == ' ' || (last >= '\t' && last <= '\r')) ? 1 : 0;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> requiredString(const Variables& vars, std::string_view key) {
  const std::string name(key);
  if (!vars) return MakeError(name + " is required");
  auto it = vars->find(key);
  if (it == vars->end()) return MakeError(name + " is required");
  if (!it->value().is_string()) return MakeError(name + " must be a string");
  const auto& text = it->value().get_string();
  std::string_view trimmed = TrimSpace(std::string_view(text.data(), text.size()));
  if (trimmed.empty()) return MakeError(name + " is required");
  return std::string(trimmed);
}

std::pair<std::string, bool> optionalString(const Variables& vars, std::string_view key) {
  if (!vars) return {"", false};
  auto it = vars->find(key);
  if (it == vars->end() || !it->value().is_string()) return {"", false};
  const auto& text = it->value().get_string();
  std::string_view trimmed = TrimSpace(std::string_view(text.data(), text.size()));
  if (trimmed.empty()) return {"", false};
  return {std::string(trimmed), true};
}

Result<Duration> durationFromVariables(const Variables& vars, std::string_view key,
                                       Duration fallback) {
  auto [text, present] = optionalString(vars, key);
  if (!present) return fallback;
  auto d = ParseDuration(text);
  if (!d.ok()) return Wrap(std::string(key) + " must be a valid duration", d.error());
  return *d;
}

Error RefuseNUL(std::string_view key, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return MakeError(std::string(key) + " must not contain NUL bytes");
}

Error CheckKubeconfigPath(const Variables& vars, const std::string& root) {
  auto [path, present] = optionalString(vars, "k8s_config_path");
  if (!present) return {};
  if (Error bad = RefuseNUL("k8s_config_path", path)) return bad;
  const std::string cleanRoot = CleanPath(root);
  const std::string outside = "k8s_config_path must be inside " + cleanRoot + " directory";
  auto abs = AbsoluteClean(path);
  if (!abs.ok()) return Wrap("k8s_config_path: invalid path", abs.error());
  auto rel = RelativeBeneath(cleanRoot, *abs);
  if (!rel) return MakeError(outside);
  if (OpenBeneath(cleanRoot, *rel).err == EXDEV) {
    return MakeError(outside + ": a link leads out of it");
  }
  return {};
}

Error Handler::checkTarget(const Variables& vars, std::string_view nsKey,
                           std::string_view ns) const {
  const auto& allowed = options_.allowed_namespaces;
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), ns) == allowed.end()) {
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    return MakeError(std::string(nsKey) + " " + Quote(ns) +
                     " is not a namespace this service may act in (allowed: " + list + ")");
  }
  return CheckKubeconfigPath(vars, options_.workspace_root);
}

}  // namespace brannow::ops
