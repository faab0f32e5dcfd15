// What the command consumer needs at the NATS boundary: a queue subscription
// that delivers command messages one at a time, the messages' acknowledgement,
// the connection's state, and the publication of responses with the stream's
// acknowledgement. NewConsumer wires them to a NATS connection and its
// JetStream context; tests give the consumer their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "nats/jetstream.h"
#include "nats/message.h"

namespace brannow::service {

// One delivered command message, valid for the duration of the callback.
class CommandMessage {
 public:
  virtual ~CommandMessage() = default;
  // The message as received: subject, headers (trace context) and payload.
  virtual const nats::Message& Msg() const = 0;
  const std::string& Data() const { return Msg().data; }
  // Sends the positive acknowledgement without waiting for the server. Only
  // the first call sends; later calls return an error and send nothing.
  virtual Error Ack() = 0;
  // Where the stream stored the message (stream name and sequence).
  virtual Result<nats::JSMetadata> Metadata() const = 0;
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
  // Asks the server about the durable consumer behind the subscription.
  virtual Result<ConsumerState> Poll(const Context&) {
    return MakeError("this subscription cannot be polled");
  }
  // Renews this member's interest in the consumer's deliveries, making the
  // consumer again when it is gone. Not called while a delivery is running.
  virtual Error Reattach(const Context&) { return MakeError("this subscription cannot re-attach"); }
};

// The connection commands arrive on.
class CommandSource {
 public:
  using Deliver = std::function<void(CommandMessage&)>;
  virtual ~CommandSource() = default;
  // Queue subscription on subject in queueGroup. deliver runs on one delivery
  // thread, one message at a time; messages are not acknowledged for it.
  virtual Result<std::unique_ptr<CommandSubscription>> QueueSubscribe(std::string_view subject,
                                                                      std::string_view queueGroup,
                                                                      Deliver deliver) = 0;
  // Whether the connection is established at this moment; any thread.
  virtual bool IsConnected() const = 0;
  // How many times the connection has been re-established.
  virtual uint64_t Reconnects() const = 0;
  // Closes the connection for good, waiting for a delivery callback that is
  // running (unless called from it). Idempotent.
  virtual void Close() = 0;
};

// Where responses go.
class ResponsePublisher {
 public:
  virtual ~ResponsePublisher() = default;
  // Publishes to the stream that captures subject and waits for its
  // acknowledgement, bound to ctx: fails at once when ctx has ended.
  virtual Error Publish(const Context& ctx, std::string_view subject, std::string_view payload,
                        const nats::Headers* headers) = 0;
};

}  // namespace brannow::service
