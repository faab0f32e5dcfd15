/*
 * Checks that the pool adds workers up to its bound, lets idle ones end, keeps order with a single
 * worker, and survives a task that throws.
 */
#include "service/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "testing/wait.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using brannow::testing::HoldsFor;
using brannow::testing::WaitFor;

TEST(WorkerPoolTest, WorkersAreMadeOnDemandUpToTheBoundAndEndWhenIdle) {
  WorkerPool pool({3, 50ms});
  EXPECT_EQ(pool.Workers(), 0u);
  auto release = WithCancel(Context::Background());
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++running;
      // Holds the worker until release is cancelled, with 10 s as a backstop, so that the first
      // tasks occupy the pool while the other seven queue.
      release.ctx.WaitFor(10s);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return running.load() == 3; }, 10s));
  // Reaching three is not enough: the count has to stay there while tasks are waiting.
  EXPECT_TRUE(HoldsFor([&] { return running.load() == 3 && pool.Workers() == 3; }, 200ms));
  release.cancel();
  ASSERT_TRUE(WaitFor([&] { return done.load() == 10; }, 10s));
  EXPECT_EQ(pool.PeakWorkers(), 3u);
  // Without work they end; the next task makes one again.
  EXPECT_TRUE(WaitFor([&] { return pool.Workers() == 0; }, 10s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }, 10s));
}

TEST(WorkerPoolTest, OneWorkerRunsTasksInOrderAndStopRunsWhatIsQueued) {
  WorkerPool pool({1, 10s});
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  // Returns after the queued tasks have run and the worker has ended, so the 20 entries are
  // complete; later Submits are refused.
  pool.Stop();
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_FALSE(pool.Submit([] {}));
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, AThrowingTaskLeavesTheWorkerServing) {
  WorkerPool pool({1, 10s});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }, 10s));
  // A peak of one shows that the same worker went on after the exception, without a replacement
  // beside it.
  EXPECT_EQ(pool.PeakWorkers(), 1u);
}

}  // namespace
}  // namespace brannow::service
