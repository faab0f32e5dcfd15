/*
 * Runs a JetStream pull consumer for one member: it keeps up to opts.slots messages in work and
 * asks the server for more as slots come free. Subscribe checks its input, attaches to the durable
 * consumer and starts one loop thread, which sends requests, watches heartbeats and re-attaches
 * after faults. Messages and statuses arrive on a private inbox, where they settle the request
 * counters and either reach the callback or steer the loop. The shared PullState holds those
 * counters under its mutex; destroying a PullMessage, or a successful acknowledgement, returns the
 * slot and wakes the loop.
 */
#include "nats/jetstream_pull.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "core/log_limit.h"
#include "core/strings.h"

namespace brannow::nats {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A pause between d/2 and d, so that members that met the same fault do not
// come back in step.
Duration Jitter(Duration d) {
  // One generator per thread, so no lock is needed here.
  thread_local std::minstd_rand gRandom{std::random_device{}()};
  // A count of 1 would give the range 0 to 1 and could remove the pause, and a negative one would
  // turn the range round. For 250 ms the draw lies between 125 and 250 ms, both ends included.
  if (d.count() <= 1) return d;
  std::uniform_int_distribution<int64_t> dist(d.count() / 2, d.count());
  return Duration(dist(gRandom));
}

// Reads a number from the raw consumer configuration. A missing or non-integer value gives 0,
// which the request loop takes as no limit; an unsigned value too large for int64_t is held at
// INT64_MAX.
int64_t ConfigInt(const ConsumerInfo& info, std::string_view key) {
  if (!info.raw.is_object()) return 0;
  const auto* c = info.raw.as_object().if_contains("config");
  if (c == nullptr || !c->is_object()) return 0;
  const auto* v = c->as_object().if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
  return 0;
}

// Tells a consumer that does not exist from other failures such as a timeout. Only the former may
// lead to making the consumer again.
bool IsNotFound(const Error& err) {
  const auto* api = err.As<JSAPIError>();
  return api != nullptr && api->ErrCode() == kErrCodeConsumerNotFound;
}

}  // namespace

// Turns a status message into a kind that OnStatus can act on. The code alone decides except for
// 409, which covers several outcomes and is told apart by the start of its text.
PullStatus ClassifyPullStatus(const Message& m) {
  PullStatus st;
  st.code = m.status;
  // One line without controls: the tab and line feed the cleaning keeps for
  // multi-line texts become spaces here.
  std::string text = CleanPeerText(m.status_text);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
  st.description = CutText(text, 256);
  if (const auto* v = m.headers.Values("Nats-Pending-Messages"); v != nullptr && !v->empty()) {
    int64_t n = 0;
    const std::string& t = v->front();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole value must be a number: "12" is taken, while "12x", "-1" or an overflowing value
    // leaves the field as it was.
    if (ec == std::errc() && p == t.data() + t.size() && n >= 0) st.pending_messages = n;
  }
  // The descriptions are compared in lower case: servers have changed their
  // capitals over the versions.
  const std::string d = AsciiLower(st.description);
  switch (m.status) {
    case 100:
      st.kind = PullStatusKind::kHeartbeat;
      break;
    case 404:
    case 408:
      st.kind = PullStatusKind::kRequestEnded;
      break;
    case 409:
      if (StartsWith(d, "batch completed")) {
        st.kind = PullStatusKind::kRequestEnded;
      } else if (StartsWith(d, "consumer deleted")) {
        st.kind = PullStatusKind::kConsumerGone;
      } else if (StartsWith(d, "leadership change")) {
        st.kind = PullStatusKind::kLeadership;
      } else if (StartsWith(d, "server shutdown")) {
        st.kind = PullStatusKind::kServerShutdown;
      } else if (StartsWith(d, "consumer is push based")) {
        st.kind = PullStatusKind::kNotPull;
      } else {
        // A 409 with an unfamiliar text counts as a refusal, which slows the requests down instead
        // of attaching again.
        st.kind = PullStatusKind::kRefused;
      }
      break;
    case 400:
      st.kind = PullStatusKind::kRefused;
      break;
    case 503:
      // OnStatus answers this kind with a re-attachment, which looks the consumer up and makes it
      // again only if the server says it is not there.
      st.kind = PullStatusKind::kConsumerGone;
      break;
    default:
      st.kind = PullStatusKind::kUnknown;
  }
  return st;
}

const char* ToString(PullStatusKind k) {
  switch (k) {
    case PullStatusKind::kHeartbeat:
      return "heartbeat";
    case PullStatusKind::kRequestEnded:
      return "request_ended";
    case PullStatusKind::kConsumerGone:
      return "consumer_gone";
    case PullStatusKind::kLeadership:
      return "leadership_change";
    case PullStatusKind::kServerShutdown:
      return "server_shutdown";
    case PullStatusKind::kNotPull:
      return "not_pull";
    case PullStatusKind::kRefused:
      return "refused";
    case PullStatusKind::kUnknown:
      break;
  }
  return "unknown";
}

// is_pull_ tells what the existing consumer is, not what was wanted: false yields "is a push
// consumer, not a pull consumer" and the advice to run in push mode.
std::string ConsumerKindError::Message() const {
  const char* is = is_pull_ ? "pull" : "push";
  const char* wanted = is_pull_ ? "push" : "pull";
  return "nats: consumer \"" + consumer_ + "\" of stream \"" + stream_ + "\" is a " + is +
         " consumer, not a " + wanted + " consumer: delete it (nats consumer rm " + stream_ + " " +
         consumer_ + ") so that it is made again as a " + wanted + " consumer, or run in " + is +
         " mode";
}

namespace detail {

// One request sent to the server. remaining starts at the batch size and falls with each delivery;
// sent and delivered let OnStatus tell a request that failed at once from one that ran its course.
struct PullRequest {
  int remaining = 0;
  SteadyClock::time_point sent;
  bool delivered = false;
};

// Held by the subscription, the loop thread and each PullMessage, so a message that outlives its
// subscription can still give its slot back. Where both locks are needed, attach_mu is taken
// before mu. Neither is recursive, so Release, Remember and Renew must not be called with mu held.
struct PullState : std::enable_shared_from_this<PullState> {
  std::shared_ptr<JetStream> js;
  std::shared_ptr<Connection> conn;
  PullOptions opts;
  std::string subject, stream, consumer, next_subject;
  PullSubscription::Callback cb;
  PullSubscription::EventHook on_event;
  std::shared_ptr<RateLimitedLog> limited;

  std::mutex attach_mu;  // one attachment or inbox renewal at a time

  std::mutex mu;
  std::condition_variable cv;
  bool poke = false;  // something changed: the loop looks again at once
  bool stop = false;
  bool active = true;
  // Messages that took a slot and have not been released yet. Together with requested this is what
  // the loop subtracts from opts.slots before it asks for more.
  int outstanding = 0;
  // The sum of remaining over requests; code that drops a request must lower this too, or the loop
  // would count slots as asked for that nobody will fill.
  int requested = 0;
  std::deque<PullRequest> requests;  // of the current inbox, oldest first
  // Raised at each renewal and captured by the inbox callback, so late traffic from an older inbox
  // can be told from current traffic.
  uint64_t gen = 0;                  // of the current inbox
  std::shared_ptr<Subscription> inbox;
  std::string inbox_subject;
  SteadyClock::time_point last_activity{};
  SteadyClock::time_point next_request_at{};
  SteadyClock::time_point next_attach_at{};
  SteadyClock::time_point last_info{};
  // The next pause between requests, doubled on faults up to retry_max and set back to retry_first
  // by a delivery. attach_backoff does the same for failed attachments, separately.
  Duration backoff{0};
  Duration attach_backoff{0};
  bool needs_attach = false;
  std::string attach_reason;
  Error attach_why;
  // Decisions and failures not yet told to on_event (told by the loop,
  // outside the lock).
  std::deque<std::pair<std::string, Error>> events;
  uint64_t reconnects = 0;
  // Refreshed by Remember, because once the consumer is deleted the server can no longer be asked
  // how far it had got.
  uint64_t ack_floor = 0;
  int64_t max_batch = 0;
  bool is_workqueue = false;
  bool one_request = false;  // a request was refused: no second one while one waits
  std::thread thread;

  // Needs mu held, since the loop reads and clears poke under it.
  void Poke() {
    poke = true;
    cv.notify_all();
  }

  void Release() {
    std::lock_guard lk(mu);
    if (outstanding > 0) --outstanding;
    Poke();
  }

  void Warn(std::string_view kind, std::string_view message, LogFields fields) {
    if (limited) limited->Warn(kind, message, std::move(fields));
  }

  // Wants a re-attachment for reason, unless one is already wanted; under mu.
  void WantAttachLocked(std::string reason, Error why) {
    // The first reason stands until an attachment succeeds; later ones would only describe the
    // same trouble again.
    if (needs_attach) return;
    needs_attach = true;
    attach_reason = reason;
    attach_why = why;
    // At 64 untold events a new one is dropped, but the attachment is still wanted.
    if (events.size() < 64) events.emplace_back(std::move(reason), std::move(why));
    Poke();
  }

  void Remember(const ConsumerInfo& info) {
    std::lock_guard lk(mu);
    ack_floor = info.ack_floor_stream_seq;
    max_batch = ConfigInt(info, "max_batch");
  }

  // Refuses an existing consumer that does not fit. An empty filter is accepted; a deliver subject
  // marks a push consumer, which cannot serve pull requests.
  Error Check(const ConsumerInfo& info) const {
    const auto& c = info.config;
    if (!c.filter_subject.empty() && c.filter_subject != subject) {
      return NewError<JSSubscribeError>(
          "nats: consumer filter subject mismatch: consumer filters \"" + c.filter_subject +
          "\", subscription is for \"" + subject + "\"");
    }
    if (!c.deliver_subject.empty()) return NewError<ConsumerKindError>(stream, consumer, false);
    return {};
  }

  // Attaches to the durable consumer, making it when it does not exist.
  // A consumer made again (not the first time) starts after the
  // acknowledgement floor last seen, unless the stream is a work queue,
  // which holds only what is still to be done.
  Error FindOrMake(const Context& ctx, bool first, ConsumerInfo& out, bool& created) {
    auto info = js->GetConsumerInfo(ctx, stream, consumer);
    if (info) {
      if (Error err = Check(*info)) return err;
      out = *info;
      created = false;
      Remember(out);
      return {};
    }
    // Any other failure leaves open whether the consumer exists, so nothing is made.
    if (!IsNotFound(info.error())) return info.error();
    auto st = js->GetStreamInfo(ctx, stream);
    if (!st) return st.error();
    uint64_t floor = 0;
    {
      std::lock_guard lk(mu);
      is_workqueue = st->config.retention == "workqueue";
      floor = ack_floor;
    }
    ConsumerConfig cfg;
    cfg.durable_name = consumer;
    cfg.filter_subject = subject;
    cfg.ack_policy = "explicit";
    cfg.replay_policy = "instant";
    cfg.ack_wait = opts.ack_wait;
    cfg.deliver_policy = "all";
    // With a floor of 41 the new consumer starts at sequence 42, so finished messages are not
    // delivered again. With no floor known it starts from the beginning of the stream.
    if (!first && !is_workqueue && floor != 0) {
      cfg.deliver_policy = "by_start_sequence";
      cfg.opt_start_seq = floor + 1;
    }
    auto made = js->AddConsumer(ctx, stream, cfg, true);
    if (made) {
      out = *made;
      created = true;
      Remember(out);
      return {};
    }
    const auto* api = made.error().As<JSAPIError>();
    if (api == nullptr || (api->ErrCode() != kErrCodeConsumerNameInUse &&
                           api->ErrCode() != kErrCodeConsumerAlreadyExists)) {
      return made.error();
    }
    // Another member made it at the same moment: attach to theirs.
    Error last = made.error();
    // The other member's consumer may not be visible at once, so a not-found answer is asked
    // again, up to ten times with 200 ms between tries. Any other error ends the loop.
    for (int i = 0; i < 10; ++i) {
      if (i > 0 && ctx.WaitFor(std::chrono::milliseconds(200))) return ctx.Err();
      auto again = js->GetConsumerInfo(ctx, stream, consumer);
      if (again) {
        if (Error err = Check(*again)) return err;
        out = *again;
        created = false;
        Remember(out);
        return {};
      }
      last = again.error();
      if (!IsNotFound(last)) break;
    }
    return last;
  }

  // A fresh inbox: the requests made so far are dropped with the old one,
  // and whatever the server still sends for them reaches nobody here.
  Error Renew() {
    std::shared_ptr<Subscription> old;
    uint64_t g;
    {
      std::lock_guard lk(mu);
      old = std::move(inbox);
      inbox.reset();
      // Raised before the old inbox is unsubscribed, so a message still coming from it no longer
      // touches the counters of the new requests.
      g = ++gen;
      requests.clear();
      requested = 0;
    }
    if (old) std::ignore = old->Unsubscribe();  // never fails; the interest goes either way
    const std::string subj = conn->NewInbox();
    // A weak pointer, because the state owns the subscription and a strong one in its callback
    // would keep both alive for good.
    std::weak_ptr<PullState> weak = shared_from_this();
    auto sub = conn->Subscribe(subj, "", [weak, g](Message m) {
      if (auto s = weak.lock()) s->OnMessage(g, std::move(m));
    });
    if (!sub) return sub.error();
    std::lock_guard lk(mu);
    inbox = *sub;
    inbox_subject = subj;
    last_activity = SteadyClock::now();
    Poke();
    return {};
  }

  // Finds or makes the consumer first and renews the inbox after, so a failed lookup leaves the
  // current inbox and its requests in place. needs_attach is cleared only when both steps succeed.
  Error Attach(const Context& ctx, bool first, ConsumerInfo* out, bool* created) {
    std::lock_guard al(attach_mu);
    ConsumerInfo info;
    bool made = false;
    if (Error err = FindOrMake(ctx, first, info, made)) return err;
    if (Error err = Renew()) return err;
    {
      std::lock_guard lk(mu);
      needs_attach = false;
      attach_backoff = opts.retry_first;
      // Takes in the reconnects so far, so the loop does not attach once more for one that came
      // before this point.
      reconnects = conn->Reconnects();
    }
    if (out != nullptr) *out = std::move(info);
    if (created != nullptr) *created = made;
    return {};
  }

  void OnMessage(uint64_t g, Message m) {
    if (m.status != 0) {
      OnStatus(g, m);
      return;
    }
    // Only the consumer's own deliveries: their reply subject is its
    // acknowledgement subject.
    JSMessage probe(nullptr, Message{m.subject, m.reply, {}, {}, false, 0, {}});
    auto md = probe.Metadata();
    if (!LiteralSubject(m.reply) || !md || md->stream != stream || md->consumer != consumer) {
      Warn("pull-stray", "nats: dropped a message that is no delivery of the consumer",
           {{"subject", CutText(CleanPeerText(m.subject), 256)},
            {"reply", CutText(CleanPeerText(m.reply), 256)},
            {"stream", stream}});
      return;
    }
    bool excess = false;
    {
      std::lock_guard lk(mu);
      // A delivery for an older inbox skips this block but still takes a slot below: the server
      // has handed it out, so it is worked on like the others.
      if (g == gen) {
        last_activity = SteadyClock::now();
        if (!requests.empty()) {
          auto& r = requests.front();
          r.delivered = true;
          // The place moves from requested to outstanding, so the sum stays the same. Deliveries
          // are charged to the oldest request.
          --requested;
          if (--r.remaining <= 0) requests.pop_front();
        }
        backoff = opts.retry_first;
      }
      if (outstanding >= opts.slots) {
        excess = true;
      } else {
        ++outstanding;
      }
    }
    if (excess) {
      // More than this member asked for (a request it had given up on):
      // straight back, so that another member takes it at once.
      JSMessage jm(conn, std::move(m));
      std::ignore = jm.Nak();  // a lost NAK is made up for by the ack wait
      Warn("pull-excess", "nats: handed back a message beyond this member's slots",
           {{"slots", static_cast<int64_t>(opts.slots)}});
      return;
    }
    auto pm = std::make_unique<PullMessage>(conn, std::move(m), shared_from_this());
    // Runs without mu, so the callback may acknowledge or destroy the message right away. Without
    // a callback, pm gives its slot back on leaving.
    if (cb) cb(std::move(pm));
  }

  void OnStatus(uint64_t g, const Message& m) {
    const PullStatus st = ClassifyPullStatus(m);
    std::lock_guard lk(mu);
    // The end of a request on a dropped inbox says nothing about the current ones.
    if (g != gen) return;
    const auto now = SteadyClock::now();
    last_activity = now;
    const char* reason = nullptr;
    switch (st.kind) {
      case PullStatusKind::kHeartbeat:
        return;
      case PullStatusKind::kRequestEnded: {
        if (!requests.empty()) {
          const PullRequest r = requests.front();
          requests.pop_front();
          // A batch of 5 that ended after 3 deliveries has 2 remaining; those 2 places become free
          // to ask for again.
          requested = std::max(0, requested - r.remaining);
          // A request that ends at once without a message is asked again
          // only after a pause: never a storm of requests.
          if (!r.delivered &&
              now - r.sent < std::min<Duration>(opts.expires / 2, std::chrono::seconds(1))) {
            next_request_at = now + Jitter(backoff);
            backoff = std::min(backoff * 2, opts.retry_max);
          } else if (now - r.sent >= opts.expires / 2) {
            backoff = opts.retry_first;  // a request that lived its time: all is well again
          }
        }
        Poke();
        return;
      }
      case PullStatusKind::kConsumerGone:
        reason = "consumer_deleted";
        break;
      case PullStatusKind::kLeadership:
        reason = "leadership_change";
        break;
      case PullStatusKind::kServerShutdown:
        reason = "server_shutdown";
        break;
      case PullStatusKind::kNotPull:
        reason = "pull_refused";
        break;
      case PullStatusKind::kRefused:
      case PullStatusKind::kUnknown: {
        // Refused on arrival (too many waiting requests, a batch or expiry
        // over the consumer's limits): the newest request is gone, those
        // before it still wait. From now on one request at a time, asked
        // after a pause.
        if (!requests.empty()) {
          requested = std::max(0, requested - requests.back().remaining);
          requests.pop_back();
        }
        // Nothing sets this back, so it holds for the rest of the subscription, across
        // re-attachments too.
        one_request = true;
        next_request_at = now + Jitter(backoff);
        backoff = std::min(backoff * 2, opts.retry_max);
        if (events.size() < 64) {
          events.emplace_back(
              "pull_refused",
              MakeError("nats: pull request refused with status " + std::to_string(st.code) +
                        (st.description.empty() ? "" : " " + st.description)));
        }
        Poke();
        return;
      }
    }
    WantAttachLocked(reason,
                     MakeError("nats: pull request ended with status " + std::to_string(st.code) +
                               (st.description.empty() ? "" : " " + st.description)));
  }

  // The counts go out unscaled and the server reads nanoseconds, so Duration must tick in them: 5
  // s is sent as 5000000000.
  std::string RequestBody(int batch) const {
    return "{\"batch\":" + std::to_string(batch) +
           ",\"expires\":" + std::to_string(opts.expires.count()) +
           ",\"idle_heartbeat\":" + std::to_string(opts.idle_heartbeat.count()) + "}";
  }

  // Tells on_event what was decided since the last call; under lk, which it
  // releases meanwhile.
  void TellEvents(std::unique_lock<std::mutex>& lk) {
    if (events.empty()) return;
    // Moved out before unlocking, so events added while the hook runs wait for the next call and
    // none is told twice. The hook runs without mu and may call methods that take it.
    auto told = std::move(events);
    events.clear();
    lk.unlock();
    if (on_event) {
      for (const auto& [reason, why] : told) on_event(reason, why);
    }
    lk.lock();
  }

  // The loop thread. Each pass does at most one piece of network work, with mu released, and then
  // starts over, since anything may have changed meanwhile.
  void Run() {
    const Duration hb = opts.idle_heartbeat;
    // A quarter of the heartbeat within bounds: 1 s gives 250 ms, 20 ms gives 10 ms. Missed
    // heartbeats, reconnects and expired pauses wake nobody, so they are found on this tick.
    const Duration tick =
        std::clamp<Duration>(hb / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    std::unique_lock lk(mu);
    while (!stop) {
      cv.wait_for(lk, tick, [&] { return stop || poke; });
      poke = false;
      if (stop) break;
      if (!active) continue;
      const auto now = SteadyClock::now();
      const bool connected = conn->IsConnected();
      if (const uint64_t r = conn->Reconnects(); r != reconnects) {
        reconnects = r;
        WantAttachLocked("reconnect", MakeError("nats: the connection was re-established"));
      }
      if (!needs_attach && !requests.empty()) {
        // Counts from the later of the last traffic and the sending of the oldest request, so an
        // idle stretch before a request is not taken for silence. With a 1 s heartbeat, more than
        // 3 s without traffic leads to a re-attachment.
        const auto since = std::max(last_activity, requests.front().sent);
        if (now - since > 3 * hb) {
          WantAttachLocked("heartbeat_missed", MakeError("nats: no message and no heartbeat for " +
                                                         FormatDuration(now - since)));
        }
      }
      // A request whose end never came (its status lost) is given up.
      while (!requests.empty() && now - requests.front().sent > opts.expires + 3 * hb) {
        requested = std::max(0, requested - requests.front().remaining);
        requests.pop_front();
      }
      TellEvents(lk);
      if (needs_attach) {
        if (!connected || now < next_attach_at) continue;
        // Read before unlocking, as attach_reason is guarded by mu. A plain reconnect asks again
        // at once; after other reasons the first request waits, so a fault that keeps coming back
        // slows down.
        const bool fault = attach_reason != "reconnect";
        lk.unlock();
        auto [ctx, cancel] = WithTimeout(Context::Background(), js->Options().request_timeout);
        Error err = Attach(ctx, false, nullptr, nullptr);
        if (err && on_event) on_event("recreate_failed", err);
        lk.lock();
        const auto after = SteadyClock::now();
        if (err) {
          needs_attach = true;
          next_attach_at = after + Jitter(attach_backoff);
          attach_backoff = std::min(attach_backoff * 2, opts.retry_max);
          continue;
        }
        if (fault) {
          next_request_at = after + Jitter(backoff);
          backoff = std::min(backoff * 2, opts.retry_max);
        }
        last_info = after;
        continue;
      }
      if (connected && now - last_info >= opts.info_interval) {
        // Set before the call, so a failed lookup waits for the next interval and is not repeated
        // on each tick.
        last_info = now;
        lk.unlock();
        auto [ctx, cancel] = WithTimeout(Context::Background(), js->Options().request_timeout);
        auto info = js->GetConsumerInfo(ctx, stream, consumer);
        if (info) Remember(*info);
        lk.lock();
        // Finds a deleted consumer even when no status told of it.
        if (!info && IsNotFound(info.error())) {
          WantAttachLocked("consumer_deleted", info.error());
        }
        continue;
      }
      if (!connected || !inbox || now < next_request_at) continue;
      if (one_request && !requests.empty()) continue;
      // With 10 slots, 3 messages in work and 2 asked for, 5 are left to ask for.
      int n = opts.slots - outstanding - requested;
      if (max_batch > 0) n = std::min<int64_t>(n, max_batch);
      if (n <= 0) continue;
      // With work still asked for, wait until half the slots are free: one
      // request for several instead of one per acknowledgement.
      if (requested + outstanding > 0 && n < (opts.slots + 1) / 2) continue;
      const uint64_t g = gen;
      const std::string reply = inbox_subject;
      // Recorded before sending, because the first delivery can arrive before Publish returns and
      // must find its request here.
      requests.push_back({n, now, false});
      requested += n;
      lk.unlock();
      Error err = conn->Publish(next_subject, RequestBody(n), nullptr, reply);
      lk.lock();
      // After a renewal the request is already gone with its inbox, and the counters belong to the
      // new one.
      if (err && g == gen) {
        // Not sent: taken back, and tried again after a pause.
        for (auto it = requests.begin(); it != requests.end(); ++it) {
          if (it->sent == now && it->remaining == n) {
            requested = std::max(0, requested - it->remaining);
            requests.erase(it);
            break;
          }
        }
        next_request_at = SteadyClock::now() + Jitter(backoff);
        backoff = std::min(backoff * 2, opts.retry_max);
      }
    }
  }
};

}  // namespace detail

PullMessage::PullMessage(std::shared_ptr<Connection> conn, Message msg,
                         std::shared_ptr<detail::PullState> state)
    : msg_(std::move(conn), std::move(msg)), state_(std::move(state)) {}

// Destroying an unacknowledged message frees the slot here but sends nothing to the server, which
// delivers it again after the ack wait.
PullMessage::~PullMessage() { Release(); }

void PullMessage::Release() {
  // Gives the slot back once only: an Ack followed by the destructor must not lower outstanding
  // twice.
  if (released_ || !state_) return;
  released_ = true;
  state_->Release();
}

Error PullMessage::Ack() {
  Error err = msg_.Ack();
  // A failed acknowledgement keeps the slot, so the caller can try again; the destructor frees it
  // at the latest.
  if (!err) Release();
  return err;
}

Error PullMessage::Nak(Duration delay) {
  Error err = msg_.Nak(delay);
  if (!err) Release();
  return err;
}

// Publishes the +TERM reply itself, and therefore makes its own checks for an earlier
// acknowledgement and a missing reply subject. It tells the server not to deliver the message
// again.
Error PullMessage::Term() {
  if (msg_.Acked()) return MakeError("nats: message was already acknowledged");
  if (msg_.Msg().reply.empty()) {
    return MakeError("nats: message cannot be acknowledged: it has no reply subject");
  }
  Error err = msg_.Conn()->Publish(msg_.Msg().reply, "+TERM");
  if (!err) Release();
  return err;
}

Result<std::unique_ptr<PullSubscription>> PullSubscription::Subscribe(std::shared_ptr<JetStream> js,
                                                                      std::string_view subject,
                                                                      std::string_view durable,
                                                                      PullOptions opts, Callback cb,
                                                                      EventHook onEvent) {
  if (!js) return MakeError("nats: no JetStream context");
  if (!ValidSubject(subject)) return InvalidSubject();
  if (!cb) return MakeError("nats: subscription needs a callback");
  // The name becomes the last token of the request subject, so a dot would split it and a wildcard
  // would make it invalid to publish to.
  if (durable.empty() || !LiteralSubject(durable) || durable.find('.') != std::string_view::npos) {
    return InvalidDurableName();
  }
  if (opts.slots < 1) opts.slots = 1;
  if (opts.expires.count() <= 0) opts.expires = std::chrono::seconds(5);
  // A heartbeat must fit well within a request's life for silence to mean anything. With expires
  // at 5 s, a heartbeat of 3 s exceeds the half and is replaced by 1 s.
  if (opts.idle_heartbeat.count() <= 0 || opts.idle_heartbeat > opts.expires / 2) {
    opts.idle_heartbeat = opts.expires / 5;
  }
  if (opts.retry_first.count() <= 0) opts.retry_first = std::chrono::milliseconds(250);
  if (opts.retry_max < opts.retry_first) opts.retry_max = opts.retry_first;

  const Context bg = Context::Background();
  auto names = js->StreamNamesBySubject(bg, subject);
  if (!names) return names.error();
  if (names->empty()) return NoStreamMatchesSubject();
  if (names->size() > 1) {
    return NewError<JSSubscribeError>("nats: multiple streams match subject");
  }

  auto state = std::make_shared<detail::PullState>();
  state->js = js;
  state->conn = js->Conn();
  state->opts = opts;
  state->subject = std::string(subject);
  state->stream = names->front();
  state->consumer = std::string(durable);
  // With the usual prefix, stream ORDERS and consumer w give $JS.API.CONSUMER.MSG.NEXT.ORDERS.w.
  state->next_subject =
      js->Options().api_prefix + "CONSUMER.MSG.NEXT." + state->stream + "." + state->consumer;
  state->cb = std::move(cb);
  state->on_event = std::move(onEvent);
  if (const auto& sink = state->conn->LogSink()) {
    state->limited = std::make_shared<RateLimitedLog>(*sink);
  }
  state->backoff = opts.retry_first;
  state->attach_backoff = opts.retry_first;
  state->last_info = SteadyClock::now();

  auto out = std::unique_ptr<PullSubscription>(new PullSubscription());
  out->state_ = state;
  auto [ctx, cancel] = WithTimeout(bg, 2 * js->Options().request_timeout);
  // The first attachment runs on the caller's thread, so its failure is returned instead of being
  // retried in the background. The loop has not started yet, so there is no thread to join.
  if (Error err = state->Attach(ctx, true, &out->info_, &out->created_)) {
    std::shared_ptr<Subscription> inbox;
    {
      std::lock_guard lk(state->mu);
      state->stop = true;
      inbox = std::move(state->inbox);
    }
    if (inbox) std::ignore = inbox->Unsubscribe();  // never fails; nothing more to undo
    return err;
  }
  state->thread = std::thread([state] { state->Run(); });
  return out;
}

PullSubscription::~PullSubscription() {
  std::ignore = Unsubscribe();  // never fails; a destructor cannot report
}

// Stops the loop before taking the inbox, since a running loop could still renew it. A second call
// finds no inbox and returns no error. Messages already handed out can still be acknowledged.
Error PullSubscription::Unsubscribe() {
  if (!state_) return {};
  std::shared_ptr<Subscription> inbox;
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
    state_->Poke();
  }
  // Joined without mu, which the loop needs in order to see stop and leave.
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
    state_->thread.join();
  }
  {
    std::lock_guard lk(state_->mu);
    inbox = std::move(state_->inbox);
    state_->requests.clear();
    state_->requested = 0;
  }
  Error err;
  if (inbox) err = inbox->Unsubscribe();
  return err;
}

// Pausing drops the requests but keeps the consumer and the messages in work; resuming starts on a
// new inbox.
Error PullSubscription::SetActive(bool on) {
  if (!state_) return MakeError("nats: subscription has ended");
  if (!on) {
    std::shared_ptr<Subscription> inbox;
    {
      std::lock_guard lk(state_->mu);
      if (state_->stop) return MakeError("nats: subscription has ended");
      state_->active = false;
      state_->requests.clear();
      state_->requested = 0;
      // Copied, not moved: the state keeps the inbox so that Renew or Unsubscribe can end it
      // later.
      inbox = state_->inbox;
    }
    // The server serves a waiting request only while someone listens on its
    // reply subject; what is already on its way still arrives.
    return inbox ? inbox->SetInterest(false) : Error();
  }
  {
    std::lock_guard lk(state_->mu);
    if (state_->stop) return MakeError("nats: subscription has ended");
    // Resuming an active subscription must do nothing, as a renewal would throw away its waiting
    // requests.
    if (state_->active) return {};
  }
  Error err;
  {
    std::lock_guard al(state_->attach_mu);
    // Done while active is still false, so the loop sends nothing until the new inbox is in place.
    err = state_->Renew();
  }
  std::lock_guard lk(state_->mu);
  state_->active = true;
  // A failed renewal is left to the loop, which attaches again with pauses, so resuming still
  // reports success.
  if (err) state_->WantAttachLocked("reconnect", err);
  state_->Poke();
  return {};
}

// Also refreshes the stored acknowledgement floor and batch limit, like the loop's own periodic
// lookup.
Result<ConsumerInfo> PullSubscription::Info(const Context& ctx) {
  if (!state_) return MakeError("nats: subscription has ended");
  auto info = state_->js->GetConsumerInfo(ctx, state_->stream, state_->consumer);
  if (info) state_->Remember(*info);
  return info;
}

// Runs on the caller's thread and waits for an attachment already under way. A failure goes back
// to the caller and does not itself schedule a retry.
Error PullSubscription::Reattach(const Context& ctx) {
  if (!state_) return MakeError("nats: subscription has ended");
  return state_->Attach(ctx, false, nullptr, nullptr);
}

const std::string& PullSubscription::StreamName() const { return state_->stream; }
const std::string& PullSubscription::ConsumerName() const { return state_->consumer; }

int PullSubscription::Outstanding() const {
  std::lock_guard lk(state_->mu);
  return state_->outstanding;
}

int PullSubscription::Requested() const {
  std::lock_guard lk(state_->mu);
  return state_->requested;
}

}  // namespace brannow::nats
