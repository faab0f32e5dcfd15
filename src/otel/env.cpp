/*
 * Builds the lookup over getenv and a filter that treats an empty variable as unset, so FOO= reads
 * the same as a missing FOO.
 */
#include "otel/env.h"

#include <cstdlib>

namespace brannow::otel {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> NonEmpty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace brannow::otel
