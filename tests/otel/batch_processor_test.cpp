#include "otel/batch_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/wait.h"

namespace brannow::otel {
namespace {

using namespace std::chrono_literals;
using brannow::testing::HoldsFor;
using brannow::testing::WaitFor;

// Records the size of every batch; can be made to block until released.
class FakeExporter : public SpanExporter {
 public:
  Error Export([[maybe_unused]] const Context& ctx, const std::vector<SpanData>& batch) override {
    std::unique_lock lk(mu_);
    sizes_.push_back(batch.size());
    ++in_export_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !block_; });
    --in_export_;
    return {};
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    shutdowns_++;
    return {};
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }
  size_t Total() {
    size_t n = 0;
    for (size_t s : Sizes()) n += s;
    return n;
  }
  void Block(bool b) {
    std::lock_guard lk(mu_);
    block_ = b;
    cv_.notify_all();
  }
  bool WaitInExport(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return in_export_ > 0; });
  }
  int Shutdowns() {
    std::lock_guard lk(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;
  bool block_ = false;
  int in_export_ = 0;
  int shutdowns_ = 0;
};

SpanData Span() {
  SpanData s;
  s.context.trace_id = NewTraceID();
  s.context.span_id = NewSpanID();
  s.context.flags = kTraceFlagSampled;
  s.name = "op";
  return s;
}

BatchSpanProcessorOptions Options(size_t queue, size_t batch, Duration delay) {
  BatchSpanProcessorOptions o;
  o.max_queue_size = queue;
  o.max_export_batch_size = batch;
  o.schedule_delay = delay;
  o.export_timeout = 5s;
  o.diag = Logger([](std::string_view) {});
  return o;
}

TEST(BatchProcessorTest, FullBatchesGoAtOnceAndTheRestWaits) {
  auto exp = std::make_shared<FakeExporter>();
  // The schedule is far beyond the wait below: full batches must not wait for it.
  BatchSpanProcessor bsp(exp, Options(100, 10, 1h));
  for (int i = 0; i < 25; ++i) bsp.OnEnd(Span());
  ASSERT_TRUE(WaitFor([&] { return exp->Total() >= 20; }, 10s)) << "full batches must not wait";
  EXPECT_EQ(exp->Sizes(), (std::vector<size_t>{10, 10}));
  EXPECT_TRUE(HoldsFor([&] { return exp->Total() == 20; }, 300ms)) << "the rest waits";
  EXPECT_FALSE(bsp.ForceFlush(Context::Background()));
  EXPECT_EQ(exp->Sizes(), (std::vector<size_t>{10, 10, 5}));
}

TEST(BatchProcessorTest, TheRestGoesOnTheSchedule) {
  auto exp = std::make_shared<FakeExporter>();
  BatchSpanProcessor bsp(exp, Options(100, 10, 600ms));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) bsp.OnEnd(Span());
  ASSERT_TRUE(WaitFor([&] { return exp->Total() == 25; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms) << "the rest waits for the schedule";
  EXPECT_EQ(exp->Sizes(), (std::vector<size_t>{10, 10, 5}));
}

TEST(BatchProcessorTest, IdleProcessorDoesNotExport) {
  auto exp = std::make_shared<FakeExporter>();
  BatchSpanProcessor bsp(exp, Options(100, 10, 20ms));
  EXPECT_TRUE(HoldsFor([&] { return bsp.Exports() == 0; }, 200ms));
  bsp.OnEnd(Span());
  ASSERT_TRUE(WaitFor([&] { return exp->Total() == 1; }, 10s));
  EXPECT_TRUE(HoldsFor([&] { return bsp.Exports() == 1; }, 200ms))
      << "no empty exports after the queue drained";
}

size_t ThreadCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// The service records no spans while idle: its processor must cost no thread
// until the first one, and must still shut the exporter down and flush.
TEST(BatchProcessorTest, NoExportThreadUntilTheFirstSpan) {
  auto exp = std::make_shared<FakeExporter>();
  const size_t before = ThreadCount();
  {
    BatchSpanProcessor unused(exp, Options(100, 10, 20ms));
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_FALSE(unused.ForceFlush(Context::Background()));
    EXPECT_FALSE(unused.Shutdown(Context::Background()));
    EXPECT_EQ(exp->Shutdowns(), 1);
    unused.OnEnd(Span());  // after the shutdown: neither taken nor a thread
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_FALSE(unused.Shutdown(Context::Background()));
    EXPECT_EQ(exp->Shutdowns(), 1);
  }
  BatchSpanProcessor bsp(exp, Options(100, 10, 1h));
  bsp.OnEnd(Span());
  // More than one new thread under ThreadSanitizer, whose runtime starts its
  // own with the first thread the program makes.
  EXPECT_GT(ThreadCount(), before);
  EXPECT_FALSE(bsp.ForceFlush(Context::Background()));
  EXPECT_EQ(exp->Total(), 1u);
}

TEST(BatchProcessorTest, FullQueueDropsNewSpansAndRecordingNeverWaitsForAnExport) {
  auto exp = std::make_shared<FakeExporter>();
  exp->Block(true);
  // Only full batches go out (the schedule is far away), so the counts are exact.
  BatchSpanProcessor bsp(exp, Options(8, 4, 1h));
  for (int i = 0; i < 4; ++i) bsp.OnEnd(Span());
  ASSERT_TRUE(exp->WaitInExport(2s));  // one batch of 4 is stuck in the exporter
  // Recorded on another thread while the export stays stuck: it finishes only
  // if recording never waits for the exporter.
  std::atomic<bool> recorded{false};
  std::thread recorder([&] {
    for (int i = 0; i < 20; ++i) bsp.OnEnd(Span());
    recorded = true;
  });
  EXPECT_TRUE(WaitFor([&] { return recorded.load(); }, 10s));
  EXPECT_EQ(bsp.Dropped(), 12u);  // 8 fit in the queue beside the export
  exp->Block(false);
  recorder.join();
  ASSERT_TRUE(WaitFor([&] { return exp->Total() == 12; }, 3s));
  EXPECT_FALSE(bsp.Shutdown(Context::Background()));
  EXPECT_EQ(exp->Shutdowns(), 1);
}

TEST(BatchProcessorTest, ShutdownExportsWhatIsQueuedAndTakesNoMore) {
  auto exp = std::make_shared<FakeExporter>();
  BatchSpanProcessor bsp(exp, Options(100, 10, 1h));
  for (int i = 0; i < 15; ++i) bsp.OnEnd(Span());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(bsp.Shutdown(ctx));
  EXPECT_EQ(exp->Total(), 15u);
  bsp.OnEnd(Span());
  EXPECT_EQ(exp->Total(), 15u);
  EXPECT_FALSE(bsp.Shutdown(ctx));  // a second call does nothing
  EXPECT_EQ(exp->Shutdowns(), 1);
}

TEST(BatchProcessorTest, ForceFlushSendsThePartialBatch) {
  auto exp = std::make_shared<FakeExporter>();
  BatchSpanProcessor bsp(exp, Options(100, 10, 1h));
  for (int i = 0; i < 3; ++i) bsp.OnEnd(Span());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(bsp.ForceFlush(ctx));
  EXPECT_EQ(exp->Total(), 3u);
}

TEST(BatchProcessorTest, ShutdownDeadlineAbandonsAStuckExport) {
  auto exp = std::make_shared<FakeExporter>();
  // The fake ignores its context, so this stands for an exporter that does
  // honour it only through the abort; release it once Shutdown returned.
  exp->Block(true);
  auto bsp = std::make_unique<BatchSpanProcessor>(exp, Options(100, 2, 1h));
  bsp->OnEnd(Span());
  bsp->OnEnd(Span());
  ASSERT_TRUE(exp->WaitInExport(2s));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  std::thread release([&] {
    std::this_thread::sleep_for(400ms);
    exp->Block(false);
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = bsp->Shutdown(ctx);
  release.join();
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(BatchProcessorTest, EnvironmentChangesTheDefaults) {
  std::map<std::string, std::string> vars = {{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                             {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "x"},
                                             {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                             {"OTEL_BSP_EXPORT_TIMEOUT", "-5"}};
  std::vector<std::string> lines;
  Logger diag([&](std::string_view l) { lines.emplace_back(l); });
  auto o = BatchOptionsFromEnvironment(
      [&](const std::string& k) -> std::optional<std::string> {
        auto it = vars.find(k);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
      },
      diag);
  EXPECT_EQ(o.max_queue_size, 100u);
  EXPECT_EQ(o.max_export_batch_size, 512u);
  EXPECT_EQ(o.schedule_delay, 250ms);
  EXPECT_EQ(o.export_timeout, 30s);
  EXPECT_EQ(lines.size(), 2u);
  auto d = BatchOptionsFromEnvironment([](const std::string&) { return std::nullopt; }, diag);
  EXPECT_EQ(d.max_queue_size, 2048u);
  EXPECT_EQ(d.max_export_batch_size, 512u);
  EXPECT_EQ(d.schedule_delay, 5s);
  EXPECT_EQ(d.export_timeout, 30s);
}

}  // namespace
}  // namespace brannow::otel
