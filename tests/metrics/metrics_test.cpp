// The metrics registry and its text writer, and the process metrics reader.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "metrics/process.h"

namespace brannow::metrics {
namespace {

// Checks the exact text a Registry writes, the number format, updates from several threads, and
// the parsing of a process stat line. Metrics are registered first; With then picks the series for
// a list of label values, which is updated and read back through WriteText, Value or Read. Process
// metrics go into the same kind of registry, so the last test reads them from its text, while the
// stat parser is tested alone with fixed clock and page values.
TEST(MetricsTextTest, CountersHistogramsAndCallbacksInExpositionFormat) {
  Registry r;
  auto& requests =
      r.AddCounter("demo_requests_total", "Requests.\nSecond \\ line.", {"path", "code"});
  auto& plain = r.AddCounter("demo_plain_total", "No labels.");
  auto& latency = r.AddHistogram("demo_latency_seconds", "Latency.", {"op"}, {0.1, 0.5, 1});
  // Callback samples bring their own label names with their values, so one metric can have a
  // labelled line and a bare one.
  r.AddCallback("demo_up", "Up.", Type::kGauge, [] {
    return std::vector<Sample>{{{{"name", "a\"b"}}, 1}, {{}, 0.25}};
  });
  // Values are matched to label names by position: path, then code. Both calls reach the same
  // series, so the text shows 1 + 2 = 3.
  requests.With({"/x", "200"}).Inc();
  requests.With({"/x", "200"}).Inc(2);
  // Holds the three characters a label value must escape: backslash, quote and newline. A raw
  // newline would split the sample line.
  requests.With({"a\\b\"c\nd", "500"}).Inc();
  // Nothing is added, and the series is still expected in the text with value 0.
  plain.With({});
  latency.With({"get"}).Observe(0.1);  // on a bound: counted in that bucket
  // Buckets are cumulative. 0.1 counts from le=0.1 on, 0.7 from le=1 on and 3 in +Inf alone, which
  // gives 1, 1, 2, 3; the sum is 0.1 + 0.7 + 3 = 3.8.
  latency.With({"get"}).Observe(0.7);
  latency.With({"get"}).Observe(3);

  EXPECT_EQ(r.WriteText(),
            "# HELP demo_requests_total Requests.\\nSecond \\\\ line.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{path=\"/x\",code=\"200\"} 3\n"
            "demo_requests_total{path=\"a\\\\b\\\"c\\nd\",code=\"500\"} 1\n"
            "# HELP demo_plain_total No labels.\n"
            "# TYPE demo_plain_total counter\n"
            "demo_plain_total 0\n"
            "# HELP demo_latency_seconds Latency.\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{op=\"get\",le=\"0.1\"} 1\n"
            "demo_latency_seconds_bucket{op=\"get\",le=\"0.5\"} 1\n"
            "demo_latency_seconds_bucket{op=\"get\",le=\"1\"} 2\n"
            "demo_latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 3\n"
            "demo_latency_seconds_sum{op=\"get\"} 3.8\n"
            "demo_latency_seconds_count{op=\"get\"} 3\n"
            "# HELP demo_up Up.\n"
            "# TYPE demo_up gauge\n"
            "demo_up{name=\"a\\\"b\"} 1\n"
            "demo_up 0.25\n");
}

TEST(MetricsTextTest, FormatValue) {
  // Whole numbers have no decimal point, and a timestamp with a fraction keeps all its digits; of
  // the finite values here, 1e20 alone takes an exponent.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.005, "0.005"},
      {1767081234.5, "1767081234.5"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(FormatValue(v), text) << text;
}

TEST(MetricsTextTest, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& c = r.AddCounter("c_total", "c", {"k"});
  auto& h = r.AddHistogram("h_seconds", "h", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // With is called inside the loop on purpose: looking up a series races with the updates as
        // well.
        c.With({t % 2 ? "odd" : "even"}).Inc();
        // Odd i gives 0.5, within the bound 1, and even i gives 2, above it. Of 80000
        // observations, 40000 land in the first bucket and the +Inf entry holds them all.
        h.With({}).Observe(i % 2 ? 0.5 : 2);
        if (i % 1000 == 0) std::ignore = r.WriteText();  // only the race counts
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 10000 rounds make 80000, split between the odd and even series; a lost update
  // would lower the sum.
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
  auto s = h.With({}).Read();
  EXPECT_EQ(s.count, 80000u);
  EXPECT_EQ(s.cumulative[0], 40000u);
  EXPECT_EQ(s.cumulative[1], 80000u);
}

TEST(ProcessMetricsTest, ParsesStatLinesWhateverTheCommandName) {
  // Fields 14/15 utime/stime = 250/50 ticks, 22 starttime = 1000 ticks,
  // 23 vsize, 24 rss in pages.
  const std::string tail =
      " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 1000 123456789 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // A command name may itself hold spaces and parentheses, so fields can be counted only after the
  // last closing one. "(a b) (c))" breaks a parser that stops at the first.
  for (std::string comm : {"(brannow)", "(a b) (c))", "()"}) {
    // The arguments after the line are boot time, ticks per second and page size: (250 + 50) / 100
    // = 3 CPU seconds, and 1700000000 + 1000 / 100 = 1700000010 as the start.
    auto s = ParseProcStat("4242 " + comm + tail, 1700000000, 100, 4096);
    ASSERT_TRUE(s) << comm;
    EXPECT_DOUBLE_EQ(s->cpu_seconds, 3.0);
    EXPECT_DOUBLE_EQ(s->start_time_seconds, 1700000010.0);
    EXPECT_DOUBLE_EQ(s->virtual_bytes, 123456789.0);
    EXPECT_DOUBLE_EQ(s->resident_bytes, 2048.0 * 4096);
  }
  std::string nonNumeric = tail;
  // The replacement has the same length and keeps its spaces, so the field count is unchanged and
  // only the letter in utime can cause the refusal.
  nonNumeric.replace(nonNumeric.find(" 250 "), 5, " 2x0 ");
  const std::string bad[] = {"", "4242 brannow S 1 2 3", "4242 (x) S 1 2", "4242 (x)" + nonNumeric};
  for (const std::string& line : bad) EXPECT_FALSE(ParseProcStat(line, 0, 100, 4096)) << line;
  // The line is good, but zero ticks per second cannot be divided by.
  EXPECT_FALSE(ParseProcStat("1 (x)" + tail, 0, 0, 4096));
}

TEST(ProcessMetricsTest, ReadsThisProcess) {
  Registry r;
  AddProcessMetrics(r);
  const std::string text = r.WriteText();
  // The newline in front and the space behind match a sample line without labels; HELP and TYPE
  // lines start with # and do not count.
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
                           "process_virtual_memory_bytes ", "process_resident_memory_bytes ",
                           "process_start_time_seconds "}) {
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
  }
}

}  // namespace
}  // namespace brannow::metrics
