// Keeping a JetStream queue subscription heard: what the server says of its
// consumer, and renewing the interest in its deliveries (with the consumer
// made again when it was deleted).
#include <tuple>

#include "nats/jetstream.h"

namespace brannow::nats {

Result<ConsumerInfo> JSSubscription::Info(const Context& ctx) {
  if (done_ || !js_) return MakeError("nats: subscription has ended");
  auto info = js_->GetConsumerInfo(ctx, stream_, consumer_);
  if (info) ack_floor_stream_seq_ = info->ack_floor_stream_seq;
  return info;
}

Error JSSubscription::Reattach(const Context& ctx) {
  if (done_ || !js_) return MakeError("nats: subscription has ended");
  if (group_.empty()) return MakeError("nats: only a durable queue subscription can re-attach");
  // The old interest goes first: two subscriptions of this process in the
  // group would hand out two messages at once. A message the server sends in
  // the short gap is redelivered after the acknowledgement wait.
  if (sub_) std::ignore = sub_->Unsubscribe();  // never fails; the interest is gone either way
  sub_.reset();

  uint64_t startSeq = 0;
  auto existing = js_->GetConsumerInfo(ctx, stream_, consumer_);
  if (!existing) {
    auto* api = existing.error().As<JSAPIError>();
    if (api == nullptr || api->ErrCode() != kErrCodeConsumerNotFound) return existing.error();
    // Gone. A work-queue stream holds only what is still to be done, so the
    // new consumer starts from every stored message; other streams keep what
    // was acknowledged, so it starts after the floor last seen.
    auto stream = js_->GetStreamInfo(ctx, stream_);
    if (!stream) return stream.error();
    if (stream->config.retention != "workqueue" && ack_floor_stream_seq_ != 0) {
      startSeq = ack_floor_stream_seq_ + 1;
    }
  }
  return js_->AttachOrCreate(ctx, *this, startSeq);
}

}  // namespace brannow::nats
