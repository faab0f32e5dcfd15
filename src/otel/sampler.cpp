/*
 * Decides whether a new span is dropped or sampled: by a constant, by the trace id, or by the
 * parent's flag with another sampler for roots. The ratio decision depends on nothing but the id
 * and the ratio, so separate processes using the same ratio agree on a trace. No sampler here
 * changes its own fields after construction, which lets the two constant ones be shared statics.
 */
#include "otel/sampler.h"

#include <cstdio>

namespace brannow::otel {

namespace {

class ConstSampler : public Sampler {
 public:
  explicit ConstSampler(bool on) : on_(on) {}
  SamplingDecision ShouldSample(const SpanContext&, const TraceID&) const override {
    return on_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class RatioSampler : public Sampler {
 public:
  explicit RatioSampler(double ratio)
      : ratio_(ratio), all_(ratio >= 1), bound_(TraceIDRatioUpperBound(ratio)) {}
  SamplingDecision ShouldSample(const SpanContext&, const TraceID& id) const override {
    // The bound for a full ratio is 2^63, above any shifted value, so the loop below would give
    // the same answer.
    if (all_) return SamplingDecision::kRecordAndSample;
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | id.bytes[i];
    // With a ratio of 0.5 the bound is 2^62: last bytes of 7f and then ff shift to just below it
    // and are sampled, while 80 and then zeros shift to exactly 2^62 and are dropped.
    return (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "TraceIDRatioBased{%g}", ratio_);
    return buf;
  }

 private:
  double ratio_;
  bool all_;
  uint64_t bound_;
};

class ParentBased : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  SamplingDecision ShouldSample(const SpanContext& parent, const TraceID& id) const override {
    // A parent with only one usable id counts as no parent. root_ must not be null.
    if (!parent.IsValid()) return root_->ShouldSample(parent, id);
    return parent.IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

std::shared_ptr<const Sampler> AlwaysOnSampler() {
  static const auto s = std::make_shared<const ConstSampler>(true);
  return s;
}

std::shared_ptr<const Sampler> AlwaysOffSampler() {
  static const auto s = std::make_shared<const ConstSampler>(false);
  return s;
}

uint64_t TraceIDRatioUpperBound(double ratio) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so both guards come before
  // the cast.
  if (!(ratio > 0)) return 0;  // also NaN
  if (ratio >= 1) return uint64_t{1} << 63;
  // Scaling by a power of two is exact (as ldexp would be, without needing
  // libm); the conversion cuts the fraction.
  return static_cast<uint64_t>(ratio * 0x1p63);
}

std::shared_ptr<const Sampler> TraceIDRatioBasedSampler(double ratio) {
  return std::make_shared<const RatioSampler>(ratio);
}

std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root) {
  return std::make_shared<const ParentBased>(std::move(root));
}

}  // namespace brannow::otel
