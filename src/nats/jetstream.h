// JetStream on a NATS connection: queue subscriptions on durable push
// consumers, explicit acknowledgement, publication with acknowledgement and
// the management calls (streams and consumers) that tools and tests need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log_limit.h"
#include "nats/connection.h"
#include "nats/message.h"

namespace brannow::nats {

struct JetStreamOptions {
  std::string api_prefix = "$JS.API.";
  // Limit of each management request (stream lookup, consumer info/create...).
  Duration request_timeout = std::chrono::seconds(5);
  // Publication: further tries when no stream answers, and the pause between.
  int publish_no_responder_retries = 2;
  Duration publish_retry_wait = std::chrono::milliseconds(250);
  // The acknowledgement wait of the durable consumers QueueSubscribe makes;
  // 0: the server's default.
  Duration consumer_ack_wait{0};
};

// How PublishWithAttempts spends its context: each attempt waits at most
// attempt_timeout for the stream's acknowledgement; between attempts that
// could not be sent or were answered with no responders, a temporary error or
// something that is no acknowledgement, it pauses first_pause, doubling up to
// max_pause.
struct PublishAttempts {
  Duration attempt_timeout = std::chrono::seconds(2);
  Duration first_pause = std::chrono::milliseconds(50);
  Duration max_pause = std::chrono::seconds(1);
};

// An error answer of the JetStream API, e.g. code 404, err_code 10014,
// "consumer not found". Text: "nats: API error: code=404 err_code=10014
// description=consumer not found". The server's description is kept cleaned
// of control bytes and cut to 1 KiB.
class JSAPIError : public ErrorBase {
 public:
  JSAPIError(int code, int errCode, std::string description)
      : code_(code), err_code_(errCode), description_(std::move(description)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  int ErrCode() const { return err_code_; }
  const std::string& Description() const { return description_; }

 private:
  int code_;
  int err_code_;
  std::string description_;
};

// Well-known JetStream API error codes (err_code).
inline constexpr int kErrCodeConsumerNotFound = 10014;
inline constexpr int kErrCodeStreamNotFound = 10059;
inline constexpr int kErrCodeStreamNameInUse = 10058;
// "JetStream system temporarily unavailable": a clustered stream between
// leaders, worth another try.
inline constexpr int kErrCodeTemporarilyUnavailable = 10008;
// "message size exceeds maximum allowed": the stream's max_msg_size.
inline constexpr int kErrCodeMessageTooLarge = 10054;
// "consumer name already in use": another client made the durable consumer
// at the same moment, with its own delivery inbox.
inline constexpr int kErrCodeConsumerNameInUse = 10013;
// "consumer already exists" (newer servers, same meaning).
inline constexpr int kErrCodeConsumerAlreadyExists = 10148;

// "nats: publication not acknowledged": PublishWithAttempts ran out of time
// without a valid acknowledgement; whether the stream stored the message is
// not known. The error returned wraps it and says what the last attempt met.
Error PublishNotAcknowledged();
// "nats: jetstream not enabled": a management request nobody answered.
Error JetStreamNotEnabled();
// "nats: no stream matches subject".
Error NoStreamMatchesSubject();
// "nats: subject has a wildcard or an empty token": JetStream::Publish on a
// subject that is no single literal subject ("wf.resp.*", "wf.resp.a.>",
// "wf.resp."). Nothing is sent; the error returned wraps this one and names
// the subject: "nats: cannot publish on \"wf.resp.*\": nats: subject has a
// wildcard or an empty token".
Error NotLiteralSubject();
// "nats: invalid durable name": a queue group that cannot name a durable
// consumer. A refusal no retry can mend (a JSSubscribeError).
Error InvalidDurableName();
// A refused JetStream subscription, with texts such as
// "nats: multiple streams match subject", "nats: invalid durable name",
// "nats: consumer filter subject mismatch", "nats: consumer is not a push
// consumer", "nats: consumer has no deliver group", "nats: consumer deliver
// group mismatch".
class JSSubscribeError : public ErrorBase {
 public:
  explicit JSSubscribeError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  std::string storage = "file";  // "file" or "memory"
  int replicas = 1;              // copies in a JetStream cluster
  // Left out of the request when zero: the server's defaults (2 minutes;
  // no limit).
  Duration duplicate_window{0};
  int64_t max_msg_size = 0;
  std::string retention = "limits";  // "limits", "workqueue" or "interest"
  // How long a message is kept at most; zero: no limit (left out).
  Duration max_age{0};
};

struct StreamInfo {
  StreamConfig config;
  uint64_t messages = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  int consumer_count = 0;
  std::string created;           // the stream's creation time as the server wrote it
  Duration duplicate_window{0};  // as the server reports it (0 when absent)
  int64_t max_msg_size = -1;     // -1: no limit
  boost::json::value raw;        // the whole answer
};

struct ConsumerConfig {
  std::string durable_name;     // empty for an ephemeral consumer
  std::string deliver_subject;  // empty for a pull consumer
  std::string deliver_group;
  std::string filter_subject;
  std::string deliver_policy = "all";  // or "by_start_sequence" from opt_start_seq
  uint64_t opt_start_seq = 0;
  std::string ack_policy = "explicit";
  std::string replay_policy = "instant";
  Duration ack_wait{0};           // 0: server default
  int64_t max_deliver = 0;        // 0: server default
  int64_t max_ack_pending = 0;    // 0: server default
  std::vector<Duration> backoff;  // redelivery steps; empty: ack_wait each time
};

struct ConsumerInfo {
  std::string stream_name;
  std::string name;
  ConsumerConfig config;
  uint64_t num_pending = 0;
  uint64_t num_ack_pending = 0;
  uint64_t num_redelivered = 0;
  uint64_t delivered_consumer_seq = 0;
  uint64_t ack_floor_consumer_seq = 0;
  // The stream sequence below which every message has been acknowledged.
  uint64_t ack_floor_stream_seq = 0;
  boost::json::value raw;  // the whole answer
};

struct PubAck {
  std::string stream;
  uint64_t seq = 0;
  bool duplicate = false;
};

// Delivery facts taken from a JetStream message's reply subject.
struct JSMetadata {
  std::string stream;
  std::string consumer;
  uint64_t num_delivered = 0;
  uint64_t stream_seq = 0;
  uint64_t consumer_seq = 0;
  uint64_t num_pending = 0;
  // When the stream stored the message (the server's clock), Unix nanoseconds.
  int64_t timestamp_ns = 0;
};

class JetStream;

// A message delivered by a JetStream consumer.
class JSMessage {
 public:
  JSMessage(std::shared_ptr<Connection> conn, Message msg)
      : conn_(std::move(conn)), msg_(std::move(msg)) {}

  const Message& Msg() const { return msg_; }
  const std::string& Subject() const { return msg_.subject; }
  const std::string& Data() const { return msg_.data; }
  const Headers& Header() const { return msg_.headers; }

  // Publishes "+ACK" to the reply subject, without waiting for the server.
  // Only the first call sends; later calls return an error and send nothing.
  Error Ack();
  // "-NAK", with a delay before the redelivery when delay is positive. Like
  // Ack it answers the message: only the first Ack or Nak sends.
  Error Nak(Duration delay = Duration::zero());
  // "+WPI": the message is still being worked on; restarts its ack wait. Any
  // number of times before the message is answered.
  Error InProgress();
  bool Acked() const { return acked_.load(); }
  const std::shared_ptr<Connection>& Conn() const { return conn_; }
  Result<JSMetadata> Metadata() const;

 private:
  std::shared_ptr<Connection> conn_;
  Message msg_;
  std::atomic<bool> acked_{false};
};

// A JetStream subscription. Unsubscribe (or destruction) stops delivery and
// deletes the consumer on the server when, and only when, this subscription
// created it. Owned by one thread at a time (Unsubscribe is not meant to race
// with itself or the destructor).
class JSSubscription {
 public:
  ~JSSubscription();
  JSSubscription(const JSSubscription&) = delete;
  JSSubscription& operator=(const JSSubscription&) = delete;

  Error Unsubscribe();

  // The server's view of the consumer behind this subscription.
  Result<ConsumerInfo> Info(const Context& ctx);
  // Renews this member's interest in the consumer's deliveries: the
  // subscription on its delivery subject is made anew (the old one is
  // dropped first, so deliveries stay one at a time). A consumer that is gone
  // from the server is made again with the settings QueueSubscribe uses:
  // from every stored message on a work-queue stream, else from the message
  // after the acknowledgement floor last seen by Info (or at attachment), so
  // commands acknowledged since then are delivered again. Fails when the
  // stream is gone or the server cannot be asked; the subscription is then
  // left without interest.
  Error Reattach(const Context& ctx);

  const std::string& StreamName() const { return stream_; }
  const std::string& ConsumerName() const { return consumer_; }
  const std::string& DeliverSubject() const { return deliver_subject_; }
  // True when this subscription made the consumer (false when it attached).
  bool Created() const { return created_; }
  // The consumer as the server described it when the subscription was made.
  const ConsumerInfo& Info() const { return info_; }
  // Stops (false) or resumes (true) the server's delivery to this member at
  // the protocol level; the consumer stays and nothing is deleted.
  Error SetInterest(bool on);

 private:
  friend class JetStream;
  JSSubscription() = default;
  std::shared_ptr<JetStream> js_;
  std::shared_ptr<Subscription> sub_;
  std::string stream_, consumer_, deliver_subject_;
  ConsumerInfo info_;
  std::string subject_, group_;
  std::function<void(Message)> deliver_;  // the delivery wrapper, kept for Reattach
  uint64_t ack_floor_stream_seq_ = 0;
  // Tells the delivery guard which consumer's deliveries pass (its name as
  // the server knows it; empty: none).
  std::function<void(const std::string&)> on_consumer_;
  bool created_ = false;
  bool done_ = false;
};

class JetStream : public std::enable_shared_from_this<JetStream> {
 public:
  static Result<std::shared_ptr<JetStream>> New(std::shared_ptr<Connection> conn,
                                                JetStreamOptions opts = {});

  // Queue subscription on the one stream that holds subject, through the
  // durable push consumer named queue_group (attached when it exists and
  // fits, created otherwise: deliver group = queue_group, explicit ack,
  // deliver all, instant replay, filter = subject, fresh inbox). An empty
  // queue_group makes a non-durable consumer of its own. An existing
  // consumer whose delivery subject is not literal is refused. cb runs on the
  // subscription's delivery thread, one message at a time; messages are not
  // acknowledged automatically.
  //
  // Only the consumer's deliveries reach cb: status messages (heartbeats,
  // flow control, which is answered) are taken out first, and a message whose
  // reply subject is not this consumer's acknowledgement subject
  // ("$JS.ACK.<stream>.<consumer>. ...") is dropped with a rate-limited
  // warning on the connection's logger: whoever may publish on the delivery
  // subject could otherwise pass a message off as a command. That guards
  // against stray and replayed messages; it is no authority (a publisher
  // chooses its reply subject): who may publish there is the account's say.
  Result<std::unique_ptr<JSSubscription>> QueueSubscribe(std::string_view subject,
                                                         std::string_view queueGroup,
                                                         std::function<void(JSMessage&)> cb);

  // Publishes to a stream and waits for its acknowledgement, bound to ctx.
  // Fails at once when ctx has ended, and when subject is not one literal
  // subject (an error that Is NotLiteralSubject()); when nobody answers, tries again
  // (twice by default, 250 ms apart) before failing with an error that wraps
  // NoResponders(); an error answer of the stream comes back as JSAPIError,
  // an answer over ConnectOptions::max_reply_size (dropped unread) as an
  // error that Is ReplyTooLarge(). When the connection drops while waiting, it publishes again once
  // the connection is back, until ctx ends: the stream may then hold the message twice, but a
  // publication is never given up for a reconnect alone.
  Result<PubAck> Publish(const Context& ctx, std::string_view subject, std::string_view data,
                         const Headers* headers = nullptr);

  // Publishes until the stream acknowledges or ctx ends, each attempt
  // limited as `attempts` says; give the message a "Nats-Msg-Id" so that the
  // stream keeps one copy however many attempts it stored. Tried again: no
  // answer within an attempt, an answer that is no valid acknowledgement,
  // no responders, err_code 10008 and a lost connection. Returned at once: an
  // answer refusing the message (JSAPIError), a closed connection and what
  // the client itself refuses (MaxPayloadError, an invalid subject, a subject
  // that is not literal: NotLiteralSubject()). When ctx
  // ends first, an error wrapping PublishNotAcknowledged().
  Result<PubAck> PublishWithAttempts(const Context& ctx, std::string_view subject,
                                     std::string_view data, const Headers* headers,
                                     const PublishAttempts& attempts);

  // Management. Each call is limited by request_timeout (and by ctx); an
  // answer over ConnectOptions::max_reply_size fails with ReplyTooLarge().
  Result<StreamInfo> AddOrUpdateStream(const Context& ctx, const StreamConfig& cfg);
  Result<StreamInfo> GetStreamInfo(const Context& ctx, std::string_view stream);
  Error DeleteStream(const Context& ctx, std::string_view stream);
  // Names of the streams whose subjects hold subject.
  Result<std::vector<std::string>> StreamNamesBySubject(const Context& ctx,
                                                        std::string_view subject);
  // createOnly asks the server to refuse, rather than update, a durable
  // consumer that exists with other settings (servers before 2.10 ignore it
  // and update).
  Result<ConsumerInfo> AddConsumer(const Context& ctx, std::string_view stream,
                                   const ConsumerConfig& cfg, bool createOnly = false);
  Result<ConsumerInfo> GetConsumerInfo(const Context& ctx, std::string_view stream,
                                       std::string_view consumer);
  Error DeleteConsumer(const Context& ctx, std::string_view stream, std::string_view consumer);

  const std::shared_ptr<Connection>& Conn() const { return conn_; }
  const JetStreamOptions& Options() const { return opts_; }

 private:
  JetStream(std::shared_ptr<Connection> conn, JetStreamOptions opts);
  friend class JSSubscription;
  // Looks the durable consumer up and attaches out to it; when it does not
  // exist, makes it (from opt_start_seq when not zero) and subscribes to its
  // inbox. A consumer that another client makes at the same moment is looked
  // up again and attached to.
  Error AttachOrCreate(const Context& ctx, JSSubscription& out, uint64_t startSeq);
  // One management request: JSON in, JSON out, API errors as JSAPIError.
  Result<boost::json::value> APIRequest(const Context& ctx, const std::string& api,
                                        std::string_view body);
  std::shared_ptr<Connection> conn_;
  JetStreamOptions opts_;
  // Dropped deliveries and status messages; null without a logger.
  std::shared_ptr<RateLimitedLog> limited_;
};

}  // namespace brannow::nats
