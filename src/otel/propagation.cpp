/*
 * Moves trace identity and baggage between a Context and a carrier of headers. Extraction derives
 * a new context from the one it is given and hands that one back when a header is absent or
 * unusable; injection reads the context and writes only the headers it has content for. The
 * composite chains its parts, and one atomic slot holds the propagator shared by the process,
 * starting with a no-op.
 */
#include "otel/propagation.h"

#include <atomic>

#include "otel/trace.h"

namespace brannow::otel {

Context TraceContextPropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  auto tp = ParseTraceparent(carrier.Get("traceparent"));
  if (!tp) return ctx;
  SpanContext sc;
  sc.trace_id = tp->trace_id;
  sc.span_id = tp->span_id;
  sc.flags = tp->flags;
  // A trace state that breaks the rules is dropped; the parent stays.
  const std::string state = carrier.Get("tracestate");
  if (!state.empty()) {
    if (auto ts = ParseTraceState(state); ts.ok()) sc.trace_state = std::move(*ts);
  }
  // The remote span becomes the current one, so a span started from the result is its child.
  return ContextWithRemoteSpanContext(ctx, std::move(sc));
}

void TraceContextPropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  SpanContext sc = SpanContextFromContext(ctx);
  // Without a valid span neither header is written, so a trace state never travels without its
  // traceparent.
  if (!sc.IsValid()) return;
  carrier.Set("traceparent", FormatTraceparent(sc));
  if (!sc.trace_state.empty()) carrier.Set("tracestate", sc.trace_state.Header());
}

Context BaggagePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  const std::string text = carrier.Get("baggage");
  if (text.empty()) return ctx;
  auto bag = ParseBaggage(text);
  if (!bag.ok() || bag->empty()) return ctx;
  return ContextWithBaggage(ctx, std::move(*bag));
}

void BaggagePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  // Empty too when no member fits the header's limits.
  const std::string header = BaggageFromContext(ctx).Header();
  if (!header.empty()) carrier.Set("baggage", header);
}

Context CompositePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  Context out = ctx;
  // Each part starts from the previous part's result; passing ctx instead would keep only what the
  // last part added.
  for (const auto& p : parts_) out = p->Extract(out, carrier);
  return out;
}

void CompositePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  for (const auto& p : parts_) p->Inject(ctx, carrier);
}

std::shared_ptr<const TextMapPropagator> NewW3CPropagator() {
  return std::make_shared<const CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{
          std::make_shared<const TraceContextPropagator>(),
          std::make_shared<const BaggagePropagator>()});
}

namespace {

class NoopPropagator : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
};

std::shared_ptr<const TextMapPropagator> Noop() {
  static const auto noop = std::make_shared<const NoopPropagator>();
  return noop;
}

std::atomic<std::shared_ptr<const TextMapPropagator>>& Installed() {
  static std::atomic<std::shared_ptr<const TextMapPropagator>> installed{Noop()};
  return installed;
}

}  // namespace

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  // Readers hold their own shared_ptr, so a propagator replaced here lives until the last of them
  // lets go.
  Installed().store(propagator ? std::move(propagator) : Noop());
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() { return Installed().load(); }

}  // namespace brannow::otel
