/*
 * Makes the command subscription and keeps it working from a single loop, Run, which ends with its
 * context or when subscribing fails for good. Deliveries pass through OnDelivery, whose atomic
 * counters let Run tell silence from work; after enough silence it calls WatchOnce to poll and, if
 * needed, re-attach. While subscribed_ is false Run retries the re-attachment with back-off
 * instead of polling. mu_ guards the subscription pointer, and attach_mu_ is held across polls and
 * re-attachments so that SetPaused can wait for them.
 */
#include "service/consumer_watch.h"

#include <algorithm>
#include <utility>

#include "service/metrics.h"

namespace brannow::service {

namespace {

// Failures no retry mends, as the command source marks them.
bool Permanent(const Error& err) { return IsPermanent(err); }

// Caps the value at INT64_MAX, so a huge unsigned count is not logged as a negative number.
int64_t Count(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

// Counts a delivery in progress for the watch while it is alive.
class InDelivery {
 public:
  // Tied to scope, so the count also drops when the delivery function throws.
  explicit InDelivery(std::atomic<int>& n) : n_(n) { ++n_; }
  ~InDelivery() { --n_; }
  InDelivery(const InDelivery&) = delete;
  InDelivery& operator=(const InDelivery&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

SubscriptionKeeper::SubscriptionKeeper(std::shared_ptr<CommandSource> source, std::string subject,
                                       std::string queueGroup, CommandSource::Deliver deliver,
                                       Logger logger, WatchOptions opts)
    : source_(std::move(source)),
      subject_(std::move(subject)),
      queue_group_(std::move(queueGroup)),
      deliver_(std::move(deliver)),
      logger_(logger),
      opts_(opts),
      limited_(std::move(logger), opts.log_interval) {}

void SubscriptionKeeper::OnDelivery(std::unique_ptr<CommandMessage> msg) {
  // Held until deliver_ returns: a long-running command raises deliveries_ once, and in_delivery_
  // is what keeps the member from looking silent meanwhile.
  InDelivery busy(in_delivery_);
  ++deliveries_;
  deliver_(std::move(msg));
}

void SubscriptionKeeper::SetPaused(bool paused) {
  // The flag is set before the lock is taken. The watch checks it again under attach_mu_, so it
  // either sees the pause and leaves, or this call waits until it has finished.
  paused_.store(paused);
  std::lock_guard lk(attach_mu_);  // a re-attachment under way ends first
}

std::shared_ptr<CommandSubscription> SubscriptionKeeper::Current() {
  std::lock_guard lk(mu_);
  return sub_;
}

// Leaves sub_ empty and subscribed_ false, so Run goes to its retry branch, finds no subscription
// there and does not bring one back.
std::shared_ptr<CommandSubscription> SubscriptionKeeper::Take() {
  std::lock_guard lk(mu_);
  subscribed_.store(false);
  return std::move(sub_);
}

SubscriptionKeeper::Attempt SubscriptionKeeper::TryOnce(int attemptsBefore) {
  Attempt a;
  a.attempts = attemptsBefore + 1;
  // The callback holds this, so the keeper must outlive the deliveries of the subscription made
  // here.
  auto made = source_->QueueSubscribe(
      subject_, queue_group_,
      [this](std::unique_ptr<CommandMessage> m) { OnDelivery(std::move(m)); }, &a.facts);
  if (made.ok()) {
    {
      std::lock_guard lk(mu_);
      sub_ = std::shared_ptr<CommandSubscription>(std::move(*made));
    }
    subscribed_.store(true);
    a.subscribed = true;
    return a;
  }
  a.err = Wrap("failed to subscribe " + subject_, made.error());
  // With subscribe_attempts at 3, a failure after attemptsBefore = 2 is the third and final; at 0
  // the count never ends the retries.
  a.final = Permanent(made.error()) ||
            (opts_.subscribe_attempts > 0 && a.attempts >= opts_.subscribe_attempts);
  return a;
}

Error SubscriptionKeeper::Run(const Context& ctx,
                              const std::function<void(const DeliveryFacts&)>& onSubscribed,
                              const std::function<Duration()>& onTick, const Attempt* first) {
  Duration pause = opts_.retry_first;
  Attempt a;
  if (first != nullptr) a = *first;
  if (!a.subscribed) {
    for (;;) {
      if (a.attempts > 0) {
        if (a.final) return a.err;
        limited_.Warn("subscribe", "NATS subscription failed, retrying",
                      {{"error", a.err}, {"retry_in", FormatDuration(pause)}});
        // Waits 500 ms, 1 s, 2 s, 4 s and then 5 s each time with the default options. A true
        // result means ctx ended, which is not reported as an error.
        if (ctx.WaitFor(pause)) return {};
        pause = std::min(pause * 2, opts_.retry_max);
      }
      if (ctx.Done()) return {};
      a = TryOnce(a.attempts);
      if (a.subscribed) break;
    }
    if (onSubscribed) onSubscribed(a.facts);
  }

  // The watch wakes often enough to see deliveries and reconnections soon,
  // and asks the server only every poll interval of silence.
  const Duration tick = std::min<Duration>(opts_.poll_interval, std::chrono::seconds(1));
  auto quietSince = SteadyClock::now();
  auto lastPoll = quietSince;
  uint64_t reconnects = source_->Reconnects();
  uint64_t seen = deliveries_.load();
  pause = opts_.retry_first;
  Duration wait = tick;
  // The clamp keeps a zero or negative answer from spinning the loop (it becomes 1 ms) and a long
  // one from delaying the watch beyond tick.
  if (onTick) wait = std::clamp<Duration>(onTick(), std::chrono::milliseconds(1), tick);
  auto nextWatch = SteadyClock::now() + tick;
  while (!ctx.WaitFor(wait)) {
    const auto now = SteadyClock::now();
    wait = tick;
    if (onTick) {
      wait = std::clamp<Duration>(onTick(), std::chrono::milliseconds(1), tick);
      // The watch itself keeps its own pace.
      if (now < nextWatch) {
        // If onTick asks for 800 ms and the watch is due in 200 ms, the loop sleeps 200 ms.
        wait = std::min<Duration>(wait, nextWatch - now);
        continue;
      }
    }
    nextWatch = now + tick;
    // A reconnection restarts the silence, giving the member a full deaf_after before it can count
    // as deaf.
    if (const uint64_t r = source_->Reconnects(); r != reconnects) {
      reconnects = r;
      quietSince = now;
    }
    if (const uint64_t d = deliveries_.load(); d != seen || in_delivery_.load() > 0) {
      seen = d;
      quietSince = now;
      lastPoll = now;
      continue;
    }
    // Paused on purpose (busy, or handing work back at shutdown): the
    // subscription is left as its owner set it.
    if (paused_.load()) {
      // lastPoll stays as it was, so a poll may follow soon after the pause ends, but a stall
      // needs deaf_after of fresh silence.
      quietSince = now;
      continue;
    }
    if (!source_->IsConnected()) continue;
    if (!subscribed_.load()) {
      // A re-attachment that failed (the stream gone, the server not
      // answering) is tried again with back-off.
      if (now - lastPoll < pause) continue;
      lastPoll = now;
      std::lock_guard lk(attach_mu_);
      // Asked again under the lock, since a pause may have come between the first check and here.
      if (paused_.load()) continue;
      if (auto sub = Current()) {
        if (Error err = sub->Reattach(ctx)) {
          limited_.Warn("reattach-failed", "NATS consumer re-attachment failed, retrying",
                        {{"error", err}});
          pause = std::min(pause * 2, opts_.retry_max);
        } else {
          subscribed_.store(true);
          pause = opts_.retry_first;
          quietSince = SteadyClock::now();
          logger_.Info("Subscribed to NATS", {{"subject", subject_}, {"queue", queue_group_}});
        }
      }
      continue;
    }
    if (now - lastPoll < opts_.poll_interval) continue;
    lastPoll = now;
    // Re-attaching can take a while, so the next interval is counted from its end.
    if (WatchOnce(ctx, quietSince)) lastPoll = SteadyClock::now();
  }
  return {};
}

// Returns true once a re-attachment was tried, whether or not it succeeded, and false when the
// subscription was left alone.
bool SubscriptionKeeper::WatchOnce(const Context& ctx, SteadyClock::time_point& quietSince) {
  std::lock_guard lk(attach_mu_);
  if (paused_.load()) return false;
  auto sub = Current();
  if (!sub) return false;
  auto st = sub->Poll(ctx);
  if (!st.ok()) return false;  // asked again at the next poll
  const char* reason = nullptr;
  if (st->gone) {
    reason = "consumer_deleted";
  } else if (st->moved) {
    // Made again or updated by another client (a server before 2.10 updates
    // a racing creation instead of refusing it): this member listens where
    // nothing comes.
    reason = "delivery_moved";
  } else {
    // A limit of 0 or less means no limit. With a limit of 100, 99 unacknowledged commands leave
    // room and 100 do not; at 100 silence is expected, not a stall.
    const bool room = st->max_ack_pending <= 0 ||
                      st->num_ack_pending < static_cast<uint64_t>(st->max_ack_pending);
    const bool idle = in_delivery_.load() == 0;
    // With the defaults, a poll after 5 s of silence finds no stall yet; one after 10 s or more
    // can.
    if (st->num_pending > 0 && room && idle &&
        SteadyClock::now() - quietSince >= opts_.deaf_after) {
      reason = "stalled";
    }
  }
  if (reason == nullptr) return false;
  limited_.Warn(std::string("reattach-") + reason, "NATS consumer deaf, re-attaching",
                {{"reason", reason},
                 {"num_pending", Count(st->num_pending)},
                 {"num_ack_pending", Count(st->num_ack_pending)}});
  RecordConsumerReattach(reason);
  Error err = sub->Reattach(ctx);
  quietSince = SteadyClock::now();
  if (err) {
    // Hands the retries to Run, which tries again with back-off without polling first.
    subscribed_.store(false);
    limited_.Warn("reattach-failed", "NATS consumer re-attachment failed, retrying",
                  {{"error", err}});
  }
  return true;
}

}  // namespace brannow::service
