// Keeps the command subscription in place: subscribes with back-off until it
// succeeds (no stream yet, a conflicting consumer, a JetStream API answer
// slower than its limit), then watches for a consumer that has gone deaf.
//
// Idle heartbeats do not fit a consumer with a delivery group (clients refuse
// them on queue subscriptions, and each would reach one member only), so the
// watch polls the consumer's info, slowly and only while nothing arrives. It
// re-attaches when the consumer holds commands it could deliver (pending, and
// room below max_ack_pending) while this member, idle and not deliberately
// paused, has received nothing for a while since its last (re)connection or
// re-attachment; when the consumer now delivers to another subject than the
// one this member listens on; and when the consumer is gone, which makes it
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "service/command_source.h"

namespace brannow::service {

struct WatchOptions {
  // Pause between polls of the consumer's info, taken only while nothing
  // arrives.
  Duration poll_interval = std::chrono::seconds(5);
  // A member that received nothing for this long, since it was (re)connected
  // or re-attached, while the consumer could deliver, is deaf.
  Duration deaf_after = std::chrono::seconds(10);
  // Back-off between subscription attempts: the first pause, doubled after
  // each failure up to the last.
  Duration retry_first = std::chrono::milliseconds(500);
  Duration retry_max = std::chrono::seconds(5);
  // Subscription attempts before Run gives up with the last failure; 0 tries
  // until it succeeds or its context ends.
  int subscribe_attempts = 0;
  // One warning per kind (failed attempt, re-attachment) per interval; the
  // rest are counted into the next line's "repeated".
  Duration log_interval = std::chrono::minutes(1);
};

class SubscriptionKeeper {
 public:
  SubscriptionKeeper(std::shared_ptr<CommandSource> source, std::string subject,
                     std::string queueGroup, CommandSource::Deliver deliver, Logger logger,
                     WatchOptions opts = {});
  SubscriptionKeeper(const SubscriptionKeeper&) = delete;
  SubscriptionKeeper& operator=(const SubscriptionKeeper&) = delete;

  // One subscription attempt, made at once: whether it subscribed (then
  // facts holds what it learnt of the consumer), and the failure otherwise;
  // final when no retry can mend it (a name the server can never take, a
  // connection closed for good, or the configured attempts ran out).
  struct Attempt {
    bool subscribed = false;
    bool final = false;
    Error err;
    DeliveryFacts facts;
    int attempts = 0;  // made so far
  };
  Attempt TryOnce(int attemptsBefore = 0);

  // Subscribes, retrying with back-off (after `first`, when an attempt was
  // already made); calls onSubscribed with what the subscription learnt of
  // the consumer after the first success made here; then watches the
  // consumer until ctx ends. onTick, when given, runs at every wake-up of
  // the watch and returns how soon it wants the next one. Returns none when
  // ctx ended, or "failed to subscribe <subject>: <cause>" when the queue
  // group or the subject can never be subscribed (or the attempts ran out).
  Error Run(const Context& ctx, const std::function<void(const DeliveryFacts&)>& onSubscribed,
            const std::function<Duration()>& onTick = {}, const Attempt* first = nullptr);

  // Whether the subscription is in place at this moment; any thread.
  bool Subscribed() const { return subscribed_.load(); }
  // This member has stopped taking deliveries on purpose (busy, or handing
  // its work back at shutdown): while paused the watch neither polls nor
  // re-attaches, and the silence does not count as deafness. When it
  // returns, no re-attachment is under way (it waits for one that is).
  void SetPaused(bool paused);
  // The subscription, taken out of the keeper (nothing when there is none).
  std::shared_ptr<CommandSubscription> Take();
  // The subscription as of now, left in the keeper (nothing when there is
  // none).
  std::shared_ptr<CommandSubscription> Current();

 private:
  void OnDelivery(std::unique_ptr<CommandMessage> msg);
  // Polls once and mends what it finds; false when the subscription was lost
  // and must be made again.
  bool WatchOnce(const Context& ctx, SteadyClock::time_point& quietSince);

  std::shared_ptr<CommandSource> source_;
  std::string subject_;
  std::string queue_group_;
  CommandSource::Deliver deliver_;
  Logger logger_;
  WatchOptions opts_;
  RateLimitedLog limited_;

  std::atomic<bool> subscribed_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> in_delivery_{0};
  std::atomic<uint64_t> deliveries_{0};
  std::mutex mu_;
  std::shared_ptr<CommandSubscription> sub_;
  // Held while the watch polls or re-attaches, so that pausing waits for it.
  std::mutex attach_mu_;
};

}  // namespace brannow::service
