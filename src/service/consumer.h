// The command consumer: receives workflow commands from a JetStream queue
// subscription, hands each to a CommandHandler under a deadline, publishes
// the response on "wf.resp.<instance_id>" and acknowledges the message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "ops/handler.h"
#include "service/command_source.h"
#include "service/consumer_pull.h"
#include "service/consumer_watch.h"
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
  explicit DispatcherHandler(ops::Handler handler) : handler_(std::move(handler)) {}
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    return {handler_.HandleCommand(ctx, cmd), {}};
  }

 private:
  ops::Handler handler_;
};

struct ConsumerOptions {
  // Limit of one command, from receipt to the end of its publication.
  Duration command_timeout = std::chrono::seconds(30);
  // The handler's own deadline comes this much earlier (but never more than
  // a tenth of commandTimeout), so that an answer made when its time is up
  // can still be published within the command's limit.
  Duration publish_reserve = std::chrono::seconds(1);
  // Close gives the command in handling this long to finish, be published
  // and acknowledged; past it the command is cancelled and handed back.
  Duration shutdown_grace = std::chrono::seconds(2);
  // Limit of the flush (PING/PONG) after the last acknowledgement at Close.
  Duration flush_timeout = std::chrono::seconds(2);
  // How often "+WPI" goes out for the command in handling, and how long a
  // command may run before the messages waiting behind it are handed to
  // other members. 0: a third of the ack wait learnt at subscription (the
  // hand-back at most 5 s).
  Duration progress_interval{0};
  Duration hand_back_after{0};
  // The redelivery delay of a message handed back while this member is busy,
  // so that a group whose members are all busy does not pass messages round.
  Duration hand_back_delay = std::chrono::seconds(1);
  // A message that waited this close to its ack wait before its turn is
  // dropped: the server delivers it again elsewhere. 0: a tenth of the ack
  // wait, at least 1 s.
  Duration stale_margin{0};
  // An unconfirmed response is handed back only while the command's age plus
  // its next delay and command_timeout stays this far inside the response
  // stream's duplicate window (clocks of server and service differ).
  Duration clock_margin = std::chrono::seconds(5);
  // Each publication attempt's wait for the stream's acknowledgement, and
  // the pauses between attempts.
  nats::PublishAttempts publish;
  // A span for each command, its kubectl runs and its response publication
  // (tracing.command_spans); without, no span is started.
  bool command_spans = false;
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
  // Push (a durable consumer with a delivery group) or pull (one durable
  // pull consumer the members ask for work, up to pull.slots each). The
  // acknowledgement wait of the consumers made is jetstream.consumer_ack_wait.
  ConsumerMode consumer_mode = ConsumerMode::kPush;
  nats::PullOptions pull;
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
  // Hands the work back and closes: stops this member's interest at the
  // protocol level (the durable consumer stays), answers every waiting and
  // still arriving message with "-NAK" so the server redelivers it at once,
  // gives the command in handling shutdown_grace to finish as usual, then
  // cancels it (its kubectl killed) and NAKs it; a message at its last
  // allowed delivery is finished here instead. Flushes, then closes the
  // connection. Always returns no error.
  Error Close() override;

  // Publishes resp on "wf.resp.<InstanceID>" through JetStream, bound to ctx.
  Error SendResponse(const Context& ctx, const ServiceResponse& resp);

  // Handles one message and answers it once: acknowledged after its response
  // was stored (or refused by the stream); handed back with a NAK when Close
  // cancelled it, or when no publication was confirmed while the response
  // stream would still drop a repeat (past that: acknowledged, logged and
  // counted as abandoned); left unanswered when the connection is down.
  void handleMessage(CommandMessage& msg);

  // What the subscription told of the durable consumer (tests set it).
  void SetDeliveryFacts(const DeliveryFacts& facts);

  const std::string& Subject() const { return subject_; }
  const std::string& QueueGroup() const { return queueGroup_; }

 private:
  // SendResponse with a "Nats-Msg-Id" header when msgID is not empty: the
  // stream then stores a repeated answer to the same command only once.
  PublishResult PublishResponse(const Context& ctx, const ServiceResponse& resp,
                                const std::string& msgID);
  // The subscription's callback: queues msg for the worker, or hands it
  // back when shutting down or busy.
  void Enqueue(std::unique_ptr<CommandMessage> msg);
  void WorkerLoop();
  void MonitorLoop();
  // NAKs what waits in the queue, but keeps messages at their last delivery
  // when keepLast. Under qmu_.
  void HandBackQueuedLocked(Duration delay, const char* reason, bool keepLast);
  static bool LastDelivery(const CommandMessage& msg, int64_t maxDeliver);
  Duration AckWait() const;
  Duration ProgressInterval() const;
  Duration HandBackAfter() const;
  Duration StaleMargin() const;
  // Tells the server of this member's interest as paused_ and closed_ want.
  void ApplyInterest();
  void StopThreads();

  std::shared_ptr<CommandSource> source_;
  std::shared_ptr<ResponsePublisher> publisher_;
  std::string subject_;
  std::string queueGroup_;
  std::shared_ptr<CommandHandler> handler_;
  ReadySignal ready_;
  Logger logger_;
  ConsumerOptions opts_;

  ContextWithCancel closing_;  // ends when Close is done handing back: Start returns
  ContextWithCancel abort_;    // ends when the shutdown grace is over: handling stops
  std::atomic<bool> closed_{false};
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::unique_ptr<SubscriptionKeeper> keeper_;  // holds the subscription until destruction

  struct Waiting {
    std::unique_ptr<CommandMessage> msg;
    SteadyClock::time_point received;
  };
  // The queue between the subscription's delivery thread and the worker,
  // and the command in handling; under qmu_.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Waiting> queue_;
  CommandMessage* current_ = nullptr;
  SteadyClock::time_point current_since_{};
  SteadyClock::time_point last_progress_{};
  bool paused_ = false;  // interest stopped while busy
  bool stop_threads_ = false;
  DeliveryFacts facts_;  // under qmu_
  std::mutex interest_mu_;
  bool interest_ = true;  // what the server was last told; under interest_mu_
  std::thread worker_, monitor_;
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
