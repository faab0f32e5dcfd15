/*
 * Creates spans, lets them gather data and passes the sampled ones to the processor. A tracer
 * takes the parent from the Context, asks the provider's sampler, and attaches a SpanData only if
 * the span is to be recorded; that pointer is what every later call on the span tests under its
 * mutex. End takes the data away, which both closes the span and makes a second End harmless. The
 * current span and the baggage travel as Context values, and one atomic slot holds the
 * process-wide provider.
 */
#include "otel/trace.h"

#include <chrono>
#include <random>

namespace brannow::otel {

namespace {

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// splitmix64: eight bytes of thread-local state (every thread of the
// process reserves room for it), seeded from the system's random source.
uint64_t NextRandom() {
  // Seeded once per thread, on first use; with no state shared between threads, drawing a number
  // needs no lock.
  thread_local uint64_t gState = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  uint64_t z = (gState += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

template <size_t N>
void Fill(std::array<uint8_t, N>& bytes) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = NextRandom();
      // Each draw supplies up to eight bytes, lowest first, so a trace id takes two draws and a
      // span id one. The outer loop draws again if every byte came out zero, since such an id
      // counts as invalid.
      for (size_t k = 0; k < 8 && i + k < N; ++k) bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
  } while ([&] {
    for (uint8_t b : bytes) {
      if (b) return false;
    }
    return true;
  }());
}

// The addresses of these two serve as the context keys, so they must stay distinct objects; the
// characters are not what identifies a value.
const char kSpanKey = 's';
const char kBaggageKey = 'b';

}  // namespace

TraceID NewTraceID() {
  TraceID id;
  Fill(id.bytes);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  Fill(id.bytes);
  return id;
}

bool Span::IsRecording() const {
  std::lock_guard lk(mu_);
  return data_ != nullptr;
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  std::lock_guard lk(mu_);
  if (data_) otel::SetAttribute(data_->attributes, std::move(key), std::move(value));
}

void Span::AddEvent(std::string name, Attributes attributes) {
  std::lock_guard lk(mu_);
  if (data_) data_->events.push_back({std::move(name), NowUnixNano(), std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string message) {
  std::lock_guard lk(mu_);
  // Once kOk is set nothing changes it, while an error may be replaced by another error or by kOk,
  // which also clears the message. Passing kUnset is ignored, so it cannot undo an error.
  if (!data_ || data_->status == StatusCode::kOk) return;
  if (code == StatusCode::kUnset) return;
  data_->status = code;
  data_->status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::UpdateName(std::string name) {
  std::lock_guard lk(mu_);
  if (data_) data_->name = std::move(name);
}

void Span::End() {
  std::unique_ptr<SpanData> data;
  std::shared_ptr<SpanProcessor> processor;
  {
    std::lock_guard lk(mu_);
    // Taking the data under the lock means only one of several concurrent End calls gets it, and
    // setters that come later find null and do nothing. The processor is called after the lock is
    // released, so it can use the span without deadlock.
    data = std::move(data_);
    processor = std::move(processor_);
  }
  if (!data) return;
  data->end_unix_nano = NowUnixNano();
  // A span decided as kRecordOnly gathers data but stops here, because its sampled flag is not
  // set.
  if (processor && data->context.IsSampled()) processor->OnEnd(std::move(*data));
}

std::shared_ptr<Span> Tracer::StartSpan(std::string name, const Context& parent,
                                        StartSpanOptions options) const {
  // An invalid parent context stands for "no parent" from here on: it leads to a fresh trace id,
  // an empty trace state and a root decision in the sampler.
  SpanContext parentSc = options.new_root ? SpanContext{} : SpanContextFromContext(parent);
  auto provider = provider_.lock();
  // The tracer holds its provider weakly, so the provider may be gone by now. The span then
  // carries the parent's context unchanged, and injecting it passes the caller's trace on.
  if (!provider || provider->noop_) return std::make_shared<Span>(parentSc);

  SpanContext sc;
  // The trace id must be settled before sampling, since the ratio sampler decides from it.
  sc.trace_id = parentSc.IsValid() ? parentSc.trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  sc.trace_state = parentSc.IsValid() ? parentSc.trace_state : TraceState();
  // After shutdown a span still gets its own id and continues the trace, but unsampled and without
  // data.
  const SamplingDecision d = provider->shutdown_.load()
                                 ? SamplingDecision::kDrop
                                 : provider->sampler_->ShouldSample(parentSc, sc.trace_id);
  if (d == SamplingDecision::kRecordAndSample) sc.flags |= kTraceFlagSampled;
  auto span = std::make_shared<Span>(sc);
  if (d == SamplingDecision::kDrop) return span;

  auto data = std::make_unique<SpanData>();
  // Copied after the sampled flag is set, because End reads the flag from this copy.
  data->context = sc;
  if (parentSc.IsValid()) {
    data->parent_span_id = parentSc.span_id;
    data->parent_remote = parentSc.remote;
  }
  data->name = std::move(name);
  data->kind = options.kind;
  data->start_unix_nano = NowUnixNano();
  data->attributes = std::move(options.attributes);
  data->scope = scope_;
  data->resource = provider->resource_;
  // No lock is needed, as no other thread can see the span yet.
  span->data_ = std::move(data);
  span->processor_ = provider->processor_;
  return span;
}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions options) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<TracerProvider> p(new TracerProvider());
  p->resource_ = std::make_shared<const Resource>(std::move(options.resource));
  p->sampler_ =
      options.sampler ? std::move(options.sampler) : ParentBasedSampler(AlwaysOnSampler());
  p->processor_ = std::move(options.processor);
  return p;
}

std::shared_ptr<TracerProvider> TracerProvider::Noop() {
  // The shared_ptr itself is allocated and never freed, so the no-op provider stays usable during
  // static destruction.
  static const std::shared_ptr<TracerProvider>& noop = *new std::shared_ptr<TracerProvider>([] {
    std::shared_ptr<TracerProvider> p(new TracerProvider());
    p->noop_ = true;
    p->resource_ = std::make_shared<const Resource>();
    p->sampler_ = AlwaysOffSampler();
    return p;
  }());
  return noop;
}

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string name, std::string version) {
  auto scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::move(name), std::move(version)});
  // weak_from_this works because New and Noop both put the provider in a shared_ptr. Callers must
  // keep the provider alive themselves: a tracer does not.
  return std::shared_ptr<Tracer>(new Tracer(std::move(scope), weak_from_this()));
}

Error TracerProvider::ForceFlush(const Context& ctx) {
  return processor_ ? processor_->ForceFlush(ctx) : Error();
}

Error TracerProvider::Shutdown(const Context& ctx) {
  // The exchange picks one winner among concurrent callers; the others return at once, possibly
  // before the processor has finished. Setting the flag first stops new spans from being sampled
  // while the processor shuts down.
  if (shutdown_.exchange(true)) return {};
  return processor_ ? processor_->Shutdown(ctx) : Error();
}

namespace {
// Never destroyed: a provider still registered at exit must not meet the
// static destruction of what it uses (contexts, loggers); its export thread
// has ended with its shutdown.
std::atomic<std::shared_ptr<TracerProvider>>& GlobalProvider() {
  static auto* p = new std::atomic<std::shared_ptr<TracerProvider>>(TracerProvider::Noop());
  return *p;
}
}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // The replaced provider is not shut down here, only released; that remains its owner's task.
  GlobalProvider().store(provider ? std::move(provider) : TracerProvider::Noop());
}

std::shared_ptr<TracerProvider> GetTracerProvider() { return GlobalProvider().load(); }

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, &kSpanKey, std::shared_ptr<const Span>(std::move(span)));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kSpanKey);
  if (!v) return nullptr;
  // The cast matches only the exact type ContextWithSpan stores, a pointer to const Span, so the
  // two must change together. A null span stored there comes back as null.
  auto* p = std::any_cast<std::shared_ptr<const Span>>(v);
  return p ? std::const_pointer_cast<Span>(*p) : nullptr;
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<Span>(std::move(sc)));
}

SpanContext SpanContextFromContext(const Context& ctx) {
  auto span = SpanFromContext(ctx);
  return span ? span->GetContext() : SpanContext{};
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  // Held through a shared pointer to const, so contexts derived from this one share a single
  // baggage that cannot change under them.
  return WithValue(ctx, &kBaggageKey, std::make_shared<const Baggage>(std::move(baggage)));
}

Baggage BaggageFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kBaggageKey);
  if (!v) return {};
  auto* p = std::any_cast<std::shared_ptr<const Baggage>>(v);
  // Returns a copy, which the caller may alter without touching the context.
  return p && *p ? **p : Baggage();
}

}  // namespace brannow::otel
