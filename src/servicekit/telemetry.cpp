#include "servicekit/telemetry.h"

namespace brannow {

Result<TracingShutdown> InitTracing(const Context&, const std::string&) {
  return TracingShutdown([](const Context&) { return Error(); });
}

}  // namespace brannow
