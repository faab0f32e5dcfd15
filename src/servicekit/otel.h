// The kit's tracing facade: the entry point sets tracing up and the command
// consumer lifts trace context out of messages (and writes it into its
// responses) through these names, which forward unchanged to the tracing
// set-up and the NATS header carrier. Spans are started through the tracer
// provider this header brings in (otel::GetTracerProvider).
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

// See brannow::InjectNatsTraceContext.
inline void InjectNatsTraceContext(const Context& ctx, nats::Headers& headers) {
  brannow::InjectNatsTraceContext(ctx, headers);
}

}  // namespace brannow::otel
