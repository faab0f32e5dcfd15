#include "servicekit/trace.h"

namespace brannow {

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

void InjectNatsTraceContext(const Context& ctx, nats::Headers& headers) {
  natsHeaderCarrier carrier(&headers);
  otel::TraceContextPropagator().Inject(ctx, carrier);
}

}  // namespace brannow
