// Samplers: which new spans are recorded and exported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "otel/span_context.h"

namespace brannow::otel {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

class Sampler {
 public:
  virtual ~Sampler() = default;
  // parent: the parent's span context, invalid for a root span.
  virtual SamplingDecision ShouldSample(const SpanContext& parent,
                                        const TraceID& traceID) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysOnSampler();
std::shared_ptr<const Sampler> AlwaysOffSampler();

// The bound a trace id is compared with: ratio times 2^63, cut to a whole
// number; 0 for a ratio of 0 or less (or not a number).
uint64_t TraceIDRatioUpperBound(double ratio);
// Samples a trace when the last 8 bytes of its id, big-endian and shifted
// right by one bit, are below the bound; a ratio of 1 or more samples all.
std::shared_ptr<const Sampler> TraceIDRatioBasedSampler(double ratio);

// Decides root spans with root; a span with a parent follows the parent's
// sampled flag, remote or local.
std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root);

}  // namespace brannow::otel
