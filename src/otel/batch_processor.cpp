#include "otel/batch_processor.h"

#include <atomic>
#include <charconv>
#include <string>
#include <system_error>

namespace brannow::otel {

namespace {

std::atomic<uint64_t> gDroppedSpans{0};

// A whole number from the variable, or nullopt (reported) when it is set but
// no number in [min, max].
std::optional<int64_t> ReadInt(const EnvLookup& env, const std::string& name, int64_t min,
                               int64_t max, const Logger& diag) {
  auto v = NonEmpty(env, name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < min || n > max) {
    diag.Warn("Ignoring invalid value of " + name, {{"value", *v}});
    return std::nullopt;
  }
  return n;
}

}  // namespace

BatchSpanProcessorOptions BatchOptionsFromEnvironment(const EnvLookup& env, const Logger& diag) {
  BatchSpanProcessorOptions o;
  o.diag = diag;
  constexpr int64_t kMaxSpans = 1 << 20;
  constexpr int64_t kMaxMillis = int64_t{1} << 40;
  if (auto n = ReadInt(env, "OTEL_BSP_MAX_QUEUE_SIZE", 1, kMaxSpans, diag)) o.max_queue_size = *n;
  if (auto n = ReadInt(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 1, kMaxSpans, diag)) {
    o.max_export_batch_size = *n;
  }
  if (auto n = ReadInt(env, "OTEL_BSP_SCHEDULE_DELAY", 0, kMaxMillis, diag)) {
    o.schedule_delay = std::chrono::milliseconds(*n);
  }
  if (auto n = ReadInt(env, "OTEL_BSP_EXPORT_TIMEOUT", 1, kMaxMillis, diag)) {
    o.export_timeout = std::chrono::milliseconds(*n);
  }
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)),
      options_([&] {
        if (options.max_queue_size == 0) options.max_queue_size = 1;
        if (options.max_export_batch_size == 0 ||
            options.max_export_batch_size > options.max_queue_size) {
          options.max_export_batch_size = options.max_queue_size;
        }
        return std::move(options);
      }()),
      abort_(WithCancel(Context::Background())) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  abort_.cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t DroppedSpansTotal() { return gDroppedSpans.load(std::memory_order_relaxed); }

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      gDroppedSpans.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The export thread starts with the first span, so that a process which
    // records none has none; a span it cannot be started for is dropped.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        ++dropped_;
        gDroppedSpans.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    if (queue_.empty()) first_queued_ = SteadyClock::now();
    queue_.push_back(std::move(span));
    // The thread needs a word only to start its timed wait, or for a full batch.
    wake = queue_.size() == 1 || queue_.size() == options_.max_export_batch_size;
  }
  if (wake) cv_.notify_one();
}

void BatchSpanProcessor::ExportOne(std::unique_lock<std::mutex>& lk) {
  std::vector<SpanData> batch;
  const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  if (n == queue_.size()) {
    batch.swap(queue_);
  } else {
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) batch.push_back(std::move(queue_[i]));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    first_queued_ = SteadyClock::now();
  }
  const uint64_t newlyDropped = dropped_ - dropped_reported_;
  dropped_reported_ = dropped_;
  ++exports_;
  lk.unlock();
  if (newlyDropped > 0) {
    options_.diag.Warn("Span queue full, spans dropped",
                       {{"dropped", static_cast<int64_t>(newlyDropped)}});
  }
  Error err;
  if (abort_.ctx.Done()) {
    err = abort_.ctx.Err();
  } else {
    auto [ctx, cancel] = WithTimeout(abort_.ctx, options_.export_timeout);
    err = exporter_->Export(ctx, batch);
  }
  if (err) {
    options_.diag.Warn("OTLP trace export failed",
                       {{"error", err}, {"spans", static_cast<int64_t>(batch.size())}});
  }
  batch.clear();
  lk.lock();
  if (!err) exported_ += n;
  last_export_ = SteadyClock::now();
}

void BatchSpanProcessor::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_ || flush_requested_ > flush_done_) {
      const bool stop = stopping_;
      const uint64_t target = flush_requested_;
      while (!queue_.empty() && !abort_.ctx.Done()) ExportOne(lk);
      flush_done_ = target;
      if (stop) break;
      done_cv_.notify_all();
      continue;
    }
    if (queue_.size() >= options_.max_export_batch_size) {
      ExportOne(lk);
      continue;
    }
    if (queue_.empty()) {
      // Idle: no timer at all until a span arrives.
      cv_.wait(lk, [&] { return stopping_ || flush_requested_ > flush_done_ || !queue_.empty(); });
      continue;
    }
    const auto due = SaturatingAdd(std::max(first_queued_, last_export_), options_.schedule_delay);
    const bool woken = cv_.wait_until(lk, due, [&] {
      return stopping_ || flush_requested_ > flush_done_ ||
             queue_.size() >= options_.max_export_batch_size;
    });
    if (!woken && !queue_.empty()) ExportOne(lk);
  }
  queue_.clear();
  lk.unlock();
  Error err;
  if (abort_.ctx.Done()) {
    err = abort_.ctx.Err();
  } else {
    err = exporter_->Shutdown(abort_.ctx);
  }
  lk.lock();
  shutdown_err_ = err;
  finished_ = true;
  done_cv_.notify_all();
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  auto onDone = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    done_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (stopping_ || !thread_.joinable()) return {};  // without the thread nothing is queued
  const uint64_t target = ++flush_requested_;
  cv_.notify_one();
  done_cv_.wait(lk, [&] { return flush_done_ >= target || finished_ || ctx.Done(); });
  if (flush_done_ >= target || finished_) return {};
  return ctx.Err();
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  bool neverStarted = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return {};
    stopping_ = true;
    neverStarted = !thread_.joinable();
  }
  if (neverStarted) {  // no span was recorded: only the exporter to shut down
    Error err = exporter_->Shutdown(ctx);
    std::lock_guard lk(mu_);
    shutdown_err_ = err;
    finished_ = true;
    return err;
  }
  cv_.notify_one();
  Error result;
  {
    auto onDone = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      done_cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return finished_ || ctx.Done(); });
    if (!finished_) result = ctx.Err();
  }
  // Cut short: the export in flight ends with the abort, the rest is dropped.
  if (result) abort_.cancel();
  thread_.join();
  if (!result) {
    std::lock_guard lk(mu_);
    result = shutdown_err_;
  }
  return result;
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

uint64_t BatchSpanProcessor::Exported() const {
  std::lock_guard lk(mu_);
  return exported_;
}

uint64_t BatchSpanProcessor::Exports() const {
  std::lock_guard lk(mu_);
  return exports_;
}

}  // namespace brannow::otel
