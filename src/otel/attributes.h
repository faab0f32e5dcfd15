// Attribute values of spans, events and resources.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace brannow::otel {

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

using Attributes = std::vector<Attribute>;

// Adds key or replaces its value.
void SetAttribute(Attributes& attrs, std::string key, AttributeValue value);

}  // namespace brannow::otel
