// The end of the process's tracing: flush and stop it within a bounded time
// and report a failure as one plain line.
#pragma once

#include <chrono>
#include <ostream>

#include "core/duration.h"
#include "servicekit/telemetry.h"

namespace brannow::service {

inline constexpr Duration kTracingFlushLimit = std::chrono::seconds(5);

// Runs `shutdown` under a fresh context that ends after `limit`. A failure,
// the deadline included, writes "TracerProvider shutdown: <error>\n" to `out`
// (standard output in the service); success writes nothing.
void FlushTracing(const TracingShutdown& shutdown, std::ostream& out,
                  Duration limit = kTracingFlushLimit);

}  // namespace brannow::service
