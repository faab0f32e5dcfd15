// Text-map propagation: reading a remote span context and baggage out of
// header-like pairs (and writing them back). The W3C Trace Context propagator
// reads "traceparent" and "tracestate", the W3C Baggage propagator reads
// "baggage"; the composite runs both in that order. Header names are matched
// exactly as the carrier compares them. The process-wide propagator extracts
// nothing until one is installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace brannow::otel {

// What a propagator reads (and, when injecting, writes) header-like pairs
// through.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// Lifts a remote trace context out of a carrier into a context derived from
// ctx. Never fails: values it cannot use are ignored and ctx comes back
// unchanged.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // Writes what ctx carries; the default writes nothing.
  virtual void Inject(const Context&, TextMapCarrier&) const {}
};

class TraceContextPropagator : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
};

class BaggagePropagator : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
};

class CompositePropagator : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// Trace Context, then Baggage.
std::shared_ptr<const TextMapPropagator> NewW3CPropagator();

// Installs the process-wide propagator; null restores the one that extracts
// nothing. Safe to call at any time from any thread.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
// The process-wide propagator; never null.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace brannow::otel
