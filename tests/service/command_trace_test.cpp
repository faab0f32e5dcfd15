// The trace of a command inside the consumer: the fields of the lines written
// for a command, with command spans on and off, and the spans' status when
// the answer cannot be published. The consumer runs over small doubles of its
// NATS boundary; spans go to a provider that keeps them.
#include "service/command_trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "service/consumer.h"
#include "service/metrics.h"
#include "testing/log_capture.h"

namespace brannow::service {
namespace {

// The lengths are those a W3C traceparent requires, 32 hex digits for the trace and 16 for the
// parent span. StoredMessage joins them between version 00 and flags 01 (sampled), and the tests
// compare them with Hex() output, so they stay in lower case.
constexpr const char* kRemoteTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* kRemoteSpan = "b7ad6b7169203331";

// One fixed delivery in which only the payload and the trace header vary. Acknowledging in any
// form succeeds, so a failure seen in a test comes from the payload, the handler or the publisher.
class StoredMessage : public CommandMessage {
 public:
  StoredMessage(std::string payload, bool traced) {
    data_ = std::move(payload);
    // Without the header the command has no remote context. With spans on it then starts a trace
    // of its own, and with spans off its log lines carry no trace id.
    if (traced) {
      headers_.Add("traceparent", std::string("00-") + kRemoteTrace + "-" + kRemoteSpan + "-01");
    }
  }
  const std::string& Subject() const override { return subject_; }
  const Headers& HeaderFields() const override { return headers_; }
  const std::string& Data() const override { return data_; }
  Error Ack() override { return {}; }
  Error Nak(Duration) override { return {}; }
  Error InProgress() override { return {}; }
  Result<MessageMetadata> Metadata() const override {
    MessageMetadata md;
    md.stream = "COMMANDS";
    md.stream_seq = 7;
    // A delivery count of 2 makes this a redelivery, so one Handle() call adds one to the
    // redelivery counter and the debug line reports delivery 2. With 1 here the counter checks in
    // the last test would fail.
    md.num_delivered = 2;
    return md;
  }

 private:
  // Lies under the "wf.cmd.service.brannow.>" filter that Handle() gives the consumer, and is
  // expected word for word in the line for a bad payload.
  std::string subject_ = "wf.cmd.service.brannow.run";
  std::string data_;
  Headers headers_;
};

// Exists because the consumer's constructor wants a source. The tests hand messages straight to
// handleMessage and never subscribe, and a subscription would only get an error.
class IdleSource : public CommandSource {
 public:
  Result<std::unique_ptr<CommandSubscription>> QueueSubscribe(std::string_view, std::string_view,
                                                              Deliver, DeliveryFacts*) override {
    return MakeError("not used");
  }
  bool IsConnected() const override { return true; }
  uint64_t Reconnects() const override { return 0; }
  Error Flush(const Context&) override { return {}; }
  void Close() override {}
};

// Refuses every publication, as a stream that answers with an error does.
class RefusingPublisher : public ResponsePublisher {
 public:
  PublishResult Publish(const Context&, std::string_view, std::string_view,
                        const Headers*) override {
    // This text is part of what is tested: the log line must carry it behind the prefix "failed to
    // publish response: ".
    return {PublishOutcome::kRefused, MakeError("nats: no response from stream")};
  }
  ResponseLimits Limits() override { return {}; }
};

// Takes every publication, as a healthy response stream does.
class TakingPublisher : public ResponsePublisher {
 public:
  PublishResult Publish(const Context&, std::string_view, std::string_view,
                        const Headers*) override {
    return {PublishOutcome::kPublished, {}};
  }
  ResponseLimits Limits() override { return {}; }
};

// Answers with one kubectl run watched as the service watches it; the run
// fails with exit status 1 for "create-sa".
class OneKubectlRun : public CommandHandler {
 public:
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    // Only the context is handed over, yet the run's log line and metric must name the command and
    // its operation, so the handler has to pass on the context it was given and not a fresh one.
    auto ended = WatchKubectlRun(ctx);
    ProcessResult run;
    if (cmd.Operation == "create-sa") run.err = NewError<ExitError>(ExitError::Exited(1));
    // The second argument is the outcome word for the log line. It stays empty on success, and the
    // line is then expected to say "success".
    ended(run, run.err ? "forbidden" : "");
    ServiceResponse resp;
    resp.CommandID = cmd.CommandID;
    resp.Status = run.err ? "error" : "success";
    if (run.err) resp.ErrorCode = "kubectl_forbidden";
    return {resp, {}};
  }
};

// The value of one sample of the service's metrics, 0 when absent.
double SampleValue(const std::string& series) {
  const std::string text = ServiceMetrics().WriteText();
  // The newline in front and the space behind pin the match to a whole series name, so a name that
  // merely begins or ends with the wanted one is not taken. For series "x" in "\nx 3" the match is
  // at 0 and the number starts at 0 + 1 + 2 = 3.
  const size_t at = text.find("\n" + series + " ");
  // A counter nobody has touched yet may not be written out. Counting it as 0 lets the tests take
  // it as the starting value of a difference.
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

// Handle() uses this unless told otherwise. It never fails, so with RefusingPublisher the
// publication is the one thing that goes wrong.
class Health : public CommandHandler {
 public:
  HandlerResult HandleCommand(const Context&, const WorkflowCommand& cmd) override {
    ServiceResponse resp;
    resp.CommandID = cmd.CommandID;
    resp.InstanceID = cmd.InstanceID;
    resp.Status = "success";
    return {resp, {}};
  }
};

// Stores spans in the order in which they end, so a child that ends inside its parent has the
// lower index. The tests read the vector without the lock, after Handle() has returned and its
// consumer is destroyed.
struct Kept : otel::SpanProcessor {
  void OnEnd(otel::SpanData&& s) override {
    std::lock_guard lk(mu);
    spans.push_back(std::move(s));
  }
  Error ForceFlush(const Context&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  std::mutex mu;
  std::vector<otel::SpanData> spans;
};

class CommandTraceTest : public ::testing::Test {
 protected:
  // Provider and propagator are set for the whole process, so TearDown takes both away again and
  // later tests start without them. The fixture keeps its own reference to the processor and can
  // read the spans from it.
  void SetUp() override {
    otel::TracerProviderOptions o;
    o.processor = kept_;
    otel::SetTracerProvider(otel::TracerProvider::New(std::move(o)));
    otel::SetTextMapPropagator(otel::NewW3CPropagator());
  }
  void TearDown() override {
    otel::SetTextMapPropagator(nullptr);
    otel::SetTracerProvider(nullptr);
  }

  // Runs one message through a consumer built for this call, without any subscription. Consumer
  // and message die on return, and what a test can look at afterwards is in logs_, kept_ and the
  // metrics.
  void Handle(bool spans, const std::string& payload, bool traced,
              std::shared_ptr<ResponsePublisher> publisher = std::make_shared<RefusingPublisher>(),
              std::shared_ptr<CommandHandler> handler = std::make_shared<Health>()) {
    ConsumerOptions opts;
    opts.command_spans = spans;
    auto source = std::make_shared<IdleSource>();
    Consumer consumer(source, std::move(publisher), "wf.cmd.service.brannow.>", "q",
                      std::move(handler), logs_.Log(), opts);
    StoredMessage msg(payload, traced);
    consumer.handleMessage(msg);
  }

  std::string Attr(const otel::SpanData& s, const std::string& key) {
    for (const auto& a : s.attributes) {
      if (a.key == key) {
        if (auto* t = std::get_if<std::string>(&a.value)) return *t;
      }
    }
    return "<none>";
  }

  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  testing::LogCapture logs_;
};

const char* const kCommand =
    R"({"command_id":"c-1","instance_id":"i-1","operation":"health_check"})";

TEST_F(CommandTraceTest, FailedToSendResponseNamesTheCommandAndItsTrace) {
  struct Case {
    const char* name;
    bool spans;
    bool traced;
  };
  for (const Case c : {Case{"off, remote context", false, true}, Case{"off, none", false, false},
                       Case{"on, remote parent", true, true}, Case{"on, root", true, false}}) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so lines and spans of the case before have to go
    // first. This must happen before Handle(), which passes logs_.Log() to the new consumer.
    logs_ = testing::LogCapture();
    kept_->spans.clear();
    Handle(c.spans, kCommand, c.traced);
    auto lines = logs_.With("Failed to send response");
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(line.at("error"), "failed to publish response: nats: no response from stream");
    EXPECT_EQ(line.at("command_id"), "c-1");
    EXPECT_EQ(line.at("operation"), "health_check");
    // With spans off nothing is recorded, but the line still names the sender's trace and span
    // when the message brought them. Without a header the field is absent, not empty.
    if (!c.spans) {
      EXPECT_TRUE(kept_->spans.empty());
      EXPECT_EQ(line.contains("trace_id"), c.traced);
      if (c.traced) {
        EXPECT_EQ(line.at("trace_id"), kRemoteTrace);
        EXPECT_EQ(line.at("span_id"), kRemoteSpan);
      }
      continue;
    }
    // The command's own span: the line names it, and both it and the
    // publication's span report the failure.
    ASSERT_EQ(kept_->spans.size(), 2u);
    // The publication happens inside the command's span and ends before it, hence index 0 for the
    // publication and 1 for the command.
    const otel::SpanData& pub = kept_->spans[0];
    const otel::SpanData& cmd = kept_->spans[1];
    EXPECT_EQ(cmd.kind, otel::SpanKind::kConsumer);
    EXPECT_EQ(pub.kind, otel::SpanKind::kProducer);
    EXPECT_EQ(pub.parent_span_id, cmd.context.span_id);
    EXPECT_EQ(line.at("trace_id").as_string(), cmd.context.trace_id.Hex());
    // The span id is that of the command's new span even when a remote parent exists. Only the
    // trace id is then shared with the sender.
    EXPECT_EQ(line.at("span_id").as_string(), cmd.context.span_id.Hex());
    if (c.traced) {
      EXPECT_EQ(cmd.context.trace_id.Hex(), kRemoteTrace);
      EXPECT_EQ(cmd.parent_span_id.Hex(), kRemoteSpan);
    }
    for (const auto* s : {&cmd, &pub}) {
      EXPECT_EQ(s->status, otel::StatusCode::kError);
      EXPECT_EQ(Attr(*s, "error.type"), "publish_failed");
    }
  }
}

TEST_F(CommandTraceTest, BadPayloadWithSpansMarksTheCommandSpan) {
  Handle(true, "{", true);
  auto line = logs_.Find("Bad command payload");
  // A payload that cannot be decoded leaves nothing to answer, so there is no publication span
  // beside the command's.
  ASSERT_EQ(kept_->spans.size(), 1u);
  const otel::SpanData& cmd = kept_->spans[0];
  EXPECT_EQ(cmd.status, otel::StatusCode::kError);
  EXPECT_EQ(Attr(cmd, "error.type"), "bad_payload");
  EXPECT_EQ(line.obj.at("subject"), "wf.cmd.service.brannow.run");
  EXPECT_EQ(line.obj.at("stream_seq").as_int64(), 7);
  EXPECT_EQ(line.obj.at("span_id").as_string(), cmd.context.span_id.Hex());
}

// Outside a command's span (spans off, or no command at all) a kubectl run
// and a publication start nothing and write no header.
TEST_F(CommandTraceTest, RunsAndPublicationsOutsideACommandSpanStartNothing) {
  Headers remote;
  remote.Add("traceparent", std::string("00-") + kRemoteTrace + "-" + kRemoteSpan + "-01");
  // This context carries the sender's span but no command span started here. The loop shows that a
  // remote parent alone is not enough to start a span or to write a traceparent header.
  const Context extracted = ExtractTraceContext(Context::Background(), remote);
  for (const Context& ctx : {Context::Background(), extracted}) {
    KubectlSpan run(ctx);
    run.End(ProcessResult{});
    Headers headers;
    ResponseSpan pub(ctx, "wf.resp.i", "{}", headers);
    pub.End({});
    EXPECT_TRUE(headers.empty());
  }
  EXPECT_TRUE(kept_->spans.empty());
}

// With debug on, one line per command and per kubectl run, spans or not;
// at info nothing more than before. Redeliveries, bad payloads and kubectl
// time by operation are counted either way.
TEST_F(CommandTraceTest, DebugLinesAndCountsPerCommandAndKubectlRun) {
  struct Case {
    const char* name;
    std::string payload;
    bool refused;  // the response stream refuses the answer
    std::string outcome;
    std::string errorCode;  // empty: no such field
    int runs;               // kubectl runs of the command
  };
  const Case cases[] = {
      // Identifiers longer than a short string's inline buffer: the line
      // written at the end must not read the decoded command, gone by then.
      {"answered",
       R"({"command_id":"0b7c5c8e-5f0b-4a39-9d7e-000000000001","operation":"health_check"})", false,
       "success", "", 1},
      {"an error answer",
       R"({"command_id":"0b7c5c8e-5f0b-4a39-9d7e-000000000002","operation":"create-sa"})", false,
       "error", "kubectl_forbidden", 1},
      {"not published",
       R"({"command_id":"0b7c5c8e-5f0b-4a39-9d7e-000000000003","operation":"health_check"})", true,
       "not_published", "", 1},
      {"no command", "{", false, "bad_payload", "", 0},
  };
  // The log level belongs to the process. It is put back right after the second Handle() and
  // before the first ASSERT of the round, so a fatal failure does not leave debug on for other
  // tests.
  const LogLevel saved = CurrentLogLevel();
  for (bool spans : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (spans ? ", spans" : ""));
      std::shared_ptr<ResponsePublisher> publisher;
      if (c.refused) {
        publisher = std::make_shared<RefusingPublisher>();
      } else {
        publisher = std::make_shared<TakingPublisher>();
      }
      // Metrics outlive the test and the rounds of this loop, so values are read beforehand and
      // only differences are compared.
      const double redelivered = SampleValue("brannow_command_redeliveries_total");
      const double bad = SampleValue("brannow_bad_payloads_total");
      // Derived from the row: no run gives an empty name, a run without error code "health_check",
      // one with a code "create-sa". With no run the series for the empty name is read but never
      // compared.
      const std::string op = c.runs ? (c.errorCode.empty() ? "health_check" : "create-sa") : "";
      const std::string kubectlCount =
          "brannow_kubectl_duration_seconds_count{operation=\"" + op + "\"}";
      const double runs = SampleValue(kubectlCount);

      SetLogLevel(LogLevel::kInfo);
      logs_ = testing::LogCapture();
      Handle(spans, c.payload, true, publisher, std::make_shared<OneKubectlRun>());
      EXPECT_TRUE(logs_.With("Command handled").empty());
      EXPECT_TRUE(logs_.With("kubectl run").empty());

      SetLogLevel(LogLevel::kDebug);
      logs_ = testing::LogCapture();
      Handle(spans, c.payload, true, publisher, std::make_shared<OneKubectlRun>());
      SetLogLevel(saved);
      auto done = logs_.With("Command handled");
      ASSERT_EQ(done.size(), 1u) << logs_.All();
      EXPECT_EQ(done[0].at("outcome").as_string(), c.outcome);
      EXPECT_EQ(done[0].at("delivery"), 2);
      EXPECT_TRUE(done[0].contains("trace_id"));
      EXPECT_EQ(done[0].contains("error_code"), !c.errorCode.empty());
      if (!c.errorCode.empty()) {
        EXPECT_EQ(done[0].at("error_code").as_string(), c.errorCode);
      }
      EXPECT_TRUE(done[0].at("duration").is_string());
      auto runLines = logs_.With("kubectl run");
      ASSERT_EQ(runLines.size(), static_cast<size_t>(c.runs));
      if (c.runs) {
        // The ids in the payloads have 36 characters, so a shortened or overwritten text would
        // show here.
        EXPECT_EQ(done[0].at("command_id").as_string().size(), 36u);
        EXPECT_EQ(done[0].at("operation").as_string(), op);
        EXPECT_EQ(runLines[0].at("operation").as_string(), op);
        EXPECT_EQ(runLines[0].at("command_id"), done[0].at("command_id"));
        EXPECT_EQ(runLines[0].at("exit_code"), c.errorCode.empty() ? 0 : 1);
        EXPECT_EQ(runLines[0].at("outcome"), c.errorCode.empty() ? "success" : "forbidden");
      }
      // Both rounds count: the message says it was delivered twice.
      EXPECT_EQ(SampleValue("brannow_command_redeliveries_total"), redelivered + 2);
      // One bad payload per Handle() call and two calls per case: the "{" row adds 2, the others
      // nothing.
      EXPECT_EQ(SampleValue("brannow_bad_payloads_total"), bad + (c.runs ? 0 : 2));
      if (c.runs) {
        EXPECT_EQ(SampleValue(kubectlCount), runs + 2);
      }
    }
  }
}

}  // namespace
}  // namespace brannow::service
