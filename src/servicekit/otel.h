// The kit's tracing facade: the entry point sets tracing up and the command
// consumer lifts trace context out of messages through these names, which
// forward unchanged to the tracing set-up and the NATS header extraction.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "nats/message.h"
#include "servicekit/telemetry.h"
#include "servicekit/trace.h"

namespace brannow::otel {

// See brannow::InitTracing.
inline Result<TracingShutdown> InitTracing(const Context& ctx, const std::string& serviceName) {
  return brannow::InitTracing(ctx, serviceName);
}

// See brannow::ExtractNatsTraceContext.
inline Context ExtractNatsTraceContext(const Context& ctx, const nats::Message& msg) {
  return brannow::ExtractNatsTraceContext(ctx, msg);
}

}  // namespace brannow::otel
