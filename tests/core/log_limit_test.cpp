/*
 * Drives the rate limiter with a hand-moved clock, so intervals pass without sleeping. Warn and
 * Error return whether the line was written, and the captured lines confirm it. Lines are grouped
 * by the kind given first, and a line written after a silence carries the number held back.
 */
#include "core/log_limit.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace brannow {
namespace {

using std::chrono::seconds;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RateLimitedLog::Clock Fn() {
    // Captures this, so the clock must outlive the log that calls it.
    return [this] { return now; };
  }
};

TEST(RateLimitedLog, FirstLineOfAKindThenOneLinePerIntervalWithTheCount) {
  testing::LogCapture cap;
  FakeClock clock;
  RateLimitedLog log(cap.Log(), seconds(60), clock.Fn());

  EXPECT_TRUE(log.Warn("err", "nats: server error", {{"error", "x"}}));
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(log.Warn("err", "nats: server error"));
  // Another kind is not held back by the first.
  EXPECT_TRUE(log.Warn("other", "something else"));

  clock.now += seconds(59);
  EXPECT_FALSE(log.Warn("err", "nats: server error"));
  // Exactly 60 s after the written line the interval is over; 59 s was still too early.
  clock.now += seconds(1);
  // Error shares the kind's count with Warn.
  EXPECT_TRUE(log.Error("err", "nats: server error"));

  auto lines = cap.Parsed();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_FALSE(lines[0].obj.contains("repeated"));
  EXPECT_EQ(lines[0].obj.at("error").as_string(), "x");
  EXPECT_EQ(lines[1].message, "something else");
  EXPECT_EQ(lines[2].level, "error");
  EXPECT_EQ(lines[2].obj.at("repeated").as_int64(), 1000);  // 999 + the one at 59 s
}

TEST(RateLimitedLog, RemembersABoundedNumberOfKinds) {
  testing::LogCapture cap;
  FakeClock clock;
  // The last argument caps the remembered kinds at two.
  RateLimitedLog log(cap.Log(), seconds(60), clock.Fn(), 2);
  EXPECT_TRUE(log.Warn("a", "a"));
  clock.now += seconds(1);
  EXPECT_TRUE(log.Warn("b", "b"));
  clock.now += seconds(1);
  EXPECT_TRUE(log.Warn("c", "c"));  // forgets "a", the oldest
  EXPECT_FALSE(log.Warn("b", "b"));
  EXPECT_FALSE(log.Warn("c", "c"));
  EXPECT_TRUE(log.Warn("a", "a"));  // written again: "a" was forgotten
}

}  // namespace
}  // namespace brannow
