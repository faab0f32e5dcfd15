#include "service/command_trace.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/version.h"
#include "otel/propagation.h"
#include "service/metrics.h"

namespace brannow::service {

// What the spans, metrics and debug lines of one command share, reachable
// from its context. The span parts are empty without command spans.
struct CommandTraceState {
  std::shared_ptr<otel::Tracer> tracer;
  std::shared_ptr<otel::Span> span;  // the command's CONSUMER span
  std::string operation;
  std::string command_id;
  bool decoded = false;  // SetCommand was called
  bool failed = false;   // the command span's status is ERROR already
  // For the debug lines: where they go (none unless debug was on when the
  // command came), the answer and whether its publication failed.
  std::optional<Logger> debug;
  SteadyClock::time_point started;
  bool bad_payload = false;
  bool answered = false;
  std::string status, error_code;
  bool publish_failed = false;
};

namespace {

const char kStateKey = 'c';

constexpr const char* kMsgIDHeader = "Nats-Msg-Id";

// One tracer for every command as long as the process-wide provider stays
// the same, so that exported batches hold one instrumentation scope. Never
// destroyed: commands may still run during static destruction.
std::shared_ptr<otel::Tracer> CommandTracer() {
  struct Cache {
    std::mutex mu;
    std::weak_ptr<otel::TracerProvider> provider;
    std::shared_ptr<otel::Tracer> tracer;
  };
  static auto* cache = new Cache;
  auto provider = otel::GetTracerProvider();
  std::lock_guard lk(cache->mu);
  if (!cache->tracer || cache->provider.lock() != provider) {
    cache->tracer = provider->GetTracer("brannow", Version());
    cache->provider = provider;
  }
  return cache->tracer;
}

std::shared_ptr<CommandTraceState> StateFrom(const Context& ctx) {
  const std::any* v = ctx.Value(&kStateKey);
  if (!v) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<CommandTraceState>>(v);
  return p ? *p : nullptr;
}

// A carrier over a message's header fields: names compared exactly; Set
// replaces every value of a name.
class HeaderCarrier : public otel::TextMapCarrier {
 public:
  explicit HeaderCarrier(const Headers& headers) : headers_(headers) {}
  explicit HeaderCarrier(Headers* headers) : headers_(*headers), writable_(headers) {}
  std::string Get(std::string_view key) const override { return headers_.Get(key); }
  void Set(std::string_view key, std::string_view value) override {
    if (writable_ != nullptr) writable_->Set(key, value);
  }
  std::vector<std::string> Keys() const override { return headers_.Keys(); }

 private:
  const Headers& headers_;
  Headers* writable_ = nullptr;
};

void Fail(otel::Span& span, std::string_view errorType) {
  span.SetAttribute("error.type", std::string(errorType));
  span.SetStatus(otel::StatusCode::kError);
}

}  // namespace

Context ExtractTraceContext(const Context& ctx, const Headers& headers) {
  HeaderCarrier carrier(headers);
  return otel::GetTextMapPropagator()->Extract(ctx, carrier);
}

CommandTrace::CommandTrace(bool spans, Context extracted, const CommandMessage& msg,
                           std::string_view subscription, std::string_view queueGroup)
    : ctx_(std::move(extracted)), msg_(msg) {
  state_ = std::make_shared<CommandTraceState>();
  state_->started = SteadyClock::now();
  auto md = msg.Metadata();
  if (md.ok() && md->num_delivered > 1) RecordCommandRedelivery();
  if (!spans) {
    ctx_ = WithValue(ctx_, &kStateKey, state_);
    return;
  }
  state_->tracer = CommandTracer();
  // Set at the start in one piece, with room for the command's own three: a
  // span's attributes cost an allocation or two each, freed on the export
  // thread.
  otel::StartSpanOptions opts;
  opts.kind = otel::SpanKind::kConsumer;
  otel::Attributes& a = opts.attributes;
  a.reserve(15);
  a.push_back({"messaging.system", std::string("nats")});
  a.push_back({"messaging.operation.type", std::string("process")});
  a.push_back({"messaging.operation.name", std::string("process")});
  a.push_back({"messaging.destination.name", msg.Subject()});
  a.push_back({"messaging.destination.subscription.name", std::string(queueGroup)});
  a.push_back({"messaging.consumer.group.name", std::string(queueGroup)});
  a.push_back({"messaging.message.body.size", static_cast<int64_t>(msg.Data().size())});
  std::string msgID = msg.HeaderFields().Get(kMsgIDHeader);
  if (auto md = msg.Metadata(); md.ok()) {
    if (msgID.empty()) msgID = md->stream + "." + std::to_string(md->stream_seq);
    a.push_back({"messaging.nats.stream.name", md->stream});
    a.push_back({"messaging.nats.stream.sequence", static_cast<int64_t>(md->stream_seq)});
    a.push_back({"messaging.nats.delivery_count", static_cast<int64_t>(md->num_delivered)});
  }
  if (!msgID.empty()) a.push_back({"messaging.message.id", std::move(msgID)});
  state_->span =
      state_->tracer->StartSpan("process " + std::string(subscription), ctx_, std::move(opts));
  ctx_ = WithValue(otel::ContextWithSpan(ctx_, state_->span), &kStateKey, state_);
}

CommandTrace::~CommandTrace() {
  if (state_->span) state_->span->End();
  if (!state_->debug) return;
  const CommandTraceState& st = *state_;
  std::string outcome = "handed_back";  // no answer: given back to the server
  if (st.bad_payload) {
    outcome = "bad_payload";
  } else if (st.answered) {
    outcome = st.publish_failed ? "not_published" : st.status;
  }
  LogFields fields;
  fields.reserve(8);
  fields.emplace_back("duration", FormatDuration(SteadyClock::now() - st.started));
  fields.emplace_back("outcome", std::move(outcome));
  if (st.answered && !st.error_code.empty()) fields.emplace_back("error_code", st.error_code);
  if (auto md = msg_.Metadata(); md.ok()) {
    fields.emplace_back("delivery", static_cast<int64_t>(md->num_delivered));
  }
  // The decoded command may be gone by now (it is declared after this
  // trace): its identifiers come from the copies SetCommand made.
  if (st.decoded) {
    fields.emplace_back("command_id", st.command_id);
    fields.emplace_back("operation", st.operation);
  }
  const otel::SpanContext sc = otel::SpanContextFromContext(ctx_);
  if (sc.IsValid()) {
    fields.emplace_back("trace_id", sc.trace_id.Hex());
    fields.emplace_back("span_id", sc.span_id.Hex());
  }
  st.debug->Debug("Command handled", std::move(fields));
}

void CommandTrace::LogWhenDone(const Logger& log) {
  if (LogEnabled(LogLevel::kDebug)) state_->debug = log;
}

void CommandTrace::SetCommand(const WorkflowCommand& cmd) {
  cmd_ = &cmd;
  state_->decoded = true;
  state_->operation = cmd.Operation;
  state_->command_id = cmd.CommandID;
  if (!state_->span) return;
  otel::Span& span = *state_->span;
  if (!span.IsRecording()) return;
  span.SetAttribute("workflow.operation", cmd.Operation);
  span.SetAttribute("workflow.command_id", cmd.CommandID);
  span.SetAttribute("workflow.instance_id", cmd.InstanceID);
}

void CommandTrace::SetResponse(const ServiceResponse& resp) {
  state_->answered = true;
  state_->status = resp.Status;
  state_->error_code = resp.ErrorCode;
  if (!state_->span || resp.Status != kStatusError) return;
  Fail(*state_->span, resp.ErrorCode);
  state_->failed = true;
}

LogFields CommandTrace::BadPayload(const Error& err) {
  RecordBadPayload();
  state_->bad_payload = true;
  if (state_->span) {
    Fail(*state_->span, "bad_payload");
    state_->failed = true;
  }
  LogFields fields{{"error", err}, {"subject", msg_.Subject()}};
  if (auto md = msg_.Metadata(); md.ok()) {
    fields.emplace_back("stream", md->stream);
    fields.emplace_back("stream_seq", static_cast<int64_t>(md->stream_seq));
  }
  return Fields(std::move(fields));
}

LogFields CommandTrace::Fields(LogFields fields) const {
  if (cmd_) {
    fields.emplace_back("command_id", cmd_->CommandID);
    fields.emplace_back("operation", cmd_->Operation);
  }
  const otel::SpanContext sc = otel::SpanContextFromContext(ctx_);
  if (sc.IsValid()) {
    fields.emplace_back("trace_id", sc.trace_id.Hex());
    fields.emplace_back("span_id", sc.span_id.Hex());
  }
  return fields;
}

ResponseSpan::ResponseSpan(const Context& ctx, std::string_view subject, std::string_view payload,
                           Headers& headers)
    : state_(StateFrom(ctx)) {
  if (!state_ || !state_->span) return;
  otel::StartSpanOptions opts;
  opts.kind = otel::SpanKind::kProducer;
  otel::Attributes& a = opts.attributes;
  a.reserve(8);
  a.push_back({"messaging.system", std::string("nats")});
  a.push_back({"messaging.operation.type", std::string("send")});
  a.push_back({"messaging.operation.name", std::string("publish")});
  a.push_back({"messaging.destination.name", std::string(subject)});
  a.push_back({"messaging.destination.template", std::string("wf.resp.{instance_id}")});
  a.push_back({"messaging.message.body.size", static_cast<int64_t>(payload.size())});
  if (std::string id = headers.Get(kMsgIDHeader); !id.empty()) {
    a.push_back({"messaging.message.id", std::move(id)});
  }
  span_ = state_->tracer->StartSpan("publish wf.resp.{instance_id}", ctx, std::move(opts));
  // The W3C trace context only ("traceparent", "tracestate"): baggage is not
  // passed on.
  HeaderCarrier carrier(&headers);
  otel::TraceContextPropagator().Inject(otel::ContextWithSpan(Context::Background(), span_),
                                        carrier);
}

void ResponseSpan::End(const Error& err) {
  if (ended_) return;
  ended_ = true;
  if (err && state_) state_->publish_failed = true;
  if (!span_) return;
  if (err) {
    Fail(*span_, "publish_failed");
    // The command did not reach its answer either; an error answer keeps
    // its own code.
    if (!state_->failed) {
      Fail(*state_->span, "publish_failed");
      state_->failed = true;
    }
  }
  span_->End();
  span_.reset();
}

KubectlSpan::KubectlSpan(const Context& ctx) {
  auto state = StateFrom(ctx);
  if (!state || !state->span) return;
  otel::StartSpanOptions opts;
  opts.kind = otel::SpanKind::kInternal;
  opts.attributes.reserve(4);
  opts.attributes.push_back({"workflow.operation", state->operation});
  opts.attributes.push_back({"process.executable.name", std::string("kubectl")});
  span_ = state->tracer->StartSpan("kubectl", ctx, std::move(opts));
}

void KubectlSpan::End(const ProcessResult& run, std::string_view kind) {
  if (!span_) return;
  if (!run.err) {
    span_->SetAttribute("process.exit.code", int64_t{0});
  } else {
    // Only a run that exited has a status; one ended by a signal (killed at
    // the command's deadline) or never started has none.
    if (const auto* exit = run.err.As<ExitError>(); exit && exit->ExitCode() >= 0) {
      span_->SetAttribute("process.exit.code", int64_t{exit->ExitCode()});
    }
    Fail(*span_, kind.empty() ? std::string_view("unknown") : kind);
  }
  span_->End();
  span_.reset();
}

KubectlSpan::~KubectlSpan() {
  if (span_) span_->End();
}

ops::Handler::Options::KubectlRunEnd WatchKubectlRun(const Context& ctx) {
  auto span = std::make_shared<KubectlSpan>(ctx);
  auto state = StateFrom(ctx);
  const auto started = SteadyClock::now();
  return [span, state, started](const ProcessResult& run, std::string_view kind) {
    const Duration took = SteadyClock::now() - started;
    span->End(run, kind);
    const std::string_view result = kind.empty() ? std::string_view("success") : kind;
    RecordKubectlRun(result);
    RecordKubectlDuration(state ? std::string_view(state->operation) : std::string_view(), took);
    if (!state || !state->debug) return;
    LogFields fields;
    fields.reserve(5);
    fields.emplace_back("operation", state->operation);
    fields.emplace_back("command_id", state->command_id);
    fields.emplace_back("duration", FormatDuration(took));
    fields.emplace_back("outcome", result);
    // Only a run that exited has a status: one ended by a signal or never
    // started has none.
    if (!run.err) {
      fields.emplace_back("exit_code", 0);
    } else if (const auto* exit = run.err.As<ExitError>(); exit && exit->ExitCode() >= 0) {
      fields.emplace_back("exit_code", exit->ExitCode());
    }
    state->debug->Debug("kubectl run", std::move(fields));
  };
}

}  // namespace brannow::service
