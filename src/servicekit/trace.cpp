#include "servicekit/trace.h"

#include <atomic>

namespace brannow {

namespace {

class NoopPropagator : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
};

std::shared_ptr<const TextMapPropagator> Noop() {
  static const auto noop = std::make_shared<const NoopPropagator>();
  return noop;
}

std::atomic<std::shared_ptr<const TextMapPropagator>>& Installed() {
  static std::atomic<std::shared_ptr<const TextMapPropagator>> installed{Noop()};
  return installed;
}

}  // namespace

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  Installed().store(propagator ? std::move(propagator) : Noop());
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() { return Installed().load(); }

std::string natsHeaderCarrier::Get(std::string_view key) const {
  return headers_ ? headers_->Get(key) : std::string();
}

void natsHeaderCarrier::Set(std::string_view key, std::string_view value) {
  if (writable_) writable_->Set(key, value);
}

std::vector<std::string> natsHeaderCarrier::Keys() const {
  return headers_ ? headers_->Keys() : std::vector<std::string>();
}

Context ExtractNatsTraceContext(const Context& ctx, const nats::Message& msg) {
  natsHeaderCarrier carrier(msg.has_headers ? &msg.headers : nullptr);
  return GetTextMapPropagator()->Extract(ctx, carrier);
}

}  // namespace brannow
