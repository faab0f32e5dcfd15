// Process-wide tracing set-up: an OTLP/HTTP exporter, a tracer provider with
// the service's resource, the parent-based trace-id-ratio sampler and the
// batching processor, registered with the W3C propagator for the whole
// process. Settings come from the environment, read once inside InitTracing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "otel/env.h"
#include "otel/trace.h"
#include "otlp/exporter.h"

namespace brannow {

// Flushes and stops tracing; bounded by ctx.
using TracingShutdown = std::function<Error(const Context& ctx)>;

// The collector when "OTEL_EXPORTER_OTLP_ENDPOINT" is unset or empty.
inline constexpr char kDefaultOTLPEndpoint[] = "http://otel-collector:4318";

// What tests change; the service uses the defaults.
struct TracingOptions {
  otel::EnvLookup env = otel::ProcessEnv();
  Logger diag = ProcessLogger();  // the tracing layer's own diagnostics
  // Replaces the exporter's retry policy when set.
  std::optional<otlp::RetryPolicy> retry;
  // Receives the provider built (before it is registered).
  std::function<void(const std::shared_ptr<otel::TracerProvider>&)> on_provider;
  // Sees the exporter made.
  std::function<void(const otlp::OTLPHTTPExporter&)> on_exporter;
};

// Fails with "creating OTLP trace exporter: ..." or
// "parsing OTEL_TRACES_SAMPLER_ARG: ..."; then nothing is registered.
Result<TracingShutdown> InitTracing(const Context& ctx, const std::string& serviceName);
Result<TracingShutdown> InitTracing(const Context& ctx, const std::string& serviceName,
                                    TracingOptions options);

// Reads "OTEL_TRACES_SAMPLER_ARG": a floating-point number at the start of
// text (leading blanks skipped, anything after it ignored).
Result<double> ParseSamplerArg(const std::string& text);

}  // namespace brannow
