#include "service/consumer.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <tuple>

#include "service/command_trace.h"
#include "service/metrics.h"
#include "service/response_size.h"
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
      abort_(WithCancel(Context::Background())),
      keeper_(std::make_unique<SubscriptionKeeper>(
          source_, subject_, queueGroup_,
          [this](std::unique_ptr<CommandMessage> msg) { Enqueue(std::move(msg)); }, logger_,
          opts_.watch)),
      pool_(WorkerPool::Options{static_cast<size_t>(std::max(opts_.max_in_flight, 1)),
                                opts_.worker_idle}) {}

Consumer::~Consumer() {
  std::ignore = Close();  // succeeds on every path; a destructor cannot report
  StopThreads();
  JoinHousekeeper();
  std::shared_ptr<CommandSubscription> sub = keeper_->Take();
  // The connection is closed by now, so ending the subscription leaves a
  // durable consumer it made on the server.
  sub.reset();
  publisher_.reset();
  source_.reset();
}

void Consumer::SetDeliveryFacts(const DeliveryFacts& facts) {
  std::lock_guard lk(qmu_);
  facts_ = facts;
}

Duration Consumer::AckWait() const {
  return facts_.ack_wait.count() > 0 ? facts_.ack_wait : Duration(std::chrono::seconds(30));
}
Duration Consumer::ProgressInterval() const {
  return opts_.progress_interval.count() > 0 ? opts_.progress_interval : AckWait() / 3;
}
Duration Consumer::HandBackAfter() const {
  if (opts_.hand_back_after.count() > 0) return opts_.hand_back_after;
  // A third of the ack wait, but no more than 5 s: this service's commands
  // take well under a second unless kubectl hangs, and at a third of the
  // default 30 s, quick commands pushed behind a hung one were answered only
  // after 11 s.
  return std::min<Duration>(AckWait() / 3, std::chrono::seconds(5));
}
Duration Consumer::StaleMargin() const {
  if (opts_.stale_margin.count() > 0) return opts_.stale_margin;
  return std::min<Duration>(std::max<Duration>(AckWait() / 10, std::chrono::seconds(1)),
                            AckWait() / 2);
}

bool Consumer::LastDelivery(const CommandMessage& msg, int64_t maxDeliver) {
  if (maxDeliver <= 0) return false;
  auto md = msg.Metadata();
  return md.ok() && static_cast<int64_t>(md->num_delivered) >= maxDeliver;
}

void Consumer::ApplyInterest() {
  // One change at a time, always towards the state wanted now: a pause and
  // a resume that cross each other end where the last decision says.
  std::lock_guard il(interest_mu_);
  bool want;
  {
    std::lock_guard lk(qmu_);
    want = !paused_ && !closed_.load();
  }
  // The watch leaves a paused subscription alone: it must not re-attach, and
  // so renew the interest, while this member holds it back on purpose.
  if (!want) keeper_->SetPaused(true);
  if (want != interest_) {
    auto sub = keeper_->Current();
    if (!sub) return;
    if (Error err = sub->SetInterest(want)) {
      logger_.Warn("Could not change the subscription's interest", {{"error", err}});
      return;
    }
    interest_ = want;
  }
  if (want) keeper_->SetPaused(false);
}

size_t Consumer::MaxSlots() const { return static_cast<size_t>(std::max(opts_.max_in_flight, 1)); }

Error Consumer::Start(const Context& ctx) {
  {
    std::lock_guard lk(qmu_);
    if (started_) return MakeError("the consumer was started already");
    if (closed_.load()) return {};
    started_ = true;
  }
  SetMaxInFlight(static_cast<int64_t>(MaxSlots()));
  SubscriptionKeeper::Attempt first = keeper_->TryOnce();
  if (first.final) return first.err;
  if (first.subscribed) {
    SetDeliveryFacts(first.facts);
    ready_.Complete();
    logger_.Info("Subscribed to NATS", {{"subject", subject_}, {"queue", queueGroup_}});
  }
  run_ = WithCancel(ctx);
  try {
    std::lock_guard lk(thread_mu_);
    housekeeper_ = std::thread([this, runCtx = run_.ctx, ctx, first] {
      ::pthread_setname_np(::pthread_self(), "consumer");
      Housekeep(runCtx, ctx, first);
    });
  } catch (const std::system_error& e) {
    std::shared_ptr<CommandSubscription> mine = keeper_->Take();
    if (mine) std::ignore = mine->Unsubscribe();  // the start fails either way
    return Wrap("failed to subscribe " + subject_, MakeError(e.what()));
  }
  return {};
}

void Consumer::JoinHousekeeper() {
  std::thread t;
  {
    std::lock_guard lk(thread_mu_);
    if (housekeeper_.joinable() && housekeeper_.get_id() == std::this_thread::get_id()) return;
    t = std::move(housekeeper_);
  }
  if (t.joinable()) t.join();
}

void Consumer::Housekeep(Context ctx, Context startCtx, SubscriptionKeeper::Attempt first) {
  // Runs until Start's context ends or Close is called, whichever comes first.
  OnDoneHandle onClose = closing_.ctx.OnDone([this] { run_.cancel(); });
  Error err = keeper_->Run(
      ctx,
      [this](const DeliveryFacts& facts) {
        SetDeliveryFacts(facts);
        ready_.Complete();
        logger_.Info("Subscribed to NATS", {{"subject", subject_}, {"queue", queueGroup_}});
      },
      [this] { return MonitorTick(); }, &first);
  onClose.Reset();
  if (err) {
    logger_.Error("NATS subscription failed", {{"error", err}});
    return;
  }
  if (closed_.load() || !startCtx.Done()) return;
  // Start's own context ended: the consumer stops taking work, finishes what
  // it runs and leaves the subscription.
  StopThreads();
  std::shared_ptr<CommandSubscription> mine = keeper_->Take();
  if (mine) {
    if (Error uerr = mine->Unsubscribe()) {
      logger_.Warn("Could not remove the subscription", {{"error", uerr}});
    }
  }
}

void Consumer::StopThreads(bool wait) {
  {
    std::lock_guard lk(qmu_);
    stop_threads_ = true;
    qcv_.notify_all();
  }
  pool_.Stop(wait);
  // Whatever still waits goes back to the server (nothing when it is gone).
  std::lock_guard lk(qmu_);
  HandBackQueuedLocked(Duration::zero(), "shutdown", false);
}

bool Consumer::IsConnected() const { return !closed_.load() && source_->IsConnected(); }

void Consumer::Enqueue(std::unique_ptr<CommandMessage> msg) {
  std::unique_lock lk(qmu_);
  const bool last = LastDelivery(*msg, facts_.max_deliver);
  // Shutting down or stopped: straight back to the server, so another member
  // takes it at once; one at its last delivery would not come back, so it is
  // finished here while the grace lasts.
  if ((closed_.load() || stop_threads_) && !(last && !stop_threads_ && !aborted_.load())) {
    std::ignore =
        msg->Nak(Duration::zero());  // lost with the connection: redelivered after the ack wait
    RecordHandedBack("shutdown");
    return;
  }
  if (paused_ && !last) {
    // Sent before the server read our UNSUB: handed on after a pause.
    std::ignore = msg->Nak(opts_.hand_back_delay);  // same as above
    RecordHandedBack("busy");
    return;
  }
  queue_.push_back({std::move(msg), SteadyClock::now()});
  std::vector<Dropped> dropped;
  PumpLocked(dropped);
  qcv_.notify_all();
  lk.unlock();
  LogDropped(dropped);
}

void Consumer::LogDropped(const std::vector<Dropped>& dropped) {
  for (const auto& d : dropped) {
    logger_.Warn("Dropped a command that waited past its ack wait",
                 {{"command_id", d.command_id}, {"waited", FormatDuration(d.waited)}});
  }
}

void Consumer::HandBackQueuedLocked(Duration delay, const char* reason, bool keepLast) {
  std::deque<Waiting> keep;
  for (auto& w : queue_) {
    if (keepLast && LastDelivery(*w.msg, facts_.max_deliver)) {
      keep.push_back(std::move(w));
      continue;
    }
    std::ignore = w.msg->Nak(delay);  // a lost NAK is made up for by the ack wait
    RecordHandedBack(reason);
  }
  queue_ = std::move(keep);
}

void Consumer::PumpLocked(std::vector<Dropped>& dropped) {
  while (!stop_threads_ && !queue_.empty() && slots_.size() < MaxSlots()) {
    Waiting w = std::move(queue_.front());
    queue_.pop_front();
    const auto now = SteadyClock::now();
    const auto waited = now - w.received;
    if (waited >= AckWait() - StaleMargin()) {
      // Its ack wait is (nearly) over: the server has given it, or is
      // about to give it, to another member. Running it here too would run
      // it twice.
      std::string id;
      if (auto cmd = DecodeWorkflowCommand(w.msg->Data()); cmd.ok()) id = cmd->CommandID;
      dropped.push_back({std::move(id), waited});  // logged outside the lock
      RecordDroppedStale();
      continue;
    }
    // With one slot there is nothing to order; above, commands of one
    // instance run one after another. A payload that does not decode has no
    // instance and waits for nothing.
    std::string key;
    if (MaxSlots() > 1) {
      if (auto cmd = DecodeWorkflowCommand(w.msg->Data()); cmd.ok()) {
        key = "i:" + cmd->InstanceID;
      } else {
        key = "u:" + std::to_string(unkeyed_++);
      }
    }
    slots_.push_back(Slot{std::move(w.msg), w.received, now, key});
    const SlotRef slot = std::prev(slots_.end());
    newest_slot_ = now;
    AddCommandsInFlight(1);
    if (MaxSlots() == 1) {
      StartLocked(slot);  // the only slot: nothing runs beside it
      continue;
    }
    auto& line = by_key_[key];
    line.push_back(slot);
    if (line.size() == 1) StartLocked(slot);
  }
}

void Consumer::StartLocked(SlotRef slot) {
  const auto now = SteadyClock::now();
  slot->last_progress = now;
  RecordSlotWait(now - slot->received);
  if (pool_.Submit([this, slot] { RunSlot(slot); })) return;
  // No worker can take it (stopping, or no thread could be made): back to
  // the server, which delivers it again.
  std::ignore = slot->msg->Nak(Duration::zero());  // a lost NAK is made up for by the ack wait
  RecordHandedBack("shutdown");
  std::unique_ptr<CommandMessage> gone = FreeLocked(slot);
}

std::unique_ptr<CommandMessage> Consumer::FreeLocked(SlotRef slot) {
  std::unique_ptr<CommandMessage> msg = std::move(slot->msg);
  auto line = by_key_.find(slot->key);
  if (line != by_key_.end()) {
    auto& q = line->second;
    const bool wasRunning = !q.empty() && q.front() == slot;
    q.erase(std::remove(q.begin(), q.end(), slot), q.end());
    if (q.empty()) {
      by_key_.erase(line);
    } else if (wasRunning) {
      StartLocked(q.front());  // may free that one too when it cannot start
    }
  }
  slots_.erase(slot);
  AddCommandsInFlight(-1);
  qcv_.notify_all();
  return msg;
}

void Consumer::RunSlot(SlotRef slot) {
  CommandMessage* msg;
  {
    std::lock_guard lk(qmu_);
    msg = slot->msg.get();
  }
  handleMessage(*msg);
  bool resume = false;
  std::unique_ptr<CommandMessage> done;
  std::vector<Dropped> dropped;
  {
    std::lock_guard lk(qmu_);
    done = FreeLocked(slot);
    if (paused_ && !closed_.load()) {
      paused_ = false;
      resume = true;
    }
    PumpLocked(dropped);
  }
  LogDropped(dropped);
  // Free again: the server may send this member work once more.
  if (resume) ApplyInterest();
}

Duration Consumer::MonitorTick() {
  std::unique_lock lk(qmu_);
  const Duration tick =
      std::max<Duration>(std::min<Duration>(ProgressInterval() / 4, std::chrono::milliseconds(200)),
                         std::chrono::milliseconds(5));
  if (stop_threads_ || slots_.empty()) return tick;
  const auto now = SteadyClock::now();
  for (auto& slot : slots_) {
    if (now - slot.last_progress >= ProgressInterval()) {
      // A command in its slot must not reach its ack wait, however long it
      // runs or waits for its instance: the server would deliver it again.
      std::ignore = slot.msg->InProgress();  // a lost one is followed by the next
      slot.last_progress = now;
    }
  }
  if (!paused_ && !closed_.load() && slots_.size() >= MaxSlots() &&
      now - newest_slot_ >= HandBackAfter()) {
    // Every slot stuck on long commands: what waits behind them is better
    // served by another member. Stop the server sending more, and give the
    // waiting ones back with a pause, so that when every member is busy they
    // wait at the server instead of going round.
    paused_ = true;
    HandBackQueuedLocked(opts_.hand_back_delay, "busy", true);
    lk.unlock();
    ApplyInterest();
  }
  return tick;
}

Error Consumer::Close() {
  if (closed_.exchange(true)) return {};
  bool running;
  {
    std::lock_guard lk(qmu_);
    running = started_;
  }
  bool stuck = false;
  if (running) {
    // This member takes nothing more; what is sent until the server reads the
    // UNSUB, and what waits, goes back at once.
    ApplyInterest();
    {
      std::unique_lock lk(qmu_);
      HandBackQueuedLocked(Duration::zero(), "shutdown", true);
      const bool idle =
          qcv_.wait_for(lk, opts_.shutdown_grace, [&] { return slots_.empty() && queue_.empty(); });
      if (!idle) {
        // Out of time: the commands are cancelled (their kubectl killed) and
        // handed back, unless at their last delivery.
        aborted_ = true;
        lk.unlock();
        abort_.cancel();
        lk.lock();
        if (!qcv_.wait_for(lk, opts_.shutdown_grace,
                           [&] { return slots_.empty() && queue_.empty(); })) {
          // A handler that ignores its context: its worker is joined by the
          // destructor; the close goes on without it.
          stuck = true;
        }
      }
    }
    StopThreads(!stuck);
    // The acknowledgements must reach the server before the socket goes.
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.flush_timeout);
    if (Error err = source_->Flush(ctx)) {
      logger_.Warn("Could not flush the last acknowledgements", {{"error", err}});
    }
  }
  aborted_ = true;
  abort_.cancel();
  closing_.cancel();
  source_->Close();
  JoinHousekeeper();
  return {};
}

Error Consumer::SendResponse(const Context& ctx, const ServiceResponse& resp) {
  PublishResult r = PublishResponse(ctx, resp, "");
  return r.outcome == PublishOutcome::kPublished ? Error() : r.err;
}

namespace {

ServiceResponse ErrorFor(const ServiceResponse& like, const char* code, std::string message) {
  ServiceResponse resp;
  resp.CommandID = like.CommandID;
  resp.InstanceID = like.InstanceID;
  resp.TokenID = like.TokenID;
  resp.NodeID = like.NodeID;
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = code;
  resp.ErrorMessage = std::move(message);
  resp.ProcessedAt = Timestamp::Now();
  return resp;
}

}  // namespace

PublishResult Consumer::PublishResponse(const Context& ctx, const ServiceResponse& resp,
                                        const std::string& msgID) {
  const std::string subject = ResponseSubject(resp.InstanceID);
  const ResponseLimits limits = publisher_->Limits();
  const MessageLimits fit{limits.max_payload, limits.max_msg_size};
  std::string payload = EncodeServiceResponse(resp);
  Headers headers;
  if (!msgID.empty()) headers.Add("Nats-Msg-Id", msgID);
  // With a command span, the publication's span and its "traceparent" header.
  ResponseSpan span(ctx, subject, payload, headers);
  const Headers* h = headers.empty() ? nullptr : &headers;

  PublishResult r;
  if (Error big = CheckMessageSize(MessageSize(payload, h), fit)) {
    r = {PublishOutcome::kTooLarge, big};
  } else {
    r = publisher_->Publish(ctx, subject, payload, h);
  }
  if (r.outcome == PublishOutcome::kTooLarge && resp.ErrorCode != ops::codes::kResponseTooLarge) {
    // The engine still gets an answer: why the real one could not come.
    logger_.Error("Response too large", {{"command_id", resp.CommandID}, {"error", r.err}});
    const ServiceResponse small = ErrorFor(resp, ops::codes::kResponseTooLarge, r.err.Message());
    payload = EncodeServiceResponse(small);
    if (Error still = CheckMessageSize(MessageSize(payload, h), fit))
      return {PublishOutcome::kTooLarge, still};
    r = publisher_->Publish(ctx, subject, payload, h);
  }
  if (r.outcome != PublishOutcome::kPublished) r.err = Wrap("failed to publish response", r.err);
  span.End(r.outcome == PublishOutcome::kPublished ? Error() : r.err);
  return r;
}

namespace {

ServiceResponse HandlerFailure(const WorkflowCommand& cmd, const Error& err) {
  ServiceResponse like;
  like.CommandID = cmd.CommandID;
  like.InstanceID = cmd.InstanceID;
  like.TokenID = cmd.TokenID;
  like.NodeID = cmd.NodeID;
  return ErrorFor(like, ops::codes::kHandlerError, err.Message());
}

// The digits of the stream's creation time: a re-created stream, whose
// sequences start again, gives its messages other IDs.
std::string CreatedDigits(const std::string& created) {
  std::string out;
  for (char c : created) {
    if (std::isdigit(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

}  // namespace

void Consumer::handleMessage(CommandMessage& msg) {
  const auto received = SteadyClock::now();
  DeliveryFacts facts;
  {
    std::lock_guard lk(qmu_);
    facts = facts_;
  }
  const bool last = LastDelivery(msg, facts.max_deliver);
  // Cancelled by Close before it started: straight back, unless this was
  // its last chance.
  if (aborted_.load() && !last) {
    std::ignore = msg.Nak(Duration::zero());  // a lost NAK is made up for by the ack wait
    RecordHandedBack("shutdown");
    return;
  }

  CommandTrace trace(opts_.command_spans,
                     ExtractTraceContext(Context::Background(), msg.HeaderFields()), msg, subject_,
                     queueGroup_);
  trace.LogWhenDone(logger_);
  // Released when this function returns, on every path.
  const ContextWithCancel command = WithTimeout(trace.Ctx(), opts_.command_timeout);
  // The handler ends its work a reserve before the command's deadline, so
  // that even an answer made when its time ran out ("timeout", "cancelled",
  // a killed kubectl) is still published in time; and at once when Close
  // runs out of grace.
  const Duration reserve = std::min(opts_.publish_reserve, opts_.command_timeout / 10);
  ContextWithCancel handling =
      WithDeadline(command.ctx, *command.ctx.Deadline() - std::max(reserve, Duration::zero()));
  OnDoneHandle onAbort = abort_.ctx.OnDone([&handling] { handling.cancel(); });

  auto cmd = DecodeWorkflowCommand(msg.Data());
  if (!cmd.ok()) {
    logger_.Error("Bad command payload", trace.BadPayload(cmd.error()));
    std::ignore = msg.Ack();  // outcome not looked at: an unacknowledged message is redelivered
    return;
  }

  trace.SetCommand(*cmd);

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
  onAbort.Reset();
  // Cancelled by the shutdown: handed back so that another member runs it
  // at once, unless this was its last delivery, which is answered here.
  if (aborted_.load() && !last) {
    std::ignore = msg.Nak(Duration::zero());  // see above
    RecordHandedBack("shutdown");
    return;
  }
  if (result.err) result.response = HandlerFailure(*cmd, result.err);
  if (result.response) trace.SetResponse(*result.response);

  if (result.response) {
    // The same stored command answered again (redelivered, handed back, or
    // published again after a reconnect) carries the same message ID, so the
    // response stream keeps one answer for it.
    std::string msgID;
    auto md = msg.Metadata();
    if (md.ok()) {
      const std::string created = CreatedDigits(facts.stream_created);
      msgID = md->stream + "." + (created.empty() ? "" : created + ".") +
              std::to_string(md->stream_seq);
    }
    PublishResult pub = PublishResponse(command.ctx, *result.response, msgID);
    switch (pub.outcome) {
      case PublishOutcome::kPublished:
        break;
      case PublishOutcome::kConnectionLost:
        logger_.Error("Failed to send response", trace.Fields({{"error", pub.err}}));
        RecordPublishFailure();
        // Without a connection the answer is lost but an acknowledgement
        // would still go out after the reconnect; left unacknowledged, the
        // command is delivered again and answered then.
        return;
      case PublishOutcome::kRefused:
      case PublishOutcome::kTooLarge:
        // The stream will not take it: another try would meet the same.
        logger_.Error("Failed to send response", trace.Fields({{"error", pub.err}}));
        RecordPublishFailure();
        break;
      case PublishOutcome::kUnknown: {
        logger_.Error("Failed to send response", trace.Fields({{"error", pub.err}}));
        RecordPublishFailure();
        // Perhaps stored, perhaps not. While the response stream would still
        // drop a repeat of this message ID, the command goes back and its
        // answer is published again; later a repeat could be stored twice,
        // so it is given up. The command's age counts from when the stream
        // stored it, earlier than any publication of its answer.
        const uint64_t n = md.ok() ? std::max<uint64_t>(md->num_delivered, 1) : 1;
        const Duration delay = std::min<Duration>(
            std::chrono::seconds(1) * (int64_t{1} << std::min<uint64_t>(n - 1, 5)),
            std::chrono::seconds(30));
        Duration age = Duration::max();
        if (md.ok() && md->timestamp_ns > 0) {
          const auto stored = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::nanoseconds(md->timestamp_ns)));
          age = std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - stored);
        }
        const Duration window = publisher_->Limits().duplicate_window;
        const bool inWindow = age != Duration::max() &&
                              age + delay + opts_.command_timeout + opts_.clock_margin < window;
        if (inWindow && !last && !closed_.load()) {
          std::ignore = msg.Nak(delay);  // a lost NAK is made up for by the ack wait
          RecordHandedBack("unconfirmed");
          return;
        }
        logger_.Error("Response abandoned: no publication was acknowledged",
                      trace.Fields({{"error", pub.err}}));
        RecordResponseAbandoned();
        break;
      }
    }
  }
  RecordCommand(cmd->Operation, result.response ? result.response->Status : "",
                result.response ? result.response->ErrorCode : "", SteadyClock::now() - received);
  std::ignore = msg.Ack();  // outcome not looked at: an unacknowledged message is redelivered
}

}  // namespace brannow::service
