// Trace-context extraction from NATS message headers.
//
// Extraction goes through a process-wide text-map propagator. Until the
// tracing set-up installs one, the installed propagator extracts nothing and
// ExtractNatsTraceContext returns its context unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "nats/message.h"

namespace brannow {

// What a propagator reads (and, when injecting, writes) header-like pairs
// through.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// Lifts a remote trace context (W3C traceparent/tracestate, baggage...) out of
// a carrier into a context derived from ctx. Must never fail: values it cannot
// use are ignored and ctx comes back unchanged.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
};

// Installs the process-wide propagator; null restores the one that extracts
// nothing. Safe to call at any time from any thread.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
// The process-wide propagator; never null.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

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

}  // namespace brannow
