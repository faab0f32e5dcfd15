/*
 * Adapts a JetStream pull subscription to the command source interface the consumer works with.
 * QueueSubscribe opens the subscription, and its callback wraps each pulled message before passing
 * it to the consumer's deliver function; acknowledgements then travel back through that wrapper.
 * Polling, pausing and re-attaching go through the subscription object it returns, while
 * connection state, flush and close are answered by the base source.
 */
#include "service/consumer_pull.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log_limit.h"
#include "service/consumer_nats.h"
#include "service/metrics.h"

namespace brannow::service {

const char* ToString(ConsumerMode mode) { return mode == ConsumerMode::kPull ? "pull" : "push"; }

// The match is exact and case-sensitive: "Pull" or an empty text gives nullopt, and the caller
// decides what that means.
std::optional<ConsumerMode> ParseConsumerMode(std::string_view text) {
  if (text == "push") return ConsumerMode::kPush;
  if (text == "pull") return ConsumerMode::kPull;
  return std::nullopt;
}

void WarnIfAckWaitDiffers(const Logger& logger, Duration configured,
                          const nats::ConsumerInfo& info) {
  // Zero or less means no wait was configured, so there is nothing to compare.
  if (configured.count() <= 0) return;
  // The server reports its default (30 s) for a consumer made without one.
  const Duration actual =
      info.config.ack_wait.count() > 0 ? info.config.ack_wait : Duration(std::chrono::seconds(30));
  // A configured 30 s matches a consumer that reports 0, because 0 was read as 30 s above; a
  // configured 60 s against the same consumer warns with both values.
  if (actual == configured) return;
  logger.Warn("The durable consumer's acknowledgement wait differs from the configured one",
              {{"consumer", info.name},
               {"stream", info.stream_name},
               {"ack_wait", FormatDuration(actual)},
               {"configured", FormatDuration(configured)}});
}

namespace {

class PullCommandMessage : public CommandMessage {
 public:
  PullCommandMessage(std::unique_ptr<nats::PullMessage> msg,
                     std::function<void(const std::string&)> onAck)
      : msg_(std::move(msg)), headers_(HeadersOf(msg_->Msg())), on_ack_(std::move(onAck)) {}
  const std::string& Subject() const override { return msg_->Msg().subject; }
  const Headers& HeaderFields() const override { return headers_; }
  const std::string& Data() const override { return msg_->Msg().data; }
  // The callback hears of an acknowledgement after it went out without error; a failed one returns
  // its error and leaves the callback uncalled.
  Error Ack() override {
    Error err = msg_->Ack();
    if (!err && on_ack_) on_ack_(msg_->Msg().reply);
    return err;
  }
  Error Nak(Duration delay) override { return msg_->Nak(delay); }
  Error InProgress() override { return msg_->InProgress(); }
  Result<MessageMetadata> Metadata() const override { return MetadataOf(msg_->Metadata()); }

 private:
  // Must stay declared before headers_: members are initialised in this order, and headers_ is
  // read through msg_ because the constructor's parameter has been moved from by then.
  std::unique_ptr<nats::PullMessage> msg_;
  Headers headers_;
  std::function<void(const std::string&)> on_ack_;
};

class PullCommandSubscription : public CommandSubscription {
 public:
  explicit PullCommandSubscription(std::unique_ptr<nats::PullSubscription> sub)
      : sub_(std::move(sub)) {}
  Error Unsubscribe() override { return sub_->Unsubscribe(); }
  Error SetInterest(bool on) override { return sub_->SetActive(on); }
  // Fills in the moved flag that StateOf leaves to the source. A pull consumer has no deliver
  // subject, so a non-empty one sets moved, and the watch answers that by re-attaching.
  Result<ConsumerState> Poll(const Context& ctx) override {
    auto info = sub_->Info(ctx);
    auto st = StateOf(info);
    // Made again as a push consumer: nothing comes to pull requests now.
    if (info.ok()) st->moved = !info->config.deliver_subject.empty();
    return st;
  }
  Error Reattach(const Context& ctx) override { return sub_->Reattach(ctx); }

 private:
  std::unique_ptr<nats::PullSubscription> sub_;
};

class PullCommandSource : public CommandSource {
 public:
  PullCommandSource(std::shared_ptr<CommandSource> base, std::shared_ptr<nats::JetStream> js,
                    nats::PullOptions opts, Logger logger,
                    std::function<void(const std::string&)> onAck)
      : base_(std::move(base)),
        js_(std::move(js)),
        opts_(opts),
        logger_(logger),
        limited_(std::make_shared<RateLimitedLog>(std::move(logger))),
        on_ack_(std::move(onAck)) {}

  Result<std::unique_ptr<CommandSubscription>> QueueSubscribe(std::string_view subject,
                                                              std::string_view queueGroup,
                                                              Deliver deliver,
                                                              DeliveryFacts* facts) override {
    if (queueGroup.empty()) {
      // Every member pulls from the one durable consumer the group names.
      return Wrap("pull mode needs a queue group to name its durable consumer",
                  nats::InvalidDurableName());
    }
    // The callbacks capture copies of the limiter and of on_ack_ instead of this, so they do not
    // depend on how long the source object lives.
    auto limited = limited_;
    auto sub = nats::PullSubscription::Subscribe(
        js_, subject, queueGroup, opts_,
        [deliver = std::move(deliver), onAck = on_ack_](std::unique_ptr<nats::PullMessage> m) {
          deliver(std::make_unique<PullCommandMessage>(std::move(m), onAck));
        },
        [limited](std::string_view reason, const Error& why) {
          // The reason also picks the limiter's key, so a burst of one kind of re-attachment does
          // not hold back the first warning of another.
          if (reason == "recreate_failed") {
            limited->Warn("pull-reattach-failed", "NATS consumer re-attachment failed, retrying",
                          {{"error", why}});
          } else {
            limited->Warn(std::string("pull-reattach-") + std::string(reason),
                          "NATS pull consumer re-attaching",
                          {{"reason", std::string(reason)}, {"error", why}});
          }
          RecordConsumerReattach(reason);
        });
    if (!sub.ok()) return sub.error();
    // Compared just for a consumer that already existed.
    if (!(*sub)->Created()) WarnIfAckWaitDiffers(logger_, opts_.ack_wait, (*sub)->Attached());
    // Read before the next line moves the subscription away. After a failed subscription facts is
    // left untouched, and a caller that wants none passes null.
    if (facts != nullptr) *facts = FactsOf((*sub)->Attached().config, (*sub)->StreamName(), *js_);
    return std::unique_ptr<CommandSubscription>(new PullCommandSubscription(std::move(*sub)));
  }

  bool IsConnected() const override { return base_->IsConnected(); }
  uint64_t Reconnects() const override { return base_->Reconnects(); }
  Error Flush(const Context& ctx) override { return base_->Flush(ctx); }
  void Close() override { base_->Close(); }

 private:
  std::shared_ptr<CommandSource> base_;
  std::shared_ptr<nats::JetStream> js_;
  nats::PullOptions opts_;
  // Declared before limited_, whose initialiser moves the logger parameter away; in the other
  // order this copy would be taken from a moved-from logger.
  Logger logger_;
  std::shared_ptr<RateLimitedLog> limited_;
  std::function<void(const std::string&)> on_ack_;
};

}  // namespace

std::shared_ptr<CommandSource> NewPullCommandSource(
    std::shared_ptr<CommandSource> base, std::shared_ptr<nats::JetStream> js,
    nats::PullOptions opts, Logger logger, std::function<void(const std::string& reply)> onAck) {
  return std::make_shared<PullCommandSource>(std::move(base), std::move(js), opts,
                                             std::move(logger), std::move(onAck));
}

}  // namespace brannow::service
