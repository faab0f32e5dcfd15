/*
 * Checks that FlushTracing calls the given shutdown function once, under a context that has a
 * deadline, and writes one line to the stream if that function fails.
 */
#include "service/tracing_flush.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brannow::service {
namespace {

using namespace std::chrono_literals;

TEST(FlushTracingTest, FailureIsOnePlainLine) {
  struct Case {
    const char* name;
    Error result;
    const char* want;
  };
  const Case cases[] = {
      {"success prints nothing", Error(), ""},
      {"exporter failure", MakeError("exporter: connection refused"),
       "TracerProvider shutdown: exporter: connection refused\n"},
      {"deadline", DeadlineExceeded(), "TracerProvider shutdown: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    int calls = 0;
    FlushTracing(
        [&](const Context&) {
          ++calls;
          return c.result;
        },
        out);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(FlushTracingTest, ShutdownRunsUnderItsOwnDeadline) {
  std::ostringstream out;
  std::optional<SteadyClock::time_point> deadline;
  const auto before = SteadyClock::now();
  FlushTracing(
      [&](const Context& ctx) {
        deadline = ctx.Deadline();
        return Error();
      },
      out);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - before, 4900ms);
  // The default limit is about 5 s. The deadline is taken a little after before was read, so the
  // upper bound also allows for the time passed since then.
  EXPECT_LE(*deadline - before, 5100ms + (SteadyClock::now() - before));

  // A shutdown that outlasts its limit sees the context end.
  FlushTracing(
      [](const Context& ctx) {
        // Blocks until the 50 ms limit ends the context, then returns its error. The first flush
        // wrote nothing to the same stream, so one line is expected.
        ctx.Wait();
        return ctx.Err();
      },
      out, 50ms);
  EXPECT_EQ(out.str(), "TracerProvider shutdown: context deadline exceeded\n");
}

}  // namespace
}  // namespace brannow::service
