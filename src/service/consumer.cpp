#include "service/consumer.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <tuple>

#include "service/metrics.h"
#include "servicekit/otel.h"

namespace brannow::service {

Consumer::Consumer(std::shared_ptr<CommandSource> source,
                   std::shared_ptr<ResponsePublisher> publisher, std::string subject,
                   std::string queueGroup, std::shared_ptr<CommandHandler> handler, Logger logger,
                   ConsumerOptions opts)
    : source_(std::move(source)),
      publisher_(std::move(publisher)),
      subject_(std::move(subject)),
      queueGroup_(std::move(queueGroup)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      closing_(WithCancel(Context::Background())),
      keeper_(std::make_unique<SubscriptionKeeper>(
          source_, subject_, queueGroup_, [this](CommandMessage& msg) { handleMessage(msg); },
          logger_, opts_.watch)) {}

Consumer::~Consumer() {
  std::ignore = Close();  // succeeds on every path; a destructor cannot report
  if (closer_.joinable()) closer_.join();
  std::shared_ptr<CommandSubscription> sub = keeper_->Take();
  // The connection is closed by now, so ending the subscription leaves a
  // durable consumer it made on the server.
  sub.reset();
  publisher_.reset();
  source_.reset();
}

Error Consumer::Start(const Context& ctx) {
  // Runs until ctx ends or Close is called, whichever comes first.
  auto run = WithCancel(ctx);
  OnDoneHandle onClose = closing_.ctx.OnDone([&run] { run.cancel(); });
  Error err = keeper_->Run(run.ctx, [this] {
    ready_.Complete();
    logger_.Info("Subscribed to NATS", {{"subject", subject_}, {"queue", queueGroup_}});
  });
  onClose.Reset();
  if (err) return err;

  if (closed_.load()) {
    // The connection is going away with everything on it; the subscription
    // object stays until destruction so that this call does not wait for a
    // command in progress.
    return {};
  }
  std::shared_ptr<CommandSubscription> mine = keeper_->Take();
  return mine ? mine->Unsubscribe() : Error();
}

bool Consumer::IsConnected() const { return !closed_.load() && source_->IsConnected(); }

Error Consumer::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return {};
  // Ends the contexts of a command in handling: its kubectl is killed.
  closing_.cancel();
  // The source's Close waits for a callback that is running; the consumer's
  // Close must not, so it runs on a thread of its own, joined on destruction.
  try {
    closer_ = std::thread([source = source_] { source->Close(); });
  } catch (const std::system_error&) {
    source_->Close();  // no thread to spare: close here, waiting after all
  }
  return {};
}

Error Consumer::SendResponse(const Context& ctx, const ServiceResponse& resp) {
  return PublishResponse(ctx, resp, "");
}

Error Consumer::PublishResponse(const Context& ctx, const ServiceResponse& resp,
                                const std::string& msgID) {
  const std::string subject = ResponseSubject(resp.InstanceID);
  const std::string payload = EncodeServiceResponse(resp);
  nats::Headers headers;
  if (!msgID.empty()) headers.Add("Nats-Msg-Id", msgID);
  if (Error err = publisher_->Publish(ctx, subject, payload, msgID.empty() ? nullptr : &headers)) {
    return Wrap("failed to publish response", err);
  }
  return {};
}

namespace {

ServiceResponse HandlerFailure(const WorkflowCommand& cmd, const Error& err) {
  ServiceResponse resp;
  resp.CommandID = cmd.CommandID;
  resp.InstanceID = cmd.InstanceID;
  resp.TokenID = cmd.TokenID;
  resp.NodeID = cmd.NodeID;
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = codes::kHandlerError;
  resp.ErrorMessage = err.Message();
  resp.ProcessedAt = Timestamp::Now();
  return resp;
}

}  // namespace

void Consumer::handleMessage(CommandMessage& msg) {
  // After Close the client may still hand over messages that were already
  // queued while it winds the connection down. They are not started: their
  // answers and acknowledgements could not be sent, so the server delivers
  // them again later to a member of the queue group that is running.
  if (closed_.load()) return;
  const auto received = SteadyClock::now();

  const Context traced = otel::ExtractNatsTraceContext(Context::Background(), msg.Msg());
  // Released when this function returns, on every path.
  const ContextWithCancel command = WithTimeout(traced, opts_.command_timeout);
  // The handler ends its work a reserve before the command's deadline, so
  // that even an answer made when its time ran out ("timeout", "cancelled",
  // a killed kubectl) is still published in time; and at once at Close.
  const Duration reserve = std::min(opts_.publish_reserve, opts_.command_timeout / 10);
  ContextWithCancel handling =
      WithDeadline(command.ctx, *command.ctx.Deadline() - std::max(reserve, Duration::zero()));
  OnDoneHandle onClose = closing_.ctx.OnDone([&handling] { handling.cancel(); });

  auto cmd = DecodeWorkflowCommand(msg.Data());
  if (!cmd.ok()) {
    logger_.Error("Bad command payload", {{"error", cmd.error()}});
    std::ignore = msg.Ack();  // outcome not looked at: an unacknowledged message is redelivered
    return;
  }

  HandlerResult result;
  try {
    result = handler_->HandleCommand(handling.ctx, *cmd);
  } catch (const std::exception& e) {
    // A throwing handler must not take the delivery thread down or leave
    // the message unacknowledged.
    result = {std::nullopt, MakeError(std::string("handler failed: ") + e.what())};
  } catch (...) {
    result = {std::nullopt, MakeError("handler failed: unknown exception")};
  }
  onClose.Reset();
  // Shutting down: neither the answer nor the acknowledgement goes out, so
  // the server delivers the command again to a replica that runs.
  if (closed_.load()) return;
  if (result.err) result.response = HandlerFailure(*cmd, result.err);

  if (result.response) {
    // The same stored command answered again (redelivered after a server
    // restart lost its acknowledgement, or published again after a
    // reconnect) carries the same message ID, so the response stream keeps
    // one answer for it.
    std::string msgID;
    if (auto md = msg.Metadata(); md.ok()) {
      msgID = md->stream + "." + std::to_string(md->stream_seq);
    }
    if (Error err = PublishResponse(command.ctx, *result.response, msgID)) {
      logger_.Error("Failed to send response", {{"error", err}});
      RecordPublishFailure();
      // Without a connection the answer is lost but an acknowledgement would
      // still go out after the reconnect; left unacknowledged, the command
      // is delivered again and answered then.
      if (closed_.load() || err.Is(nats::ConnectionLost()) || err.Is(nats::ConnectionClosed()) ||
          !source_->IsConnected()) {
        return;
      }
    }
  }
  RecordCommand(cmd->Operation, result.response ? result.response->Status : "",
                result.response ? result.response->ErrorCode : "", SteadyClock::now() - received);
  std::ignore = msg.Ack();  // outcome not looked at: an unacknowledged message is redelivered
}

}  // namespace brannow::service
