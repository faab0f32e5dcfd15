#include "service/consumer.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/duration.h"
#include "service/metrics.h"
#include "servicekit/otel.h"

namespace brannow::service {

// What the connection's status callback needs; it may run after the consumer
// is gone, so it shares this instead of pointing at the consumer.
struct Consumer::Watch {
  std::atomic<bool> closing{false};  // Close was called: a Closed state is ours
  std::atomic<bool> fired{false};
  std::function<void(const Error&)> onClosed;
  std::mutex mu;
  std::weak_ptr<nats::Connection> conn;

  void OnState(nats::ConnState s) {
    if (s != nats::ConnState::Closed || closing.load() || !onClosed) return;
    if (fired.exchange(true)) return;
    std::string why;
    {
      std::lock_guard lk(mu);
      if (auto c = conn.lock()) why = c->LastError();
    }
    onClosed(why.empty() ? MakeError("NATS connection closed for good")
                         : Wrap("NATS connection closed for good", MakeError(why)));
  }
};

ConsumerOptions ConsumerOptionsFromTestEnvironment(nats::ConnectOptions connect) {
  ConsumerOptions opts;
  opts.connect = std::move(connect);
  auto duration = [](const char* name, Duration& out) {
    const char* v = std::getenv(name);
    if (v == nullptr) return;
    if (auto d = ParseDuration(v); d.ok() && d->count() > 0) out = *d;
  };
  duration("BRANNOW_TEST_NATS_RECONNECT_WAIT", opts.connect.reconnect_wait);
  if (const char* v = std::getenv("BRANNOW_TEST_NATS_MAX_RECONNECTS")) {
    int n = 0;
    std::string_view sv(v);
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
    if (ec == std::errc() && p == sv.data() + sv.size() && n >= 0) {
      opts.connect.max_reconnect_attempts = n;
    }
  }
  return opts;
}

Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts) {
  auto watch = std::make_shared<Consumer::Watch>();
  watch->onClosed = opts.onConnectionClosed;
  nats::ConnectOptions connect = opts.connect;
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
  auto js = nats::JetStream::New(*conn, opts.jetstream);
  if (!js.ok()) {
    watch->closing = true;
    (*conn)->Close();
    return Wrap("failed to create JetStream context", js.error());
  }
  return std::unique_ptr<Consumer>(
      new Consumer(std::move(*conn), std::move(*js), std::move(subject), std::move(queueGroup),
                   std::move(handler), std::move(logger), std::move(opts), std::move(watch)));
}

Consumer::Consumer(std::shared_ptr<nats::Connection> conn, std::shared_ptr<nats::JetStream> js,
                   std::string subject, std::string queueGroup,
                   std::shared_ptr<CommandHandler> handler, Logger logger, ConsumerOptions opts,
                   std::shared_ptr<Watch> watch)
    : conn_(std::move(conn)),
      js_(std::move(js)),
      subject_(std::move(subject)),
      queueGroup_(std::move(queueGroup)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      closing_(WithCancel(Context::Background())),
      watch_(std::move(watch)) {}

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
  if (watch_) watch_->closing = true;
  // Ends the contexts of a command in handling: its kubectl is killed.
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
  return publishResponse(ctx, resp, "");
}

Error Consumer::publishResponse(const Context& ctx, const ServiceResponse& resp,
                                const std::string& msgID) {
  const std::string subject = ResponseSubject(resp.InstanceID);
  const std::string payload = EncodeServiceResponse(resp);
  nats::Headers headers;
  if (!msgID.empty()) headers.Add("Nats-Msg-Id", msgID);
  auto ack = js_->Publish(ctx, subject, payload, msgID.empty() ? nullptr : &headers);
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
  // The handler ends its work a reserve before the command's deadline, so
  // that even an answer made when its time ran out ("timeout", "cancelled",
  // a killed kubectl) is still published in time; and at once at Close.
  const Duration reserve = std::min(opts_.publishReserve, opts_.commandTimeout / 10);
  ContextWithCancel handling =
      WithDeadline(command.ctx, *command.ctx.Deadline() - std::max(reserve, Duration::zero()));
  OnDoneHandle onClose = closing_.ctx.OnDone([&handling] { handling.cancel(); });

  auto cmd = DecodeWorkflowCommand(msg.data());
  if (!cmd.ok()) {
    logger_.Error("Bad command payload", {{"error", cmd.error()}});
    msg.Ack();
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
    if (Error err = publishResponse(command.ctx, *result.response, msgID)) {
      logger_.Error("Failed to send response", {{"error", err}});
      RecordPublishFailure();
      // Without a connection the answer is lost but an acknowledgement would
      // still go out after the reconnect; left unacknowledged, the command
      // is delivered again and answered then.
      if (closed_.load() || err.Is(nats::ConnectionLost()) || err.Is(nats::ConnectionClosed()) ||
          !conn_->IsConnected()) {
        return;
      }
    }
  }
  RecordCommand(cmd->Operation, result.response ? result.response->Status : "",
                result.response ? result.response->ErrorCode : "", SteadyClock::now() - received);
  msg.Ack();
}

}  // namespace brannow::service
