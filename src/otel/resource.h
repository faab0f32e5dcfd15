// The resource: attributes that describe the process to the collector, with
// the schema URL of the semantic conventions they follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "otel/attributes.h"
#include "otel/env.h"

namespace brannow::otel {

inline constexpr char kSemConvSchemaURL[] = "https://opentelemetry.io/schemas/1.32.0";

struct Resource {
  Attributes attributes;  // keys unique
  std::string schema_url;

  const AttributeValue* Get(std::string_view key) const;
  // This resource updated by `updating`: its attributes win where both name
  // the same key and come first; the others follow in their order. The schema
  // URL is updating's unless that is empty.
  Resource Merge(const Resource& updating) const;
};

// The resource the standard variables describe: "OTEL_RESOURCE_ATTRIBUTES"
// ("k1=v1,k2=v2", values percent-decoded) and "OTEL_SERVICE_NAME", which
// wins for "service.name". Malformed members are reported on diag and
// skipped; the valid ones are used.
Resource ResourceFromEnvironment(const EnvLookup& env, const Logger& diag);

}  // namespace brannow::otel
