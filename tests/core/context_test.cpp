/*
 * Exercises Context through its public calls: how cancellation and deadlines travel from parent to
 * child, which reason Err keeps, where callbacks run, and how values are found. The CancelFunc
 * returned with a context has to stay in scope, because destroying it ends the context. Several
 * tests race real timers against threads, so their long waits are upper bounds for slow machines
 * and the normal case finishes much sooner.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // False means the wait ran out with the context still running.
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  auto h = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, ErrorTextsAndIdentity) {
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_TRUE(Canceled() == Canceled());
  // The same text is not enough: equality goes by which error it is, so callers cannot mistake a
  // lookalike for a cancellation. Wrapping breaks the equality as well.
  EXPECT_FALSE(Canceled() == MakeError("context canceled"));
  EXPECT_FALSE(Wrap("x", Canceled()) == Canceled());
}

TEST(Context, CancelEndsContextAndChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The child's own limit is an hour away, so the Canceled seen below can only have come from the
  // parent.
  auto [child, childCancel] = WithTimeout(parent, 1h);
  // The address of parent serves merely as a unique key.
  Context valued = WithValue(child, &parent, std::string("v"));
  EXPECT_FALSE(valued.Done());
  cancel();
  // There is no wait before these checks: the end must have reached all descendants by the time
  // cancel() returns.
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(valued.Err(), Canceled());
}

TEST(Context, CancelFuncEndsOnDestruction) {
  // Declared outside the block so that this copy outlives the CancelFunc, whose destructor is what
  // ends the context here.
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    kept = ctx;
    EXPECT_FALSE(kept.Done());
  }
  EXPECT_TRUE(kept.Done());
  EXPECT_EQ(kept.Err(), Canceled());
}

TEST(Context, ChildEndingLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    auto [child, childCancel] = WithCancel(parent);
    // An end travels down to children, not up to the parent.
    childCancel();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndRunsCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto h = ctx.OnDone([&] { fired = true; });
  ASSERT_TRUE(ctx.Deadline());
  // Has no time limit of its own, so it returns only if the deadline really ends the context.
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  // The timer thread fires the callback without anyone polling the context.
  EXPECT_TRUE(testing::WaitFor([&] { return fired.load(); }, 1s));
  cancel();  // after the deadline, cancelling keeps the first reason
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
}

TEST(Context, AskingAnExpiredContextNeverRunsCallbacksOnTheAskingThread) {
  // A caller may ask Done or Err while holding a lock that a callback takes;
  // the callback must therefore run on the timer thread, not inside Err.
  std::mutex callerLock;
  std::atomic<bool> fired{false};
  std::thread::id firedOn;
  // Long enough that OnDone finds the context running even on a slow
  // (sanitized) build; an ended one would run the callback here at once.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 250ms);
  auto h = ctx.OnDone([&] {
    std::lock_guard lk(callerLock);
    // Written before the atomic flag is set, so the test thread may read it without a lock once it
    // has seen fired.
    firedOn = std::this_thread::get_id();
    fired = true;
  });
  {
    std::lock_guard lk(callerLock);
    // Sleeping 400ms with the lock held passes the 250ms deadline, so the context expires while
    // the callback cannot get the lock. If Done, Err or WaitFor ran the callback here, this thread
    // would lock a mutex it already holds.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), DeadlineExceeded());
    EXPECT_TRUE(ctx.WaitFor(1s));
  }
  // The lock has been released by now, so the waiting callback can finish.
  ASSERT_TRUE(testing::WaitFor([&] { return fired.load(); }, 2s));
  EXPECT_NE(firedOn, std::this_thread::get_id());
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
}

TEST(Context, HugeDurationsSaturateInsteadOfOverflowing) {
  const Duration huge(INT64_MAX);
  auto [ctx, cancel] = WithTimeout(Context::Background(), huge);
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline());
  // Any far-off time will do; the exact point where the deadline saturates is left open.
  EXPECT_GT(*ctx.Deadline(), SteadyClock::now() + std::chrono::hours(24 * 365));
  // Captures a pointer, as a C++17 lambda cannot capture a structured binding directly.
  std::thread t([c = &cancel] {
    std::this_thread::sleep_for(20ms);
    (*c)();
  });
  // Would return at once if now + huge wrapped into the past.
  EXPECT_TRUE(ctx.WaitFor(huge));
  EXPECT_EQ(ctx.Err(), Canceled());
  // The thread uses cancel through a pointer, so it must finish before cancel goes out of scope.
  t.join();
  // The opposite extreme: a deadline far in the past must end the context from the start, without
  // waiting for a timer.
  auto [past, cancelPast] = WithTimeout(Context::Background(), Duration(INT64_MIN));
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), DeadlineExceeded());
}

TEST(Context, ChildTakesEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, childCancel] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  // The child asks for an hour but reports exactly the parent's 30ms deadline, not one worked out
  // anew.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err(), DeadlineExceeded());
}

TEST(Context, WaitForReturnsFalseOnTimeoutAndTrueOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A wait that runs out must leave the context itself running, or the second wait would prove
  // nothing.
  EXPECT_FALSE(ctx.WaitFor(5ms));
  std::thread t([&, c = &cancel] {
    std::this_thread::sleep_for(10ms);
    (*c)();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, OnDoneOnEndedContextRunsAtOnceAndResetUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int count = 0;
  auto h = ctx.OnDone([&] { ++count; });
  // Unregistered before the cancel, so the count stays 0.
  h.Reset();
  cancel();
  EXPECT_EQ(count, 0);
  // The context has already ended, so the callback runs inside OnDone on this thread; a plain int
  // can be checked right after.
  auto h2 = ctx.OnDone([&] { ++count; });
  EXPECT_EQ(count, 1);
}

TEST(Context, ValuesAreFoundThroughAncestors) {
  // Both keys hold 0 and differ only by address, so a lookup that compared contents would confuse
  // them.
  static const int kKeyA = 0, kKeyB = 0;
  Context a = WithValue(Context::Background(), &kKeyA, 1);
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, &kKeyB, std::string("two"));
  // Found two steps up, through the cancellable context b, which holds no value itself.
  ASSERT_NE(c.Value(&kKeyA), nullptr);
  EXPECT_EQ(std::any_cast<int>(*c.Value(&kKeyA)), 1);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&kKeyB)), "two");
  // The search goes towards the ancestors, so a does not see what was added below it.
  EXPECT_EQ(a.Value(&kKeyB), nullptr);
  EXPECT_EQ(Context::Background().Value(&kKeyA), nullptr);
}

TEST(Context, ManyShortDeadlinesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> expired{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Timeouts run from 0 to 49 microseconds, so many expire while the context is still being
        // set up.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 50));
        // Odd rounds race the cancel against the deadline, and either reason may win. The 800 even
        // rounds can end only by their deadline, which is why some expiries are certain to be
        // counted.
        if (i % 2) cancel();
        if (ctx.WaitFor(1s) && ctx.Err() == DeadlineExceeded()) ++expired;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(expired.load(), 0);
}

// Deadline callbacks run on the timer thread, which is not woken for a
// deadline later than the one it already waits for. Whatever came before,
// the last deadline's callback must still run.
TEST(Context, DeadlineCallbackRunsWhateverDeadlinesCameBefore) {
  struct Earlier {
    Duration timeout;
    bool cancelled;  // released before the last one is made
  };
  struct Case {
    const char* name;
    std::vector<Earlier> earlier;
    Duration pause;  // between the earlier ones and the last
    Duration last;
  };
  // In the second case the timer thread may still be set for 60ms when the 120ms deadline is made.
  // It then wakes with nothing due and must go on waiting for the later one.
  const std::vector<Case> cases = {
      {"alone", {}, 0ms, 20ms},
      {"after an earlier one went away", {{60ms, true}}, 0ms, 120ms},
      {"after one that went away and whose time passed", {{20ms, true}}, 60ms, 20ms},
      {"before one still waiting", {{1h, false}}, 0ms, 20ms},
      {"between two", {{10ms, true}, {1h, false}}, 0ms, 40ms},
  };
  for (const auto& c : cases) {
    // Holds the contexts that are still waiting; dropping their CancelFuncs would end them and
    // take their deadlines away.
    std::vector<ContextWithCancel> kept;
    for (const auto& e : c.earlier) {
      auto made = WithTimeout(Context::Background(), e.timeout);
      if (e.cancelled) {
        made.cancel();
      } else {
        kept.push_back(std::move(made));
      }
    }
    // In the third case 60ms outlasts the cancelled 20ms deadline, so its time has passed before
    // the last one is made.
    std::this_thread::sleep_for(c.pause);
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.last);
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    OnDoneHandle h = ctx.OnDone([&] {
      std::lock_guard lk(mu);
      ran = true;
      cv.notify_all();
    });
    // Taken after OnDone, since a callback run at once on this thread would need the same mutex.
    std::unique_lock lk(mu);
    // The predicate also covers a callback that ran before the wait began, whose notification
    // would otherwise be lost.
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return ran; })) << c.name;
  }
}

}  // namespace
}  // namespace brannow
