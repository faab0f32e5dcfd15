// Process-wide tracing set-up. For now it installs no tracer provider and no
// propagator: commands are handled without a remote parent, and the shutdown
// action has nothing to flush. The seam stays so the entry point's order of
// start-up and shutdown is already the final one.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace brannow {

// Flushes and stops tracing; bounded by ctx.
using TracingShutdown = std::function<Error(const Context& ctx)>;

Result<TracingShutdown> InitTracing(const Context& ctx, const std::string& serviceName);

}  // namespace brannow
