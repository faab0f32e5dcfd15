#include "service/consumer.h"

#include <exception>
#include <system_error>

#include "service/metrics.h"
#include "servicekit/otel.h"

namespace brannow::service {

Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts) {
  auto conn = nats::Connection::Connect(url, opts.connect);
  if (!conn.ok()) return Wrap("failed to connect to NATS", conn.error());
  auto js = nats::JetStream::New(*conn, opts.jetstream);
  if (!js.ok()) {
    (*conn)->Close();
    return Wrap("failed to create JetStream context", js.error());
  }
  return std::unique_ptr<Consumer>(
      new Consumer(std::move(*conn), std::move(*js), std::move(subject), std::move(queueGroup),
                   std::move(handler), std::move(logger), std::move(opts)));
}

Consumer::Consumer(std::shared_ptr<nats::Connection> conn, std::shared_ptr<nats::JetStream> js,
                   std::string subject, std::string queueGroup,
                   std::shared_ptr<CommandHandler> handler, Logger logger, ConsumerOptions opts)
    : conn_(std::move(conn)),
      js_(std::move(js)),
      subject_(std::move(subject)),
      queueGroup_(std::move(queueGroup)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      closing_(WithCancel(Context::Background())) {}

Consumer::~Consumer() {
  Close();
  if (closer_.joinable()) closer_.join();
  std::unique_ptr<nats::JsSubscription> sub;
  {
    std::lock_guard lk(mu_);
    sub = std::move(sub_);
  }
  sub.reset();
  js_.reset();
  conn_.reset();
}

Error Consumer::Start(const Context& ctx) {
  auto sub = js_->QueueSubscribe(subject_, queueGroup_,
                                 [this](nats::JsMessage& msg) { handleMessage(msg); });
  if (!sub.ok()) return Wrap("failed to subscribe " + subject_, sub.error());
  {
    std::lock_guard lk(mu_);
    sub_ = std::move(*sub);
  }
  ready_.Complete();
  logger_.Info("Subscribed to NATS", {{"subject", subject_}, {"queue", queueGroup_}});

  // Runs until ctx ends or Close is called, whichever comes first.
  auto run = WithCancel(ctx);
  OnDoneHandle onClose = closing_.ctx.OnDone([&run] { run.cancel(); });
  run.ctx.Wait();
  onClose.Reset();

  if (closed_.load()) {
    // The connection is going away with everything on it; the subscription
    // object stays until destruction so that this call does not wait for a
    // command in progress.
    return {};
  }
  std::unique_ptr<nats::JsSubscription> mine;
  {
    std::lock_guard lk(mu_);
    mine = std::move(sub_);
  }
  return mine ? mine->Unsubscribe() : Error();
}

bool Consumer::IsConnected() const {
  return !closed_.load() && conn_ != nullptr && conn_->IsConnected();
}

Error Consumer::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return {};
  closing_.cancel();
  // The client's Close waits for a callback that is running; the consumer's
  // Close must not, so it runs on a thread of its own, joined on destruction.
  if (conn_) {
    try {
      closer_ = std::thread([conn = conn_] { conn->Close(); });
    } catch (const std::system_error&) {
      conn_->Close();  // no thread to spare: close here, waiting after all
    }
  }
  return {};
}

Error Consumer::SendResponse(const Context& ctx, const ServiceResponse& resp) {
  const std::string subject = ResponseSubject(resp.InstanceID);
  const std::string payload = EncodeServiceResponse(resp);
  auto ack = js_->Publish(ctx, subject, payload);
  if (!ack.ok()) return Wrap("failed to publish response", ack.error());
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

void Consumer::handleMessage(nats::JsMessage& msg) {
  // After Close the client may still hand over messages that were already
  // queued while it winds the connection down. They are not started: their
  // answers and acknowledgements could not be sent, so the server delivers
  // them again later to a member of the queue group that is running.
  if (closed_.load()) return;
  const auto received = SteadyClock::now();

  const Context traced = otel::ExtractNatsTraceContext(Context::Background(), msg.msg());
  // Released when this function returns, on every path.
  const ContextWithCancel command = WithTimeout(traced, opts_.commandTimeout);

  auto cmd = DecodeWorkflowCommand(msg.data());
  if (!cmd.ok()) {
    logger_.Error("Bad command payload", {{"error", cmd.error()}});
    msg.Ack();
    return;
  }

  HandlerResult result;
  try {
    result = handler_->HandleCommand(command.ctx, *cmd);
  } catch (const std::exception& e) {
    // A throwing handler must not take the delivery thread down or leave
    // the message unacknowledged.
    result = {std::nullopt, MakeError(std::string("handler failed: ") + e.what())};
  } catch (...) {
    result = {std::nullopt, MakeError("handler failed: unknown exception")};
  }
  if (result.err) result.response = HandlerFailure(*cmd, result.err);

  if (result.response) {
    if (Error err = SendResponse(command.ctx, *result.response)) {
      logger_.Error("Failed to send response", {{"error", err}});
      RecordPublishFailure();
    }
  }
  RecordCommand(cmd->Operation, result.response ? result.response->Status : "",
                result.response ? result.response->ErrorCode : "", SteadyClock::now() - received);
  msg.Ack();
}

}  // namespace brannow::service
