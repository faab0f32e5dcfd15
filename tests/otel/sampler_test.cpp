#include "otel/sampler.h"

#include <gtest/gtest.h>

#include <random>

#include "otel/trace.h"

namespace brannow::otel {
namespace {

// A trace id whose last 8 bytes are v, big-endian.
TraceID IDWithLow(uint64_t v) {
  TraceID id;
  id.bytes[0] = 1;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(v >> (8 * i));
  return id;
}

bool Sampled(const Sampler& s, const TraceID& id, const SpanContext& parent = {}) {
  return s.ShouldSample(parent, id) == SamplingDecision::kRecordAndSample;
}

TEST(RatioSamplerTest, QuarterSamplesAQuarterOfRandomIDs) {
  auto s = ParentBasedSampler(TraceIDRatioBasedSampler(0.25));
  std::mt19937_64 rng(42);
  const int n = 200000;
  int sampled = 0;
  for (int i = 0; i < n; ++i) {
    TraceID id;
    for (size_t k = 0; k < 16; k += 8) {
      uint64_t r = rng();
      for (int b = 0; b < 8; ++b) id.bytes[k + b] = static_cast<uint8_t>(r >> (8 * b));
    }
    sampled += Sampled(*s, id);
  }
  // Binomial standard deviation is about 194 here; 5 of them on either side.
  EXPECT_NEAR(sampled, n / 4, 1000);
}

TEST(RatioSamplerTest, BoundaryArithmetic) {
  // 0.25 * 2^63 = 2^61: the shifted value must be below it.
  EXPECT_EQ(TraceIDRatioUpperBound(0.25), uint64_t{1} << 61);
  EXPECT_EQ(TraceIDRatioUpperBound(0.5), uint64_t{1} << 62);
  EXPECT_EQ(TraceIDRatioUpperBound(0), 0u);
  EXPECT_EQ(TraceIDRatioUpperBound(-1), 0u);
  EXPECT_EQ(TraceIDRatioUpperBound(std::nan("")), 0u);
  // A ratio whose product has a fraction is cut, not rounded: 2^-64 * 2^63 = 0.5 -> 0.
  EXPECT_EQ(TraceIDRatioUpperBound(std::ldexp(1.0, -64)), 0u);
  EXPECT_EQ(TraceIDRatioUpperBound(std::ldexp(3.0, -64)), 1u);

  auto quarter = TraceIDRatioBasedSampler(0.25);
  const uint64_t bound = uint64_t{1} << 61;
  struct Case {
    uint64_t low;
    bool sampled;
  };
  const Case cases[] = {
      {0, true},
      {(bound - 1) << 1, true},
      {((bound - 1) << 1) | 1, true},  // the lowest bit is shifted away
      {bound << 1, false},
      {~uint64_t{0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Sampled(*quarter, IDWithLow(c.low)), c.sampled) << c.low;
  // Only the last 8 bytes count.
  TraceID high = IDWithLow(0);
  high.bytes.fill(0xff);
  for (int i = 8; i < 16; ++i) high.bytes[i] = 0;
  EXPECT_TRUE(Sampled(*quarter, high));
}

TEST(RatioSamplerTest, OutOfRangeRatios) {
  auto two = ParentBasedSampler(TraceIDRatioBasedSampler(2));
  auto minus = ParentBasedSampler(TraceIDRatioBasedSampler(-1));
  SpanContext sampledParent;
  sampledParent.trace_id = IDWithLow(1);
  sampledParent.span_id.bytes[0] = 1;
  sampledParent.flags = kTraceFlagSampled;
  sampledParent.remote = true;
  SpanContext unsampledParent = sampledParent;
  unsampledParent.flags = 0;
  for (uint64_t low : {uint64_t{0}, uint64_t{1} << 62, ~uint64_t{0}}) {
    EXPECT_TRUE(Sampled(*two, IDWithLow(low)));
    EXPECT_FALSE(Sampled(*minus, IDWithLow(low)));
    // Parents decide for their children, remote or local.
    EXPECT_TRUE(Sampled(*minus, IDWithLow(low), sampledParent));
    EXPECT_FALSE(Sampled(*two, IDWithLow(low), unsampledParent));
    sampledParent.remote = false;
    EXPECT_TRUE(Sampled(*minus, IDWithLow(low), sampledParent));
  }
}

}  // namespace
}  // namespace brannow::otel
