// How the tracing layer reads its environment variables: through a lookup
// that tests can replace, so no test has to change the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace brannow::otel {

// The value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
EnvLookup ProcessEnv();

// The value when set and not empty.
std::optional<std::string> NonEmpty(const EnvLookup& env, const std::string& name);

}  // namespace brannow::otel
