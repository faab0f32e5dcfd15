#include "nats/jetstream.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "core/strings.h"
#include "nats/jetstream_pull.h"

namespace brannow::nats {

namespace json = boost::json;

namespace {

// An error with a fixed text that wraps a fixed cause.
class FixedWrapError : public ErrorBase {
 public:
  FixedWrapError(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Stream and consumer names become tokens of API subjects, so they must be
// single tokens without wildcards.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto uc = static_cast<unsigned char>(c);
    if (uc <= ' ' || uc == 0x7f || c == '.' || c == '*' || c == '>') return false;
  }
  return true;
}

std::string GetString(const json::object& o, std::string_view key) {
  if (auto* p = o.if_contains(key); p && p->is_string()) return std::string(p->as_string());
  return {};
}

int64_t GetInt(const json::object& o, std::string_view key) {
  if (auto* p = o.if_contains(key)) {
    if (p->is_int64()) return p->as_int64();
    if (p->is_uint64()) return static_cast<int64_t>(p->as_uint64());
  }
  return 0;
}

uint64_t GetUint(const json::object& o, std::string_view key) {
  if (auto* p = o.if_contains(key)) {
    if (p->is_uint64()) return p->as_uint64();
    if (p->is_int64() && p->as_int64() >= 0) return static_cast<uint64_t>(p->as_int64());
  }
  return 0;
}

const json::object* GetObject(const json::object& o, std::string_view key) {
  if (auto* p = o.if_contains(key); p && p->is_object()) return &p->as_object();
  return nullptr;
}

// Returns the API error of an answer, if it holds one.
Error APIErrorOf(const json::value& v) {
  if (!v.is_object()) return {};
  const auto* e = GetObject(v.as_object(), "error");
  if (e == nullptr) return {};
  return NewError<JSAPIError>(static_cast<int>(GetInt(*e, "code")),
                              static_cast<int>(GetInt(*e, "err_code")),
                              CutText(CleanPeerText(GetString(*e, "description")), 1024));
}

json::object StreamConfigJSON(const StreamConfig& c) {
  json::object o;
  o["name"] = c.name;
  json::array subjects;
  for (const auto& s : c.subjects) subjects.emplace_back(s);
  o["subjects"] = std::move(subjects);
  o["storage"] = c.storage;
  o["retention"] = c.retention.empty() ? "limits" : c.retention;
  o["num_replicas"] = c.replicas;
  if (c.duplicate_window.count() > 0) o["duplicate_window"] = c.duplicate_window.count();
  if (c.max_msg_size != 0) o["max_msg_size"] = c.max_msg_size;
  if (c.max_age.count() > 0) o["max_age"] = c.max_age.count();
  return o;
}

StreamInfo ParseStreamInfo(json::value v) {
  StreamInfo info;
  const auto& o = v.as_object();
  if (const auto* c = GetObject(o, "config")) {
    info.config.name = GetString(*c, "name");
    info.config.storage = GetString(*c, "storage");
    info.config.replicas = static_cast<int>(GetInt(*c, "num_replicas"));
    info.duplicate_window = Duration(GetInt(*c, "duplicate_window"));
    info.config.duplicate_window = info.duplicate_window;
    if (auto* m = c->if_contains("max_msg_size"); m && (m->is_int64() || m->is_uint64())) {
      info.max_msg_size = GetInt(*c, "max_msg_size");
      if (info.max_msg_size <= 0) info.max_msg_size = -1;
    }
    info.config.max_msg_size = info.max_msg_size;
    info.config.retention = GetString(*c, "retention");
    info.config.max_age = Duration(GetInt(*c, "max_age"));
    if (auto* s = c->if_contains("subjects"); s && s->is_array()) {
      for (const auto& x : s->as_array()) {
        if (x.is_string()) info.config.subjects.emplace_back(x.as_string());
      }
    }
  }
  info.created = GetString(o, "created");
  if (const auto* st = GetObject(o, "state")) {
    info.messages = GetUint(*st, "messages");
    info.first_seq = GetUint(*st, "first_seq");
    info.last_seq = GetUint(*st, "last_seq");
    info.consumer_count = static_cast<int>(GetInt(*st, "consumer_count"));
  }
  info.raw = std::move(v);
  return info;
}

json::object ConsumerConfigJSON(const ConsumerConfig& c) {
  json::object o;
  if (!c.durable_name.empty()) o["durable_name"] = c.durable_name;
  if (!c.deliver_subject.empty()) o["deliver_subject"] = c.deliver_subject;
  if (!c.deliver_group.empty()) o["deliver_group"] = c.deliver_group;
  if (!c.filter_subject.empty()) o["filter_subject"] = c.filter_subject;
  o["deliver_policy"] = c.deliver_policy;
  if (c.opt_start_seq != 0) o["opt_start_seq"] = c.opt_start_seq;
  o["ack_policy"] = c.ack_policy;
  o["replay_policy"] = c.replay_policy;
  if (c.ack_wait.count() > 0) o["ack_wait"] = c.ack_wait.count();
  if (c.max_deliver != 0) o["max_deliver"] = c.max_deliver;
  if (c.max_ack_pending != 0) o["max_ack_pending"] = c.max_ack_pending;
  return o;
}

ConsumerInfo ParseConsumerInfo(json::value v) {
  ConsumerInfo info;
  const auto& o = v.as_object();
  info.stream_name = GetString(o, "stream_name");
  info.name = GetString(o, "name");
  if (const auto* c = GetObject(o, "config")) {
    info.config.durable_name = GetString(*c, "durable_name");
    info.config.deliver_subject = GetString(*c, "deliver_subject");
    info.config.deliver_group = GetString(*c, "deliver_group");
    info.config.filter_subject = GetString(*c, "filter_subject");
    info.config.deliver_policy = GetString(*c, "deliver_policy");
    info.config.opt_start_seq = GetUint(*c, "opt_start_seq");
    info.config.ack_policy = GetString(*c, "ack_policy");
    info.config.replay_policy = GetString(*c, "replay_policy");
    info.config.ack_wait = Duration(GetInt(*c, "ack_wait"));
    info.config.max_deliver = GetInt(*c, "max_deliver");
    info.config.max_ack_pending = GetInt(*c, "max_ack_pending");
    if (auto* b = c->if_contains("backoff"); b && b->is_array()) {
      for (const auto& x : b->as_array()) {
        if (x.is_int64() && x.as_int64() > 0) info.config.backoff.emplace_back(x.as_int64());
        if (x.is_uint64() && x.as_uint64() > 0 &&
            x.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
          info.config.backoff.emplace_back(static_cast<int64_t>(x.as_uint64()));
        }
      }
    }
  }
  info.num_pending = GetUint(o, "num_pending");
  info.num_ack_pending = GetUint(o, "num_ack_pending");
  info.num_redelivered = GetUint(o, "num_redelivered");
  if (const auto* d = GetObject(o, "delivered"))
    info.delivered_consumer_seq = GetUint(*d, "consumer_seq");
  if (const auto* a = GetObject(o, "ack_floor")) {
    info.ack_floor_consumer_seq = GetUint(*a, "consumer_seq");
    info.ack_floor_stream_seq = GetUint(*a, "stream_seq");
  }
  info.raw = std::move(v);
  return info;
}

Error Refuse(std::string text) { return NewError<JSSubscribeError>(std::move(text)); }

// A subject from a peer, quoted for an error or a log line.
std::string Quoted(std::string_view subject) {
  return "\"" + CutText(CleanPeerText(subject), 256) + "\"";
}

// The delivery subject an existing consumer names is subscribed to as it is:
// a wildcard there (">") would subscribe to every subject of the account.
Error CheckDeliverSubject(std::string_view subject) {
  if (LiteralSubject(subject)) return {};
  return Refuse("nats: consumer delivery subject " + Quoted(subject) + " is not a literal subject");
}

// Sorts what arrives on a push consumer's delivery subject: status messages
// are taken out (flow control answered), and only the consumer's own
// deliveries, whose reply subject is its acknowledgement subject, are let
// through. The consumer's name is known once it is made or looked up; a
// message that comes before waits for it.
class DeliveryGuard {
 public:
  DeliveryGuard(std::string stream, std::shared_ptr<RateLimitedLog> log, Duration wait)
      : stream_(std::move(stream)), log_(std::move(log)), wait_(wait) {}

  // The consumer whose deliveries pass; empty lets nothing pass.
  void SetConsumer(std::string name) {
    std::lock_guard lk(mu_);
    consumer_ = std::move(name);
    known_ = true;
    cv_.notify_all();
  }

  // True when m is a delivery of the consumer, to be handed on.
  bool Admit(Connection& conn, const Message& m) {
    if (m.status != 0) {
      Status(conn, m);
      return false;
    }
    std::string consumer;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, wait_, [&] { return known_; })) return Drop(m, "consumer not known");
      consumer = consumer_;
    }
    if (!LiteralSubject(m.reply)) return Drop(m, "no acknowledgement subject");
    JSMessage probe(nullptr, Message{m.subject, m.reply, {}, {}, false, 0, {}});
    auto md = probe.Metadata();
    if (!md) return Drop(m, "no acknowledgement subject");
    if (consumer.empty() || md->stream != stream_ || md->consumer != consumer) {
      return Drop(m, "acknowledgement subject of another consumer");
    }
    return true;
  }

 private:
  // Heartbeats and flow control (100) are the server's; a flow-control
  // request is answered on its own subject, and a heartbeat that says the
  // consumer stalled names the subject to answer. Others (408, 409: the
  // consumer deleted, for one) are logged.
  void Status(Connection& conn, const Message& m) {
    if (m.status == 100) {
      std::string fc = m.reply.empty() ? m.headers.Get("Nats-Consumer-Stalled") : m.reply;
      if (fc.rfind("$JS.FC.", 0) == 0 && LiteralSubject(fc)) {
        std::ignore = conn.Publish(fc, "");  // the server asks again if it is lost
      }
      return;
    }
    if (log_) {
      log_->Warn("js-status-" + std::to_string(m.status), "nats: status message from the consumer",
                 {{"subject", CutText(CleanPeerText(m.subject), 256)},
                  {"status", static_cast<int64_t>(m.status)},
                  {"description", CutText(CleanPeerText(m.status_text), 256)}});
    }
  }

  bool Drop(const Message& m, std::string_view why) {
    if (log_) {
      log_->Warn("stray-delivery", "nats: dropped a message that is no delivery of the consumer",
                 {{"subject", CutText(CleanPeerText(m.subject), 256)},
                  {"reply", CutText(CleanPeerText(m.reply), 256)},
                  {"stream", stream_},
                  {"error", std::string(why)}});
    }
    return false;
  }

  const std::string stream_;
  const std::shared_ptr<RateLimitedLog> log_;
  const Duration wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool known_ = false;
  std::string consumer_;
};

// Why an existing consumer cannot serve a queue subscription, or nothing.
Error CheckAttach(const ConsumerInfo& info, std::string_view subject, std::string_view group) {
  const auto& c = info.config;
  if (!c.filter_subject.empty() && c.filter_subject != subject) {
    return Refuse("nats: consumer filter subject mismatch: consumer filters \"" + c.filter_subject +
                  "\", subscription is for \"" + std::string(subject) + "\"");
  }
  if (c.deliver_subject.empty()) {
    if (group.empty()) return Refuse("nats: consumer is not a push consumer");
    return NewError<ConsumerKindError>(info.stream_name, info.name, true);
  }
  if (auto err = CheckDeliverSubject(c.deliver_subject)) return err;
  if (c.deliver_group.empty()) {
    return Refuse(
        "nats: cannot create a queue subscription for a consumer without a deliver group");
  }
  if (c.deliver_group != group) {
    return Refuse("nats: cannot create a queue subscription \"" + std::string(group) +
                  "\" for a consumer with a deliver group \"" + c.deliver_group + "\"");
  }
  return {};
}

bool ParseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string JSAPIError::Message() const {
  return "nats: API error: code=" + std::to_string(code_) +
         " err_code=" + std::to_string(err_code_) + " description=" + description_;
}

Error JetStreamNotEnabled() {
  static const Error e = NewError<FixedWrapError>("nats: jetstream not enabled", NoResponders());
  return e;
}

Error PublishNotAcknowledged() {
  static const Error e = MakeError("nats: publication not acknowledged");
  return e;
}

Error NoStreamMatchesSubject() {
  static const Error e = MakeError("nats: no stream matches subject");
  return e;
}

Error NotLiteralSubject() {
  static const Error e = MakeError("nats: subject has a wildcard or an empty token");
  return e;
}

Error InvalidDurableName() {
  static const Error e = Refuse("nats: invalid durable name");
  return e;
}

// ---------------------------------------------------------------------------

Error JSMessage::Ack() {
  if (msg_.reply.empty()) {  // checked first: nothing is sent, so it stays unanswered
    return MakeError("nats: message cannot be acknowledged: it has no reply subject");
  }
  if (acked_.exchange(true)) return MakeError("nats: message was already acknowledged");
  Error err = conn_->Publish(msg_.reply, "+ACK");
  if (err) acked_.store(false);  // nothing was sent, so a later try is no second ack
  return err;
}

Error JSMessage::Nak(Duration delay) {
  if (msg_.reply.empty()) {
    return MakeError("nats: message cannot be acknowledged: it has no reply subject");
  }
  if (acked_.exchange(true)) return MakeError("nats: message was already acknowledged");
  std::string body = "-NAK";
  if (delay.count() > 0) body += " {\"delay\":" + std::to_string(delay.count()) + "}";
  Error err = conn_->Publish(msg_.reply, body);
  if (err) acked_.store(false);  // as in Ack
  return err;
}

Error JSMessage::InProgress() {
  if (acked_.load()) return MakeError("nats: message was already acknowledged");
  if (msg_.reply.empty()) {
    return MakeError("nats: message cannot be acknowledged: it has no reply subject");
  }
  return conn_->Publish(msg_.reply, "+WPI");
}

Result<JSMetadata> JSMessage::Metadata() const {
  std::vector<std::string_view> t;
  std::string_view r = msg_.reply;
  while (true) {
    auto dot = r.find('.');
    t.push_back(r.substr(0, dot));
    if (dot == std::string_view::npos) break;
    r.remove_prefix(dot + 1);
  }
  if (t.size() < 9 || t[0] != "$JS" || t[1] != "ACK") {
    return MakeError("nats: message has no JetStream metadata");
  }
  // $JS.ACK.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<ts>.<pending>, or the
  // newer form with domain and account hash after ACK.
  size_t base = t.size() == 9 ? 2 : 4;
  if (t.size() != 9 && t.size() < 11) return MakeError("nats: message has no JetStream metadata");
  JSMetadata m;
  m.stream = std::string(t[base]);
  m.consumer = std::string(t[base + 1]);
  if (!ParseU64(t[base + 2], m.num_delivered) || !ParseU64(t[base + 3], m.stream_seq) ||
      !ParseU64(t[base + 4], m.consumer_seq) || !ParseU64(t[base + 6], m.num_pending)) {
    return MakeError("nats: message has no JetStream metadata");
  }
  uint64_t ts = 0;
  if (ParseU64(t[base + 5], ts) && ts <= static_cast<uint64_t>(INT64_MAX)) {
    m.timestamp_ns = static_cast<int64_t>(ts);
  }
  return m;
}

// ---------------------------------------------------------------------------

JSSubscription::~JSSubscription() {
  // A destructor cannot report; callers that care call Unsubscribe first.
  std::ignore = Unsubscribe();  // a consumer left on the server is found again by its name
}

Error JSSubscription::Unsubscribe() {
  if (done_) return {};
  done_ = true;
  Error err;
  if (sub_) err = sub_->Unsubscribe();
  sub_.reset();
  if (created_ && js_) {
    Error del = js_->DeleteConsumer(Context::Background(), stream_, consumer_);
    if (del && !err) err = Wrap("nats: deleting consumer " + consumer_, del);
  }
  js_.reset();
  return err;
}

Error JSSubscription::SetInterest(bool on) {
  if (done_ || !sub_) return MakeError("nats: subscription has ended");
  return sub_->SetInterest(on);
}

// ---------------------------------------------------------------------------

JetStream::JetStream(std::shared_ptr<Connection> conn, JetStreamOptions opts)
    : conn_(std::move(conn)), opts_(std::move(opts)) {
  if (const auto& sink = conn_->LogSink()) limited_ = std::make_shared<RateLimitedLog>(*sink);
}

Result<std::shared_ptr<JetStream>> JetStream::New(std::shared_ptr<Connection> conn,
                                                  JetStreamOptions opts) {
  if (!conn) return MakeError("nats: no connection");
  if (opts.api_prefix.empty()) return MakeError("nats: empty JetStream API prefix");
  if (opts.api_prefix.back() != '.') opts.api_prefix.push_back('.');
  if (!ValidSubject(opts.api_prefix)) return MakeError("nats: invalid JetStream API prefix");
  if (opts.request_timeout.count() <= 0)
    return MakeError("nats: JetStream request timeout must be positive");
  return std::shared_ptr<JetStream>(new JetStream(std::move(conn), std::move(opts)));
}

Result<json::value> JetStream::APIRequest(const Context& ctx, const std::string& api,
                                          std::string_view body) {
  auto [c, cancel] = WithTimeout(ctx, opts_.request_timeout);
  auto r = conn_->Request(c, opts_.api_prefix + api, body);
  if (!r) {
    if (r.error().Is(NoResponders())) return JetStreamNotEnabled();
    return Wrap("nats: JetStream request " + api, r.error());
  }
  boost::system::error_code ec;
  json::value v = json::parse(r->data, ec);
  if (ec || !v.is_object()) return MakeError("nats: bad JetStream API answer to " + api);
  if (auto err = APIErrorOf(v)) return err;
  return v;
}

Result<std::vector<std::string>> JetStream::StreamNamesBySubject(const Context& ctx,
                                                                 std::string_view subject) {
  json::object req;
  req["subject"] = subject;
  auto v = APIRequest(ctx, "STREAM.NAMES", json::serialize(req));
  if (!v) return v.error();
  std::vector<std::string> names;
  if (auto* s = v->as_object().if_contains("streams"); s && s->is_array()) {
    for (const auto& n : s->as_array()) {
      if (n.is_string()) names.emplace_back(n.as_string());
    }
  }
  return names;
}

Result<StreamInfo> JetStream::AddOrUpdateStream(const Context& ctx, const StreamConfig& cfg) {
  if (!ValidName(cfg.name)) return MakeError("nats: invalid stream name");
  std::string body = json::serialize(StreamConfigJSON(cfg));
  auto v = APIRequest(ctx, "STREAM.CREATE." + cfg.name, body);
  if (!v) {
    auto* api = v.error().As<JSAPIError>();
    if (api == nullptr || api->ErrCode() != kErrCodeStreamNameInUse) return v.error();
    v = APIRequest(ctx, "STREAM.UPDATE." + cfg.name, body);
    if (!v) return v.error();
  }
  return ParseStreamInfo(std::move(*v));
}

Result<StreamInfo> JetStream::GetStreamInfo(const Context& ctx, std::string_view stream) {
  if (!ValidName(stream)) return MakeError("nats: invalid stream name");
  auto v = APIRequest(ctx, "STREAM.INFO." + std::string(stream), "");
  if (!v) return v.error();
  return ParseStreamInfo(std::move(*v));
}

Error JetStream::DeleteStream(const Context& ctx, std::string_view stream) {
  if (!ValidName(stream)) return MakeError("nats: invalid stream name");
  auto v = APIRequest(ctx, "STREAM.DELETE." + std::string(stream), "");
  return v ? Error() : v.error();
}

Result<ConsumerInfo> JetStream::AddConsumer(const Context& ctx, std::string_view stream,
                                            const ConsumerConfig& cfg, bool createOnly) {
  if (!ValidName(stream)) return MakeError("nats: invalid stream name");
  if (!cfg.durable_name.empty() && !ValidName(cfg.durable_name)) {
    return MakeError("nats: invalid durable name");
  }
  json::object req;
  req["stream_name"] = stream;
  req["config"] = ConsumerConfigJSON(cfg);
  if (createOnly) req["action"] = "create";
  std::string api = cfg.durable_name.empty()
                        ? "CONSUMER.CREATE." + std::string(stream)
                        : "CONSUMER.DURABLE.CREATE." + std::string(stream) + "." + cfg.durable_name;
  auto v = APIRequest(ctx, api, json::serialize(req));
  if (!v) return v.error();
  return ParseConsumerInfo(std::move(*v));
}

Result<ConsumerInfo> JetStream::GetConsumerInfo(const Context& ctx, std::string_view stream,
                                                std::string_view consumer) {
  if (!ValidName(stream)) return MakeError("nats: invalid stream name");
  if (!ValidName(consumer)) return MakeError("nats: invalid consumer name");
  auto v =
      APIRequest(ctx, "CONSUMER.INFO." + std::string(stream) + "." + std::string(consumer), "");
  if (!v) return v.error();
  return ParseConsumerInfo(std::move(*v));
}

Error JetStream::DeleteConsumer(const Context& ctx, std::string_view stream,
                                std::string_view consumer) {
  if (!ValidName(stream)) return MakeError("nats: invalid stream name");
  if (!ValidName(consumer)) return MakeError("nats: invalid consumer name");
  auto v =
      APIRequest(ctx, "CONSUMER.DELETE." + std::string(stream) + "." + std::string(consumer), "");
  return v ? Error() : v.error();
}

namespace {

// A publication acknowledgement, an API error, or "bad acknowledgement".
Result<PubAck> ParsePubAck(std::string_view data) {
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return MakeError("nats: bad publication acknowledgement");
  if (auto err = APIErrorOf(v)) return err;
  PubAck ack;
  ack.stream = GetString(v.as_object(), "stream");
  ack.seq = GetUint(v.as_object(), "seq");
  if (auto* d = v.as_object().if_contains("duplicate"); d && d->is_bool()) {
    ack.duplicate = d->as_bool();
  }
  if (ack.stream.empty() || ack.seq == 0) return MakeError("nats: bad publication acknowledgement");
  return ack;
}

}  // namespace

namespace {

// A wildcard would reach every stream subject it matches, and the server
// stores it as it is; such a publication is no answer to anyone. Subjects that
// are not valid at all are left to the connection's own refusal.
Error CheckPublicationSubject(std::string_view subject) {
  if (!LiteralSubject(subject) && ValidSubject(subject)) {
    return Wrap("nats: cannot publish on " + Quoted(subject), NotLiteralSubject());
  }
  return {};
}

}  // namespace

Result<PubAck> JetStream::Publish(const Context& ctx, std::string_view subject,
                                  std::string_view data, const Headers* headers) {
  if (auto err = ctx.Err()) return err;
  if (auto err = CheckPublicationSubject(subject)) return err;
  // A context without a deadline still gets the API limit: nothing waits forever.
  Context c = ctx;
  CancelFunc cancel;
  if (!ctx.Deadline()) {
    auto t = WithTimeout(ctx, opts_.request_timeout);
    c = t.ctx;
    cancel = std::move(t.cancel);
  }
  int lost = 0;
  for (int attempt = 0;; ++attempt) {
    auto r = conn_->Request(c, subject, data, headers);
    if (r) return ParsePubAck(r->data);
    if (r.error().Is(ConnectionLost())) {
      // The answer went down with the connection; the stream may or may not
      // have stored the message. Sent again, it waits in the client's buffer
      // until the connection is back, within ctx: at worst the stream holds
      // it twice, never not at all. A connection that keeps dropping is not
      // hammered.
      if (++lost > 1 && c.WaitFor(opts_.publish_retry_wait)) return c.Err();
      --attempt;
      continue;
    }
    if (!r.error().Is(NoResponders())) return r.error();
    if (attempt >= opts_.publish_no_responder_retries) {
      return Wrap("nats: no response from stream", r.error());
    }
    if (c.WaitFor(opts_.publish_retry_wait)) return c.Err();
  }
}

Result<PubAck> JetStream::PublishWithAttempts(const Context& ctx, std::string_view subject,
                                              std::string_view data, const Headers* headers,
                                              const PublishAttempts& attempts) {
  if (auto err = ctx.Err()) return err;
  if (auto err = CheckPublicationSubject(subject)) return err;
  Error last;
  Duration pause = attempts.first_pause;
  auto unconfirmed = [&] {
    return NewError<FixedWrapError>(
        "nats: publication not acknowledged: " +
            (last ? last.Message() : std::string("no attempt finished")),
        PublishNotAcknowledged());
  };
  // Waits before the next attempt; true when ctx ended meanwhile.
  auto backOff = [&] {
    const bool ended = ctx.WaitFor(pause);
    pause = std::min(attempts.max_pause, pause * 2);
    return ended;
  };
  while (!ctx.Err()) {
    auto [c, cancel] = WithTimeout(ctx, attempts.attempt_timeout);
    auto r = conn_->Request(c, subject, data, headers);
    if (r) {
      auto ack = ParsePubAck(r->data);
      if (ack) return ack;
      // A stream without a leader for the moment (503, "raft: not leader" while
      // its leader moves, or err_code 10008) stores nothing yet: tried again.
      // Every other answer of the stream is its last word.
      const auto* api = ack.error().As<JSAPIError>();
      if (api != nullptr && api->ErrCode() != kErrCodeTemporarilyUnavailable &&
          api->Code() != 503) {
        return ack.error();
      }
      last = ack.error();
      if (backOff()) break;
      continue;
    }
    const Error& err = r.error();
    if (err.Is(ConnectionClosed()) || err.Is(MaxPayloadExceeded()) || err.Is(InvalidSubject()) ||
        err.Is(MaxControlLineExceeded())) {
      return err;
    }
    if (ctx.Err()) break;
    if (err.Is(NoResponders()) || err.Is(ConnectionLost()) || err.Is(ReconnectBufferExceeded())) {
      last = err;
      if (backOff()) break;
      continue;
    }
    if (c.Err()) {
      // This attempt's own limit: sent again at once with the same headers.
      last = MakeError("no acknowledgement within " + FormatDuration(attempts.attempt_timeout));
      continue;
    }
    last = err;
    if (backOff()) break;
  }
  return unconfirmed();
}

Result<std::unique_ptr<JSSubscription>> JetStream::QueueSubscribe(
    std::string_view subject, std::string_view queueGroup, std::function<void(JSMessage&)> cb) {
  if (!ValidSubject(subject)) return InvalidSubject();
  if (!cb) return MakeError("nats: subscription needs a callback");
  std::string group(queueGroup);
  if (!group.empty() && !ValidName(group)) return InvalidDurableName();
  const Context bg = Context::Background();

  auto names = StreamNamesBySubject(bg, subject);
  if (!names) return names.error();
  if (names->empty()) return NoStreamMatchesSubject();
  if (names->size() > 1) return Refuse("nats: multiple streams match subject");
  const std::string stream = names->front();

  // Delivery wrapper: only the consumer's deliveries go to cb.
  std::weak_ptr<Connection> weak = conn_;
  auto guard = std::make_shared<DeliveryGuard>(stream, limited_, 2 * opts_.request_timeout);
  auto deliver = [weak, guard, cb = std::move(cb)](Message m) {
    auto c = weak.lock();
    if (!c || !guard->Admit(*c, m)) return;
    JSMessage jm(std::move(c), std::move(m));
    cb(jm);
  };

  auto out = std::unique_ptr<JSSubscription>(new JSSubscription());
  out->js_ = shared_from_this();
  out->stream_ = stream;
  out->subject_ = std::string(subject);
  out->group_ = group;
  out->deliver_ = std::move(deliver);
  out->on_consumer_ = [guard](const std::string& name) { guard->SetConsumer(name); };
  if (Error err = AttachOrCreate(bg, *out, 0)) {
    out->done_ = true;  // nothing of it is on the server
    return err;
  }
  return out;
}

Error JetStream::AttachOrCreate(const Context& ctx, JSSubscription& out, uint64_t startSeq) {
  const std::string& subject = out.subject_;
  const std::string& group = out.group_;
  const std::string& stream = out.stream_;

  auto attach = [&](const ConsumerInfo& info) -> Error {
    if (auto err = CheckAttach(info, subject, group)) return err;
    if (out.on_consumer_) out.on_consumer_(info.name);
    auto sub = conn_->Subscribe(info.config.deliver_subject, group, out.deliver_);
    if (!sub) return sub.error();
    out.sub_ = std::move(*sub);
    out.consumer_ = info.name;
    out.deliver_subject_ = info.config.deliver_subject;
    out.info_ = info;
    out.ack_floor_stream_seq_ = info.ack_floor_stream_seq;
    out.created_ = false;
    return {};
  };

  if (!group.empty()) {
    auto info = GetConsumerInfo(ctx, stream, group);
    if (info) return attach(*info);
    auto* api = info.error().As<JSAPIError>();
    if (api == nullptr || api->ErrCode() != kErrCodeConsumerNotFound) return info.error();
  }

  // Create the consumer, listening on its inbox first so nothing pushed right
  // after the creation is missed.
  ConsumerConfig cfg;
  cfg.durable_name = group;
  cfg.deliver_subject = conn_->NewInbox();
  cfg.deliver_group = group;
  cfg.filter_subject = subject;
  cfg.deliver_policy = startSeq != 0 ? "by_start_sequence" : "all";
  cfg.opt_start_seq = startSeq;
  cfg.ack_policy = "explicit";
  cfg.replay_policy = "instant";
  cfg.ack_wait = opts_.consumer_ack_wait;
  auto sub = conn_->Subscribe(cfg.deliver_subject, group, out.deliver_);
  if (!sub) return sub.error();
  // Create only: a member racing with another must not move the consumer's
  // deliveries to its own inbox, away from the member that made it.
  auto created = AddConsumer(ctx, stream, cfg, !group.empty());
  if (out.on_consumer_) out.on_consumer_(created ? created->name : std::string());
  if (created) {
    out.sub_ = std::move(*sub);
    out.consumer_ = created->name;
    out.deliver_subject_ = cfg.deliver_subject;
    out.info_ = *created;
    out.ack_floor_stream_seq_ = created->ack_floor_stream_seq;
    out.created_ = true;
    return {};
  }
  std::ignore = (*sub)->Unsubscribe();  // never fails; the creation failure is the error returned
  auto* api = created.error().As<JSAPIError>();
  if (group.empty() || api == nullptr) return created.error();
  // Another client made it at the same moment ("consumer name already in use"
  // when it chose another inbox): it exists, so look it up and attach. In a
  // cluster the new consumer can take a moment to be found.
  const bool raced = api->ErrCode() == kErrCodeConsumerNameInUse ||
                     api->ErrCode() == kErrCodeConsumerAlreadyExists;
  const int lookups = raced ? 10 : 1;
  Error last = created.error();
  for (int i = 0; i < lookups; ++i) {
    if (i > 0 && ctx.WaitFor(std::chrono::milliseconds(200))) return ctx.Err();
    auto again = GetConsumerInfo(ctx, stream, group);
    if (again) return attach(*again);
    auto* notFound = again.error().As<JSAPIError>();
    if (notFound == nullptr || notFound->ErrCode() != kErrCodeConsumerNotFound) {
      last = again.error();
      if (notFound != nullptr) break;  // a refusal, not a consumer still being made
    }
  }
  return last;
}

}  // namespace brannow::nats
