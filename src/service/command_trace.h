// The trace of one command message. Whatever the setting, it knows the trace
// context the command is handled under (the one its headers carried) and
// gives the command's log lines their "trace_id", "span_id", "command_id" and
// "operation" fields. With command spans on (tracing.command_spans) it also
// records the command as a CONSUMER span, child of that remote context (a
// root span when there is none), with a child INTERNAL span per kubectl run
// and a child PRODUCER span for the response publication, named and
// attributed after the OpenTelemetry conventions for messaging. With them off
// no span is started and nothing else changes.
//
// The consumer and the kubectl runner call it in a few places; the spans
// reach the runner and the publication through the command's context.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/process.h"
#include "ops/handler.h"
#include "service/command_source.h"
#include "servicekit/messages.h"
#include "servicekit/otel.h"

namespace brannow::service {

struct CommandTraceState;

// ctx with whatever trace context and baggage the process-wide propagator
// finds in headers (as ExtractNatsTraceContext does for a NATS message).
Context ExtractTraceContext(const Context& ctx, const Headers& headers);

class CommandTrace {
 public:
  // extracted: the context ExtractTraceContext made for msg. subscription
  // and queueGroup: the subject subscribed to and the queue group it is
  // consumed in. With spans, starts the command's span now.
  CommandTrace(bool spans, Context extracted, const CommandMessage& msg,
               std::string_view subscription, std::string_view queueGroup);
  // Ends the command's span; writes the debug line "Command handled" when
  // LogWhenDone was called with debug on.
  ~CommandTrace();
  CommandTrace(const CommandTrace&) = delete;
  CommandTrace& operator=(const CommandTrace&) = delete;

  // The context to handle the command under: the extracted one, with the
  // command's span as the current span when there is one.
  const Context& Ctx() const { return ctx_; }

  // With the process-wide level at debug: when the command is done, log
  // writes one debug line with its operation, command_id, duration and
  // outcome ("success", "error" with its error_code, "not_published",
  // "handed_back", "bad_payload"), and each kubectl run of the command one
  // too. Nothing at other levels.
  void LogWhenDone(const Logger& log);

  // The decoded command: its identifiers go on the span and into the
  // fields. cmd must stay alive while Fields may be called; the debug line
  // at the end uses copies, so cmd may end before this trace.
  void SetCommand(const WorkflowCommand& cmd);
  // The answer about to be published: an error answer sets the span's
  // status to ERROR with "error.type" = its error code.
  void SetResponse(const ServiceResponse& resp);

  // The fields of "Bad command payload" (the error, the message's subject,
  // stream and stream sequence, the trace fields); marks the span failed.
  LogFields BadPayload(const Error& err);
  // fields, then "command_id" and "operation" once the command is decoded,
  // then "trace_id" and "span_id" when the command has a valid trace
  // context.
  LogFields Fields(LogFields fields) const;

 private:
  std::shared_ptr<CommandTraceState> state_;  // never null; span parts empty without spans
  Context ctx_;
  const CommandMessage& msg_;
  const WorkflowCommand* cmd_ = nullptr;
};

// The PRODUCER span of a response publication made under a command's
// context: with a command span there, it starts the span and writes its
// "traceparent" (and "tracestate" when there is one) into headers; without,
// it does nothing.
class ResponseSpan {
 public:
  ResponseSpan(const Context& ctx, std::string_view subject, std::string_view payload,
               Headers& headers);
  // Ends the span, with status ERROR when err is set; later calls do nothing.
  void End(const Error& err);
  ~ResponseSpan() { End({}); }
  ResponseSpan(const ResponseSpan&) = delete;
  ResponseSpan& operator=(const ResponseSpan&) = delete;

 private:
  std::shared_ptr<CommandTraceState> state_;
  std::shared_ptr<otel::Span> span_;
  bool ended_ = false;
};

// The INTERNAL span of one kubectl run under a command's context: its
// operation, exit status and duration, never its arguments or input. Nothing
// without a command span in ctx.
class KubectlSpan {
 public:
  explicit KubectlSpan(const Context& ctx);
  // Ends the span with the run's exit status; a failed run (kind = its
  // classification) gets status ERROR. Later calls do nothing.
  void End(const ProcessResult& run, std::string_view kind = {});
  ~KubectlSpan();
  KubectlSpan(const KubectlSpan&) = delete;
  KubectlSpan& operator=(const KubectlSpan&) = delete;

 private:
  std::shared_ptr<otel::Span> span_;
};

// What the service watches of one kubectl run (the dispatcher's
// on_kubectl_run): its child span under the command's span, the run counter
// by outcome, its duration by the command's operation, and with debug on a
// "kubectl run" line (operation, command_id, duration, outcome, exit_code;
// never its arguments or input).
ops::Handler::Options::KubectlRunEnd WatchKubectlRun(const Context& ctx);

}  // namespace brannow::service
