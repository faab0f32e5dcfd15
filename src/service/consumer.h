// The command consumer: receives workflow commands from a JetStream queue
// subscription, hands each to a CommandHandler under a deadline, publishes
// the response on "wf.resp.<instance_id>" and acknowledges the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/command_source.h"
#include "service/consumer_watch.h"
#include "service/handler.h"
#include "servicekit/lifecycle.h"
#include "servicekit/messages.h"

namespace brannow::service {

// What a handler gives back for one command: a response to publish (none
// publishes nothing) and an error when the handler failed, in which case the
// consumer answers with "handler_error" in its place.
struct HandlerResult {
  std::optional<ServiceResponse> response;
  Error err;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) = 0;
};

// The dispatcher as a CommandHandler: always a response, never an error.
class DispatcherHandler : public CommandHandler {
 public:
  explicit DispatcherHandler(Handler handler) : handler_(std::move(handler)) {}
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    return {handler_.HandleCommand(ctx, cmd), {}};
  }

 private:
  Handler handler_;
};

struct ConsumerOptions {
  // Limit of one command, from receipt to the end of its publication.
  Duration command_timeout = std::chrono::seconds(30);
  // The handler's own deadline comes this much earlier (but never more than
  // a tenth of commandTimeout), so that an answer made when its time is up
  // can still be published within the command's limit.
  Duration publish_reserve = std::chrono::seconds(1);
  // Called once, on the connection's status thread, when the connection is
  // closed for good without Close: the client gave up reconnecting. The
  // error says why. Nothing is called when absent.
  std::function<void(const Error&)> on_connection_closed;
  // Client settings. Its logger defaults to the consumer's, so that
  // disconnects, reconnects and the final close are logged.
  nats::ConnectOptions connect;
  nats::JetStreamOptions jetstream;
  // Subscription retries and the watch for a deaf consumer.
  WatchOptions watch;
};

// The default options over the client settings `connect`, with the client's
// reconnect budget taken from variables
// that tests set to shorten their waits: BRANNOW_TEST_NATS_RECONNECT_WAIT (a
// duration text such as "200ms") and BRANNOW_TEST_NATS_MAX_RECONNECTS (a
// count). Unset or unreadable values keep the defaults.
ConsumerOptions ConsumerOptionsFromTestEnvironment(nats::ConnectOptions connect = {});

class Consumer : public ManagedConsumer {
 public:
  // A consumer that takes its commands from source and publishes through
  // publisher (NewConsumer makes both on one NATS connection). Of opts, only
  // commandTimeout and publishReserve are read here.
  Consumer(std::shared_ptr<CommandSource> source, std::shared_ptr<ResponsePublisher> publisher,
           std::string subject, std::string queueGroup, std::shared_ptr<CommandHandler> handler,
           Logger logger, ConsumerOptions opts = {});
  ~Consumer() override;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Subscribes, completes the readiness signal, logs "Subscribed to NATS" and
  // holds the subscription until ctx ends (then unsubscribes) or Close is
  // called. A failed subscription (no stream yet, a conflicting consumer, no
  // answer in time) is logged and tried again with back-off; a deaf or
  // deleted consumer is re-attached (SubscriptionKeeper). "failed to
  // subscribe <subject>: <cause>" when the subject or queue group can never
  // be subscribed, or the configured attempts ran out.
  Error Start(const Context& ctx) override;
  // Whether the subscription is in place at this moment; any thread.
  bool IsSubscribed() const { return !closed_.load() && keeper_->Subscribed(); }
  // Deliberately not taking deliveries (busy, or handing work back): the
  // watch leaves the subscription alone meanwhile.
  void SetInterestPaused(bool paused) { keeper_->SetPaused(paused); }
  const ReadySignal& Ready() const override { return ready_; }
  // Whether the connection is established right now; false once closed.
  bool IsConnected() const override;
  // How many times the connection has been re-established.
  uint64_t Reconnects() const { return source_->Reconnects(); }
  // Closes the connection without waiting for a command being handled: that
  // command's context is cancelled (its kubectl killed), its response and
  // acknowledgement are not sent, and the server delivers it again later.
  // Always returns no error.
  Error Close() override;

  // Publishes resp on "wf.resp.<InstanceID>" through JetStream, bound to ctx.
  Error SendResponse(const Context& ctx, const ServiceResponse& resp);

  // The subscription callback: handles one delivered message and
  // acknowledges it exactly once, whatever happens, with two exceptions that
  // leave it for the server to deliver again: once Close was called it
  // finishes nothing and acknowledges nothing, and a response that could not
  // be published because the connection was down is not acknowledged either
  // (the acknowledgement would reach the server and the answer never would).
  void handleMessage(CommandMessage& msg);

  const std::string& Subject() const { return subject_; }
  const std::string& QueueGroup() const { return queueGroup_; }

 private:
  // SendResponse with a "Nats-Msg-Id" header when msgID is not empty: the
  // stream then stores a repeated answer to the same command only once.
  Error PublishResponse(const Context& ctx, const ServiceResponse& resp, const std::string& msgID);

  std::shared_ptr<CommandSource> source_;
  std::shared_ptr<ResponsePublisher> publisher_;
  std::string subject_;
  std::string queueGroup_;
  std::shared_ptr<CommandHandler> handler_;
  ReadySignal ready_;
  Logger logger_;
  ConsumerOptions opts_;

  ContextWithCancel closing_;  // ends when Close is called
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::unique_ptr<SubscriptionKeeper> keeper_;  // holds the subscription until destruction
  std::thread closer_;                          // runs the connection's Close
};

// Connects to NATS at url (default client settings) and makes the JetStream
// context, the consumer's command source and response publisher.
// "failed to connect to NATS: <cause>" or "failed to create JetStream
// context: <cause>" on failure.
Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts = {});

}  // namespace brannow::service
