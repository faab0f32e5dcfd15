// Spans, tracers and the tracer provider: the recording side of tracing. A
// span starts with a parent taken from a Context (a local span or a remote
// span context), is sampled by the provider's sampler, records attributes,
// events and a status while it runs, and is handed to the provider's span
// processor when it ends. Spans that are not sampled record nothing and cost
// one small allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "otel/attributes.h"
#include "otel/baggage.h"
#include "otel/resource.h"
#include "otel/sampler.h"
#include "otel/span_context.h"

namespace brannow::otel {

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  uint64_t time_unix_nano = 0;
  Attributes attributes;
};

// An ended span as the processor and the exporter see it.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id;  // all zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;  // only with kError
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

// Receives every sampled span when it ends.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ends the span; must not block on export.
  virtual void OnEnd(SpanData&& span) = 0;
  // Exports what has been handed over so far, within ctx.
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Exports what is left and stops, within ctx; later spans are dropped.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Sends batches of ended spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(const Context& ctx, const std::vector<SpanData>& batch) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class Span {
 public:
  // A span that records nothing and only carries sc (a remote parent, an
  // unsampled span).
  explicit Span(SpanContext sc) : context_(std::move(sc)) {}
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // A span that is never ended is never exported.
  ~Span() = default;

  const SpanContext& GetContext() const { return context_; }
  bool IsRecording() const;

  void SetAttribute(std::string key, AttributeValue value);
  void AddEvent(std::string name, Attributes attributes = {});
  // kOk and kUnset carry no message; kOk is final.
  void SetStatus(StatusCode code, std::string message = {});
  void UpdateName(std::string name);
  // Hands the span to the processor; later calls do nothing.
  void End();

 private:
  friend class Tracer;
  SpanContext context_;
  mutable std::mutex mu_;
  std::unique_ptr<SpanData> data_;  // set while recording
  std::shared_ptr<SpanProcessor> processor_;
};

struct StartSpanOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
  // Ignore any parent in the context.
  bool new_root = false;
};

class TracerProvider;

class Tracer {
 public:
  // A span whose parent is the span (local or remote) in parent, if any.
  std::shared_ptr<Span> StartSpan(std::string name, const Context& parent = Context::Background(),
                                  StartSpanOptions options = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const InstrumentationScope> scope, std::weak_ptr<TracerProvider> provider)
      : scope_(std::move(scope)), provider_(std::move(provider)) {}
  std::shared_ptr<const InstrumentationScope> scope_;
  std::weak_ptr<TracerProvider> provider_;
};

struct TracerProviderOptions {
  Resource resource;
  std::shared_ptr<const Sampler> sampler;    // parent-based always-on when null
  std::shared_ptr<SpanProcessor> processor;  // none: spans are sampled but go nowhere
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions options);
  // The provider of a process without tracing: every span is non-recording
  // and carries its parent's span context.
  static std::shared_ptr<TracerProvider> Noop();

  std::shared_ptr<Tracer> GetTracer(std::string name, std::string version = {});
  Error ForceFlush(const Context& ctx);
  // Stops taking spans and shuts the processor down (exporting what is
  // queued) within ctx. Only the first call does the work.
  Error Shutdown(const Context& ctx);

  const Resource& GetResource() const { return *resource_; }
  const Sampler& GetSampler() const { return *sampler_; }

 private:
  friend class Tracer;
  TracerProvider() = default;
  bool noop_ = false;
  std::shared_ptr<const Resource> resource_;
  std::shared_ptr<const Sampler> sampler_;
  std::shared_ptr<SpanProcessor> processor_;
  std::atomic<bool> shutdown_{false};
};

// The process-wide provider: Noop until set; null restores Noop.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// Context values: the current span (a local one, or a remote parent made into
// a non-recording span) and the baggage.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
std::shared_ptr<Span> SpanFromContext(const Context& ctx);  // null when none
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);
// The current span's context; invalid when there is none.
SpanContext SpanContextFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
Baggage BaggageFromContext(const Context& ctx);  // empty when none

// Fresh random ids (never all zero).
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace brannow::otel
