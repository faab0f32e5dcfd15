// The batching span processor: ended spans go into a bounded queue (counted
// in spans) and one export thread, started with the first span, sends them in
// batches: a full batch at once, a partial one when the schedule delay has
// passed since the later of its first span and the previous export. An idle
// processor sleeps without a timer. Recording a span takes the queue's lock
// only for the push, never while an export runs; a full queue drops the new
// span and counts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "otel/env.h"
#include "otel/trace.h"

namespace brannow::otel {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;  // at most max_queue_size
  Duration schedule_delay = std::chrono::seconds(5);
  Duration export_timeout = std::chrono::seconds(30);
  Logger diag;  // export failures and dropped spans
};

// The defaults changed by "OTEL_BSP_MAX_QUEUE_SIZE",
// "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_BSP_SCHEDULE_DELAY" and
// "OTEL_BSP_EXPORT_TIMEOUT" (milliseconds). A value that is no number, or out
// of range, is reported on diag and the default kept.
BatchSpanProcessorOptions BatchOptionsFromEnvironment(const EnvLookup& env, const Logger& diag);

// Spans dropped because a queue was full, by every batching processor of the
// process since it started (for the service's metrics).
uint64_t DroppedSpansTotal();

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options);
  // Without a Shutdown: ends an export in flight, drops what is queued and
  // joins the export thread.
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData&& span) override;
  Error ForceFlush(const Context& ctx) override;
  // Exports everything queued, then shuts the exporter down. When ctx ends
  // first, the export in flight is abandoned, the rest dropped, and ctx's
  // error returned. Later calls return at once.
  Error Shutdown(const Context& ctx) override;

  uint64_t Dropped() const;
  uint64_t Exported() const;  // spans in batches the exporter accepted
  uint64_t Exports() const;   // export calls made

 private:
  void Loop();
  // Exports the first batch of the queue; called with lk held, unlocks
  // around the export.
  void ExportOne(std::unique_lock<std::mutex>& lk);

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the export thread
  std::condition_variable done_cv_;  // wakes ForceFlush and Shutdown
  std::vector<SpanData> queue_;
  SteadyClock::time_point first_queued_{};
  SteadyClock::time_point last_export_{};
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;  // no more spans; drain and end
  bool finished_ = false;  // the thread has ended its work
  Error shutdown_err_;
  uint64_t dropped_ = 0;
  uint64_t dropped_reported_ = 0;
  uint64_t exported_ = 0;
  uint64_t exports_ = 0;

  ContextWithCancel abort_;  // ends exports in flight when cut short
  std::thread thread_;
};

}  // namespace brannow::otel
