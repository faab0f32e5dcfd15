// The consumer's command source and response publisher on a NATS connection
// and its JetStream context, and NewConsumer, which makes them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/command_source.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "service/consumer_pull.h"

namespace brannow::service {

namespace {

// Acknowledgements sent around a reconnection, confirmed once the connection
// is back. A "+ACK" goes out without an answer: one written into a session
// that is dying is lost with it, and one that reaches a cluster whose
// consumer leader was on the lost node is dropped until a new leader is
// elected. Each such message then waits out its ack wait, and while
// max_ack_pending of them are outstanding the server delivers nothing more.
// So every acknowledgement is remembered for a short while (a bounded ring:
// one push on the normal path, no round trip), and after a reconnect those
// sent since shortly before the connection dropped, up to the first that a
// consumer leader answers, are sent again as requests, which the leader
// answers once it has processed them, until each is answered (repeating an
// acknowledgement is harmless: the server ignores one for a message no longer
// pending).
class AckReplay {
 public:
  struct Tuning {
    // Acknowledgements remembered at most. Those lost with a connection are
    // the last ones written to it and the ones made while no consumer leader
    // answers, which the server's max_ack_pending (1,000 by default) bounds.
    size_t capacity = 4096;
    // How long each is remembered while a drop is being made up for; while
    // connected, only the lookback's worth is kept.
    Duration keep = std::chrono::minutes(2);
    Duration lookback = std::chrono::seconds(5);      // before the drop, sent again
    Duration attempt = std::chrono::seconds(1);       // one confirmation's wait
    Duration pause = std::chrono::milliseconds(500);  // after a pass that stopped
    Duration budget = std::chrono::minutes(2);        // a replay gives up after this
  };

  explicit AckReplay(Logger logger) : logger_(std::move(logger)) {}
  ~AckReplay() { Stop(); }
  AckReplay(const AckReplay&) = delete;
  AckReplay& operator=(const AckReplay&) = delete;

  void SetConnection(std::weak_ptr<nats::Connection> conn) {
    std::lock_guard lk(mu_);
    conn_ = std::move(conn);
  }

  void Record(const std::string& reply) {
    const auto now = SteadyClock::now();
    std::lock_guard lk(mu_);
    const Duration kept = down_ || pending_ ? t_.keep : t_.lookback;
    while (!ring_.empty() && (ring_.size() >= t_.capacity || now - ring_.front().at > kept)) {
      ring_.pop_front();
    }
    ring_.push_back({next_seq_++, now, reply});
  }

  void OnState(nats::ConnState s) {
    std::lock_guard lk(mu_);
    if (s == nats::ConnState::kReconnecting) {
      if (!down_) {
        down_ = true;
        down_since_ = SteadyClock::now();
      }
    } else if (s == nats::ConnState::kConnected && down_) {
      down_ = false;
      // A replay still running takes the new window in: it restarts from the
      // earlier of the two drops.
      if (!pending_ || down_since_ < replay_from_) replay_from_ = down_since_;
      pending_ = true;
      replay_started_ = SteadyClock::now();
      cv_.notify_all();
      // The replay's thread lives only while a replay runs.
      if (!running_ && !stop_) {
        // One that has ended is past its last use of the lock: joined at once.
        if (thread_.joinable()) thread_.join();
        try {
          thread_ = std::thread([this] { Run(); });
          running_ = true;
        } catch (const std::system_error& e) {
          pending_ = false;
          logger_.Warn("Could not confirm the acknowledgements after a reconnect",
                       {{"error", std::string(e.what())}});
        }
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t seq;
    SteadyClock::time_point at;
    std::string reply;
  };

  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_ && pending_) {
      pending_ = false;
      const auto from = replay_from_ - t_.lookback;
      const auto started = replay_started_;
      lk.unlock();
      Replay(from, started);
      lk.lock();
    }
    running_ = false;
  }

  // The acknowledgements recorded from `from` on whose sequence is at least
  // next_seq, oldest first; under mu_.
  std::vector<Entry> TakeLocked(SteadyClock::time_point from, uint64_t next_seq) const {
    std::vector<Entry> out;
    for (const auto& e : ring_) {
      if (e.seq >= next_seq && e.at >= from) out.push_back(e);
    }
    return out;
  }

  // Sends each acknowledgement recorded since shortly before the drop again,
  // as a request, until it is answered. Those made after the reconnect count
  // too, up to the first answer: until then there may be no consumer leader
  // to take them (a cluster electing one drops them). A pass stops at the
  // first one left unanswered and the next starts after a pause with it.
  void Replay(SteadyClock::time_point from, SteadyClock::time_point started) {
    size_t sent = 0;
    int passes = 0;
    uint64_t next_seq = 0;
    bool answered = false;  // a leader has answered: what follows reaches it
    uint64_t last_seq = 0;  // with answered: the last acknowledgement to confirm
    for (;;) {
      std::vector<Entry> todo;
      std::shared_ptr<nats::Connection> conn;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        todo = TakeLocked(from, next_seq);
        conn = conn_.lock();
      }
      if (answered) {
        while (!todo.empty() && todo.back().seq > last_seq) todo.pop_back();
      }
      if (todo.empty() || !conn) break;
      ++passes;
      bool stalled = false;
      for (const auto& e : todo) {
        if (Stopping()) return;
        auto [ctx, cancel] = WithTimeout(Context::Background(), t_.attempt);
        auto r = conn->Request(ctx, e.reply, "+ACK");
        if (!r.ok()) {
          stalled = true;
          break;
        }
        ++sent;
        next_seq = e.seq + 1;
        if (!answered) {
          answered = true;
          std::lock_guard lk(mu_);
          last_seq = next_seq_ - 1;
        }
      }
      conn.reset();
      if (!stalled) continue;  // take what was recorded meanwhile
      if (SteadyClock::now() - started >= t_.budget) {
        logger_.Warn("NATS acknowledgements left unconfirmed after a reconnect",
                     {{"confirmed", static_cast<int64_t>(sent)}, {"passes", passes}});
        return;
      }
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, t_.pause, [&] { return stop_; })) return;
    }
    if (sent > 0) {
      logger_.Info(
          "NATS acknowledgements confirmed after a reconnect",
          {{"sent_again", static_cast<int64_t>(sent)},
           {"passes", passes},
           {"ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           SteadyClock::now() - started)
                                           .count())}});
    }
  }

  bool Stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }

  std::weak_ptr<nats::Connection> conn_;
  Logger logger_;
  Tuning t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> ring_;
  uint64_t next_seq_ = 0;  // of the next acknowledgement recorded
  bool down_ = false;
  SteadyClock::time_point down_since_{};
  bool pending_ = false;
  SteadyClock::time_point replay_from_{};
  SteadyClock::time_point replay_started_{};
  bool stop_ = false;
  bool running_ = false;  // thread_ is in Run
  std::thread thread_;    // while a replay runs; joined by the next one or Stop
};

// What the connection's status callback needs; it may run after the consumer
// is gone, so it shares this instead of pointing at the source.
struct Watch {
  std::atomic<bool> closing{false};  // Close was called: a Closed state is ours
  std::atomic<bool> fired{false};
  std::function<void(const Error&)> on_closed;
  std::mutex mu;
  std::weak_ptr<nats::Connection> conn;
  std::shared_ptr<AckReplay> replay;  // set before the connection is made

  void OnState(nats::ConnState s) {
    if (replay) replay->OnState(s);
    if (s != nats::ConnState::kClosed || closing.load() || !on_closed) return;
    if (fired.exchange(true)) return;
    std::string why;
    {
      std::lock_guard lk(mu);
      if (auto c = conn.lock()) why = c->LastError();
    }
    on_closed(why.empty() ? MakeError("NATS connection closed for good")
                          : Wrap("NATS connection closed for good", MakeError(why)));
  }
};

}  // namespace

Headers HeadersOf(const nats::Message& m) {
  Headers out;
  if (m.has_headers) {
    for (const auto& [name, values] : m.headers) {
      for (const auto& v : values) out.Add(name, v);
    }
  }
  return out;
}

Result<ConsumerState> StateOf(const Result<nats::ConsumerInfo>& info) {
  if (!info.ok()) {
    auto* api = info.error().As<nats::JSAPIError>();
    if (api != nullptr && (api->ErrCode() == nats::kErrCodeConsumerNotFound ||
                           api->ErrCode() == nats::kErrCodeStreamNotFound)) {
      ConsumerState gone;
      gone.gone = true;
      return gone;
    }
    return info.error();
  }
  ConsumerState st;
  st.num_pending = info->num_pending;
  st.num_ack_pending = info->num_ack_pending;
  st.max_ack_pending = info->config.max_ack_pending;
  return st;
}

DeliveryFacts FactsOf(const nats::ConsumerConfig& c, const std::string& stream,
                      nats::JetStream& js) {
  DeliveryFacts f;
  if (c.ack_wait.count() > 0) f.ack_wait = c.ack_wait;
  for (Duration step : c.backoff) f.ack_wait = std::min(f.ack_wait, step);
  f.max_deliver = c.max_deliver;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  if (auto info = js.GetStreamInfo(ctx, stream); info.ok()) f.stream_created = info->created;
  return f;
}

Result<MessageMetadata> MetadataOf(const Result<nats::JSMetadata>& md) {
  if (!md.ok()) return md.error();
  MessageMetadata out;
  out.stream = md->stream;
  out.consumer = md->consumer;
  out.num_delivered = md->num_delivered;
  out.stream_seq = md->stream_seq;
  out.consumer_seq = md->consumer_seq;
  out.num_pending = md->num_pending;
  out.timestamp_ns = md->timestamp_ns;
  return out;
}

namespace {

class JSCommandMessage : public CommandMessage {
 public:
  JSCommandMessage(const nats::JSMessage& msg, std::shared_ptr<AckReplay> replay)
      : msg_(msg.Conn(), msg.Msg()), headers_(HeadersOf(msg_.Msg())), replay_(std::move(replay)) {}
  const std::string& Subject() const override { return msg_.Msg().subject; }
  const Headers& HeaderFields() const override { return headers_; }
  const std::string& Data() const override { return msg_.Msg().data; }
  Error Ack() override {
    Error err = msg_.Ack();
    if (!err && replay_) replay_->Record(msg_.Msg().reply);
    return err;
  }
  Error Nak(Duration delay) override { return msg_.Nak(delay); }
  Error InProgress() override { return msg_.InProgress(); }
  Result<MessageMetadata> Metadata() const override { return MetadataOf(msg_.Metadata()); }

 private:
  nats::JSMessage msg_;
  Headers headers_;
  std::shared_ptr<AckReplay> replay_;
};

// What no retry of a subscription mends: the names themselves are refused,
// or the connection is closed for good (the service then ends anyway).
Error SubscribeFailure(const Error& err) {
  if (err.Is(nats::InvalidDurableName()) || err.Is(nats::InvalidSubject()) ||
      err.Is(nats::ConnectionClosed())) {
    return MakePermanent(err);
  }
  return err;
}

class JSCommandSubscription : public CommandSubscription {
 public:
  explicit JSCommandSubscription(std::unique_ptr<nats::JSSubscription> sub)
      : sub_(std::move(sub)) {}
  Error Unsubscribe() override { return sub_->Unsubscribe(); }
  Error SetInterest(bool on) override { return sub_->SetInterest(on); }
  Result<ConsumerState> Poll(const Context& ctx) override {
    auto info = sub_->Info(ctx);
    auto st = StateOf(info);
    if (info.ok()) st->moved = info->config.deliver_subject != sub_->DeliverSubject();
    return st;
  }
  Error Reattach(const Context& ctx) override { return sub_->Reattach(ctx); }

 private:
  std::unique_ptr<nats::JSSubscription> sub_;
};

class NATSCommandSource : public CommandSource, public ResponsePublisher {
 public:
  NATSCommandSource(std::shared_ptr<nats::Connection> conn, std::shared_ptr<nats::JetStream> js,
                    std::shared_ptr<Watch> watch)
      : conn_(std::move(conn)), js_(std::move(js)), watch_(std::move(watch)) {}

  Result<std::unique_ptr<CommandSubscription>> QueueSubscribe(std::string_view subject,
                                                              std::string_view queueGroup,
                                                              Deliver deliver,
                                                              DeliveryFacts* facts) override {
    auto sub = js_->QueueSubscribe(
        subject, queueGroup,
        [deliver = std::move(deliver), replay = watch_->replay](nats::JSMessage& m) {
          deliver(std::make_unique<JSCommandMessage>(m, replay));
        });
    if (!sub.ok()) return SubscribeFailure(sub.error());
    if (!(*sub)->Created() && conn_->LogSink()) {
      WarnIfAckWaitDiffers(*conn_->LogSink(), js_->Options().consumer_ack_wait, (*sub)->Info());
    }
    if (facts != nullptr) *facts = FactsOf((*sub)->Info().config, (*sub)->StreamName(), *js_);
    return std::unique_ptr<CommandSubscription>(new JSCommandSubscription(std::move(*sub)));
  }

  bool IsConnected() const override { return conn_->IsConnected(); }
  uint64_t Reconnects() const override { return conn_->Reconnects(); }
  Error Flush(const Context& ctx) override { return conn_->Flush(ctx); }

  void Close() override {
    watch_->closing = true;
    // Before the connection goes: the replay may be waiting on a request.
    if (watch_->replay) watch_->replay->Stop();
    conn_->Close();
  }

  PublishResult Publish(const Context& ctx, std::string_view subject, std::string_view payload,
                        const Headers* headers) override {
    nats::Headers h;
    if (headers != nullptr) {
      for (const auto& f : *headers) h.Add(f.name, f.value);
    }
    auto ack = js_->PublishWithAttempts(ctx, subject, payload, headers ? &h : nullptr, attempts_);
    if (ack.ok()) return {};
    const Error& err = ack.error();
    if (const auto* api = err.As<nats::JSAPIError>()) {
      return {api->ErrCode() == nats::kErrCodeMessageTooLarge ? PublishOutcome::kTooLarge
                                                              : PublishOutcome::kRefused,
              err};
    }
    if (err.Is(nats::MaxPayloadExceeded())) return {PublishOutcome::kTooLarge, err};
    if (err.Is(nats::ConnectionClosed())) return {PublishOutcome::kConnectionLost, err};
    if (err.Is(nats::PublishNotAcknowledged()) && !conn_->IsConnected()) {
      return {PublishOutcome::kConnectionLost, err};
    }
    if (err.Is(nats::InvalidSubject()) || err.Is(nats::NotLiteralSubject()) ||
        err.Is(nats::MaxControlLineExceeded())) {
      return {PublishOutcome::kRefused, err};
    }
    return {PublishOutcome::kUnknown, err};
  }

  // The server's max_payload as of now; the response stream's limit and
  // duplicate window as looked up at start and again after each reconnect
  // (a stream may have been changed meanwhile). An account that may not ask
  // keeps the defaults.
  ResponseLimits Limits() override {
    const uint64_t reconnects = conn_->Reconnects();
    std::lock_guard lk(limits_mu_);
    if (!looked_up_ || reconnects != limits_reconnects_) {
      looked_up_ = true;
      limits_reconnects_ = reconnects;
      LookUpResponseStream();
    }
    ResponseLimits l = limits_;
    l.max_payload = conn_->MaxPayload();
    return l;
  }

  void SetPublishAttempts(const PublishAttempts& a) {
    attempts_.attempt_timeout = a.attempt_timeout;
    attempts_.first_pause = a.first_pause;
    attempts_.max_pause = a.max_pause;
  }

 private:
  // Under limits_mu_. With several streams on the response subjects the
  // strictest limit and the shortest window count.
  void LookUpResponseStream() {
    ResponseLimits l;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    auto names = js_->StreamNamesBySubject(ctx, "wf.resp.>");
    if (!names.ok() || names->empty()) {
      limits_ = l;
      return;
    }
    bool first = true;
    for (size_t i = 0; i < names->size() && i < 8; ++i) {
      auto info = js_->GetStreamInfo(ctx, (*names)[i]);
      if (!info.ok()) continue;
      const Duration window = info->duplicate_window.count() > 0
                                  ? info->duplicate_window
                                  : Duration(std::chrono::minutes(2));
      if (first || window < l.duplicate_window) l.duplicate_window = window;
      if (info->max_msg_size > 0 && (l.max_msg_size <= 0 || info->max_msg_size < l.max_msg_size)) {
        l.max_msg_size = info->max_msg_size;
      }
      first = false;
    }
    limits_ = l;
  }

  nats::PublishAttempts attempts_;
  std::mutex limits_mu_;
  bool looked_up_ = false;
  uint64_t limits_reconnects_ = 0;
  ResponseLimits limits_;

  // Declared in this order so that the JetStream context goes first.
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts,
                                              NATSClientOptions client) {
  auto watch = std::make_shared<Watch>();
  watch->on_closed = opts.on_connection_closed;
  watch->replay = std::make_shared<AckReplay>(logger);
  nats::ConnectOptions connect = std::move(client.connect);
  if (!connect.logger) connect.logger = logger;
  connect.status_callback = [watch, user = connect.status_callback](nats::ConnState s) {
    if (user) user(s);
    watch->OnState(s);
  };
  auto conn = nats::Connection::Connect(url, std::move(connect));
  if (!conn.ok()) return Wrap("failed to connect to NATS", conn.error());
  {
    std::lock_guard lk(watch->mu);
    watch->conn = *conn;
  }
  watch->replay->SetConnection(*conn);
  auto js = nats::JetStream::New(*conn, client.jetstream);
  if (!js.ok()) {
    watch->closing = true;
    watch->replay->Stop();
    (*conn)->Close();
    return Wrap("failed to create JetStream context", js.error());
  }
  std::shared_ptr<nats::JetStream> jetStream = *js;
  auto source = std::make_shared<NATSCommandSource>(std::move(*conn), std::move(*js), watch);
  source->SetPublishAttempts(opts.publish);
  std::shared_ptr<CommandSource> commands = source;
  if (client.mode == ConsumerMode::kPull) {
    nats::PullOptions pull = client.pull;
    pull.slots = opts.max_in_flight;
    pull.ack_wait = client.jetstream.consumer_ack_wait;
    commands = NewPullCommandSource(
        source, std::move(jetStream), pull, logger,
        [replay = watch->replay](const std::string& reply) { replay->Record(reply); });
  }
  return std::make_unique<Consumer>(commands, source, std::move(subject), std::move(queueGroup),
                                    std::move(handler), std::move(logger), std::move(opts));
}

}  // namespace brannow::service
