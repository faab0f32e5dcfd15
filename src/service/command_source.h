// What the command consumer needs at the NATS boundary: a queue subscription
// that delivers command messages one at a time, the messages' acknowledgement,
// the connection's state, and the publication of responses with the stream's
// acknowledgement. The types here are the consumer's own: NewConsumer
// (service/consumer_nats) wires them to a NATS connection and its JetStream
// context and translates what the client reports; tests give the consumer
// their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace brannow::service {

// The header fields of a message in their order; a name may come more than
// once, and names are compared exactly, letter case included.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  void Add(std::string_view name, std::string_view value) {
    fields_.push_back({std::string(name), std::string(value)});
  }
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value) {
    std::erase_if(fields_, [&](const Field& f) { return f.name == name; });
    Add(name, value);
  }
  // The first value of name; empty when there is none.
  std::string Get(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.name == name) return f.value;
    }
    return {};
  }
  // Every name present, once each, in order of first appearance.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& f : fields_) {
      if (std::find(keys.begin(), keys.end(), f.name) == keys.end()) keys.push_back(f.name);
    }
    return keys;
  }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Where the stream stored a delivered message, and how often it was
// delivered.
struct MessageMetadata {
  std::string stream;
  std::string consumer;
  uint64_t num_delivered = 0;
  uint64_t stream_seq = 0;
  uint64_t consumer_seq = 0;
  uint64_t num_pending = 0;
  // When the stream stored the message (the server's clock), Unix nanoseconds.
  int64_t timestamp_ns = 0;
};

// A failure no retry mends (a name the server can never take, a connection
// closed for good). It reads as its cause: the text is the cause's, and
// Error::Is and Error::As see through it.
class PermanentError : public ErrorBase {
 public:
  explicit PermanentError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
};
inline Error MakePermanent(Error cause) { return NewError<PermanentError>(std::move(cause)); }
inline bool IsPermanent(const Error& err) { return err.As<PermanentError>() != nullptr; }

// One delivered command message, owned by the consumer until it answers it
// (Ack or Nak).
class CommandMessage {
 public:
  virtual ~CommandMessage() = default;
  // The message as received: subject, header fields (trace context) and
  // payload.
  virtual const std::string& Subject() const = 0;
  virtual const Headers& HeaderFields() const = 0;
  virtual const std::string& Data() const = 0;
  // Sends the positive acknowledgement without waiting for the server. Only
  // the first call sends; later calls return an error and send nothing.
  virtual Error Ack() = 0;
  // Sends "-NAK", with a delay before the server delivers it again when delay
  // is positive. It answers the message as Ack does: only the first of them
  // sends.
  virtual Error Nak(Duration delay) = 0;
  // Sends "+WPI": still in handling, the server restarts its ack wait.
  virtual Error InProgress() = 0;
  // Where the stream stored the message (stream name and sequence).
  virtual Result<MessageMetadata> Metadata() const = 0;
};

// What a poll of the durable consumer behind a subscription saw.
struct ConsumerState {
  bool gone = false;             // the consumer no longer exists on the server
  bool moved = false;            // it delivers to another subject than this subscription's
  uint64_t num_pending = 0;      // stored and not yet delivered
  uint64_t num_ack_pending = 0;  // delivered and not yet acknowledged
  int64_t max_ack_pending = 0;   // 0 or less: no limit
};

// A subscription made by CommandSource::QueueSubscribe. Destroying it stops
// delivery, and deletes the durable consumer on the server when this
// subscription made it and the connection is still up.
class CommandSubscription {
 public:
  virtual ~CommandSubscription() = default;
  virtual Error Unsubscribe() = 0;
  // Stops (false) or resumes (true) delivery to this member, at the protocol
  // level: the durable consumer stays, and messages already sent still
  // arrive.
  virtual Error SetInterest(bool on) = 0;
  // Asks the server about the durable consumer behind the subscription.
  virtual Result<ConsumerState> Poll(const Context&) {
    return MakeError("this subscription cannot be polled");
  }
  // Renews this member's interest in the consumer's deliveries, making the
  // consumer again when it is gone. Not called while a delivery is running.
  virtual Error Reattach(const Context&) { return MakeError("this subscription cannot re-attach"); }
};

// What the consumer learns of its durable consumer and command stream when it
// subscribes.
struct DeliveryFacts {
  // How long the server waits for an answer before delivering again; the
  // consumer's smallest backoff step when it has any.
  Duration ack_wait = std::chrono::seconds(30);
  // Deliveries allowed per message (NAKs count); 0 or less: no limit.
  int64_t max_deliver = -1;
  // The command stream's creation time as the server wrote it; part of
  // every response's message ID.
  std::string stream_created;
};

// The connection commands arrive on.
class CommandSource {
 public:
  using Deliver = std::function<void(std::unique_ptr<CommandMessage>)>;
  virtual ~CommandSource() = default;
  // Queue subscription on subject in queueGroup. deliver runs on one delivery
  // thread, one message at a time, and takes the message over; messages are
  // not acknowledged for it. facts, when given, is filled. A failure that no
  // retry mends is a PermanentError.
  virtual Result<std::unique_ptr<CommandSubscription>> QueueSubscribe(std::string_view subject,
                                                                      std::string_view queueGroup,
                                                                      Deliver deliver,
                                                                      DeliveryFacts* facts) = 0;
  // Whether the connection is established at this moment; any thread.
  virtual bool IsConnected() const = 0;
  // How many times the connection has been re-established.
  virtual uint64_t Reconnects() const = 0;
  // Waits until the server has read everything sent so far (PING/PONG).
  virtual Error Flush(const Context& ctx) = 0;
  // Closes the connection for good, waiting for a delivery callback that is
  // running (unless called from it). Idempotent.
  virtual void Close() = 0;
};

// How a publication ended.
enum class PublishOutcome {
  kPublished,       // the stream acknowledged it
  kConnectionLost,  // the connection is closed or down: nothing can be sent now
  kRefused,         // the stream answered that it will not store it
  kTooLarge,        // larger than the server or the stream accepts
  kUnknown,         // no valid acknowledgement in time: it may or may not be stored
};

// How a publication spends its context: each attempt waits at most
// attempt_timeout for the stream's acknowledgement; after a failed attempt
// the next comes after a pause that starts at first_pause and doubles up to
// max_pause.
struct PublishAttempts {
  Duration attempt_timeout = std::chrono::seconds(2);
  Duration first_pause = std::chrono::milliseconds(50);
  Duration max_pause = std::chrono::seconds(1);
};

struct PublishResult {
  PublishOutcome outcome = PublishOutcome::kPublished;
  Error err;  // why, unless published
};

// What a response must fit and how long the response stream drops repeats.
struct ResponseLimits {
  int64_t max_payload = 1024 * 1024;  // the server's
  int64_t max_msg_size = -1;          // the response stream's; -1: none
  Duration duplicate_window = std::chrono::minutes(2);
};

// Where responses go.
class ResponsePublisher {
 public:
  virtual ~ResponsePublisher() = default;
  // Publishes to the stream that captures subject until it acknowledges or
  // ctx ends (at once when ctx has ended), sending it again under the same
  // headers as often as the time allows.
  virtual PublishResult Publish(const Context& ctx, std::string_view subject,
                                std::string_view payload, const Headers* headers) = 0;
  // The limits as last learnt (at start, and again after a reconnect).
  virtual ResponseLimits Limits() = 0;
};

}  // namespace brannow::service
