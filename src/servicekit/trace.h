// Trace-context extraction from NATS message headers.
//
// Extraction goes through the process-wide text-map propagator. Until the
// tracing set-up installs the W3C one, it extracts nothing and
// ExtractNatsTraceContext returns its context unchanged; afterwards the
// returned context carries the remote parent (otel::SpanContextFromContext)
// and the baggage (otel::BaggageFromContext).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "nats/message.h"
#include "otel/propagation.h"

namespace brannow {

// The propagation interfaces and the process-wide propagator live in the
// tracing layer; the kit uses them under these names.
using otel::GetTextMapPropagator;
using otel::SetTextMapPropagator;
using otel::TextMapCarrier;
using otel::TextMapPropagator;

// A carrier over the header block of one NATS message, without copying it.
// Names are compared exactly, letter case included. A carrier made over a
// read-only (or absent) header block ignores Set.
class natsHeaderCarrier : public TextMapCarrier {
 public:
  explicit natsHeaderCarrier(const nats::Headers* headers) : headers_(headers) {}
  explicit natsHeaderCarrier(nats::Headers* headers) : headers_(headers), writable_(headers) {}

  // The first value under exactly key; empty when there is none.
  std::string Get(std::string_view key) const override;
  // Replaces every value under exactly key with value.
  void Set(std::string_view key, std::string_view value) override;
  // Every name present, once each; empty without headers.
  std::vector<std::string> Keys() const override;

 private:
  const nats::Headers* headers_;
  nats::Headers* writable_ = nullptr;
};

// The context to handle msg under: ctx with whatever trace context and
// baggage the process-wide propagator finds in msg's headers.
Context ExtractNatsTraceContext(const Context& ctx, const nats::Message& msg);

// Writes the W3C trace context of ctx's current span into headers:
// "traceparent", and "tracestate" when the span has a trace state. Nothing
// when ctx has no valid span. Baggage is not passed on.
void InjectNatsTraceContext(const Context& ctx, nats::Headers& headers);

}  // namespace brannow
