/*
 * Keeps attribute lists free of repeated keys and builds a resource from environment variables.
 * Setting an attribute overwrites an existing key in place, and both the parsed members and the
 * service name go through that path, so the later write wins. Merging looks keys up instead and
 * works on copies, leaving both inputs untouched.
 */
#include "otel/resource.h"

#include <optional>

#include "core/strings.h"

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
    // Points into attributes, so the result holds only until that list changes.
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

Resource ResourceFromEnvironment(const EnvLookup& env, const Logger& diag) {
  Resource r;
  if (auto text = NonEmpty(env, "OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *text;
    size_t index = 0;
    while (true) {
      auto comma = rest.find(',');
      std::string_view member = TrimBlanks(rest.substr(0, comma));
      // Empty members count too, so the number matches the place in the text: in "a=1,,b" the
      // member without "=" is reported as 3.
      ++index;
      if (!member.empty()) {
        // Only the first "=" splits: "a=b=c" gives the key a and the text b=c.
        auto eq = member.find('=');
        std::string key(TrimBlanks(member.substr(0, eq)));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = PercentDecode(TrimBlanks(member.substr(eq + 1)));
        if (key.empty() || !value) {
          // The member itself may hold something private; only its place is named.
          diag.Warn("Ignoring malformed OTEL_RESOURCE_ATTRIBUTES member",
                    {{"member", static_cast<int64_t>(index)}});
        } else {
          SetAttribute(r.attributes, std::move(key), std::move(*value));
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
