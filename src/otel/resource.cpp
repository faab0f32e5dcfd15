#include "otel/resource.h"

namespace brannow::otel {

void SetAttribute(Attributes& attrs, std::string key, AttributeValue value) {
  for (auto& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::move(key), std::move(value)});
}

const AttributeValue* Resource::Get(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

Resource Resource::Merge(const Resource& updating) const {
  Resource out;
  out.attributes = updating.attributes;
  for (const auto& a : attributes) {
    if (!updating.Get(a.key)) out.attributes.push_back(a);
  }
  out.schema_url = updating.schema_url.empty() ? schema_url : updating.schema_url;
  return out;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    int hi = i + 2 < in.size() ? Hex(in[i + 1]) : -1;
    int lo = hi >= 0 ? Hex(in[i + 2]) : -1;
    if (lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

}  // namespace

Resource ResourceFromEnvironment(const EnvLookup& env, const Logger& diag) {
  Resource r;
  if (auto text = NonEmpty(env, "OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *text;
    size_t index = 0;
    while (true) {
      auto comma = rest.find(',');
      std::string_view member = Trim(rest.substr(0, comma));
      ++index;
      if (!member.empty()) {
        auto eq = member.find('=');
        std::string key(Trim(member.substr(0, eq)));
        std::string value;
        if (eq == std::string_view::npos || key.empty() ||
            !PercentDecode(Trim(member.substr(eq + 1)), value)) {
          // The member itself may hold something private; only its place is named.
          diag.Warn("Ignoring malformed OTEL_RESOURCE_ATTRIBUTES member",
                    {{"member", static_cast<int64_t>(index)}});
        } else {
          SetAttribute(r.attributes, std::move(key), std::move(value));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto name = NonEmpty(env, "OTEL_SERVICE_NAME"))
    SetAttribute(r.attributes, "service.name", *name);
  return r;
}

}  // namespace brannow::otel
