// Command spans end to end: commands through a real nats-server, the
// service's consumer and dispatcher with a fake kubectl, spans exported by the
// real OTLP exporter to a loopback collector stand-in whose bodies are decoded
// here; and the response messages as a subscriber receives them.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "service/command_trace.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "service/tracing_flush.h"
#include "servicekit/otel.h"
#include "testing/fake_kubectl.h"
#include "testing/jetstream_client.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/protobuf_wire.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;
using testing::WireMessage;

// Both ids are lower-case hex, 32 and 16 digits, so they can be pasted into a traceparent header
// and compared directly with what Hex makes of the exported bytes.
constexpr const char* kRemoteTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* kRemoteSpan = "b7ad6b7169203331";

// Writes two lower-case digits per byte, high half first: the byte 0x0a becomes "0a". Empty input
// gives "", which is how the missing parent of a root span shows up in ExportedSpan.
std::string Hex(const std::string& b) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a byte such as 0xb7 in a signed char would be negative
  // and index before the digit table.
  for (unsigned char c : b) out += {k[c >> 4], k[c & 15]};
  return out;
}

// One exported span, as the collector received it.
struct ExportedSpan {
  // The ids are hex text; parent is empty for a root span.
  std::string trace, id, parent, name;
  // OTLP's span kind number; the tests use 1 (internal), 4 (producer) and 5 (consumer).
  uint64_t kind = 0;
  uint64_t status = 0;                       // 0 unset, 2 error
  std::map<std::string, std::string> attrs;  // "s:text" or "i:number"
  std::string Attr(const std::string& k) const {
    auto it = attrs.find(k);
    return it == attrs.end() ? "<none>" : it->second;
  }
};

// Flattens the spans of all requests into one list, because the exporter may spread them over
// several bodies. The numbers are protobuf field numbers of the OTLP trace request: resource spans
// (1), scope spans (2), spans (2).
std::vector<ExportedSpan> Decode(const std::vector<testing::RecordedRequest>& requests) {
  std::vector<ExportedSpan> out;
  for (const auto& r : requests) {
    auto req = WireMessage::Parse(r.body);
    // An ASSERT cannot be used in a function that returns a value, so a bad body is reported here
    // and then skipped before it is dereferenced.
    EXPECT_TRUE(req) << "undecodable body";
    if (!req) continue;
    for (const auto& rs : req->Messages(1)) {
      for (const auto& ss : rs.Messages(2)) {
        for (const auto& s : ss.Messages(2)) {
          ExportedSpan e;
          e.trace = Hex(s.Bytes(1));
          e.id = Hex(s.Bytes(2));
          e.parent = Hex(s.Bytes(4));
          e.name = s.Bytes(5);
          e.kind = s.Number(6);
          // A span without a status message keeps 0, the same as an explicitly unset code.
          if (s.Has(15)) e.status = s.Message(15).Number(3);
          for (const auto& kv : s.Messages(9)) {
            WireMessage any = kv.Message(2);
            if (any.Has(1)) e.attrs[kv.Bytes(1)] = "s:" + any.Bytes(1);
            if (any.Has(3)) {
              // The wire carries a negative integer as a large unsigned one; the cast restores the
              // sign, so 18446744073709551615 reads "-1".
              e.attrs[kv.Bytes(1)] = "i:" + std::to_string(static_cast<int64_t>(any.Number(3)));
            }
          }
          out.push_back(std::move(e));
        }
      }
    }
  }
  return out;
}

// A test calls Up with its setting, sends commands with Call, then calls Down before it looks at
// the exported spans. Up is not SetUp because each test chooses whether spans are on.
class CommandSpansTest : public ::testing::Test {
 protected:
  void Up(bool spans) {
    ASSERT_FALSE(nats_.Start());
    auto client = testing::ConnectJetStream(nats_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
    ASSERT_FALSE(testing::AddCommandStreams(*client_.js));
    auto sub = client_.conn->Subscribe("wf.resp.>", "", [this](nats::Message m) {
      // The subscription's callback and the test's thread both use responses_, so each access
      // takes mu_.
      std::lock_guard lk(mu_);
      responses_.push_back(std::move(m));
    });
    ASSERT_TRUE(sub.ok());
    sub_ = *sub;
    // The flush makes sure the server knows the subscription before a command can be answered; a
    // plain subscription does not get messages published earlier.
    ASSERT_FALSE(client_.conn->Flush(Context::Background()));

    TracingOptions opts;
    // Tracing sees the endpoint variable alone, whatever the machine's own environment holds. The
    // URL is copied into the lambda.
    opts.env = [url = collector_.URL()](const std::string& k) -> std::optional<std::string> {
      if (k == "OTEL_EXPORTER_OTLP_ENDPOINT") return url;
      return std::nullopt;
    };
    opts.diag = Logger([](std::string_view) {});
    auto shutdown = InitTracing(Context::Background(), "brannow", opts);
    ASSERT_TRUE(shutdown.ok()) << shutdown.error().Message();
    shutdown_ = *shutdown;

    ops::Handler::Options hopts;
    hopts.kubectlPath = kubectl_.Path();
    // The hook is installed with spans on or off, so the test with spans off also covers a kubectl
    // run that passes through it.
    hopts.on_kubectl_run = service::WatchKubectlRun;
    auto handler =
        std::make_shared<service::DispatcherHandler>(ops::Handler("brannow", std::move(hopts)));
    service::ConsumerOptions copts;
    copts.command_spans = spans;
    // The wildcard subject reappears in the command span's name and "q" as its consumer group,
    // while the concrete subject of a message is its destination attribute.
    auto consumer = service::NewConsumer(nats_.URL(), "wf.cmd.service.brannow.>", "q", handler,
                                         logs_.Log(), std::move(copts));
    ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
    consumer_ = std::move(*consumer);
    // Start gets its own thread, and its result is stored for the test to read once Down has
    // joined that thread.
    start_ = std::thread([this] { start_err_ = consumer_->Start(Context::Background()); });
    ASSERT_TRUE(consumer_->Ready().WaitFor(10s));
  }

  void TearDown() override {
    // Repeats the test's own Down without effect, as each step there checks whether it is still
    // due. It matters when an assertion ends a test early: destroying a thread that is still
    // joinable would terminate the process.
    Down();
    // The propagator and the provider are process-wide, so they are cleared to keep later tests
    // from inheriting them.
    otel::SetTextMapPropagator(nullptr);
    otel::SetTracerProvider(nullptr);
  }

  // Stops the consumer and flushes tracing: every span ended is exported.
  void Down() {
    // Closing comes before the join so that a Start still running is ended. The consumer is gone
    // before the flush, so the spans of its commands are ended by then.
    if (consumer_) std::ignore = consumer_->Close();  // never fails
    if (start_.joinable()) start_.join();
    consumer_.reset();
    if (shutdown_) {
      std::ostringstream out;
      service::FlushTracing(shutdown_, out);
      // Anything FlushTracing writes to the stream counts as a failure.
      EXPECT_EQ(out.str(), "");
      shutdown_ = nullptr;
    }
  }

  // Publishes a command and waits for its response; the response message.
  nats::Message Call(const std::string& id, const std::string& operation,
                     const nats::Headers* headers) {
    // The count is taken before publishing; taken later, it could already include a fast answer
    // and the wait would time out. Calls must follow one another, since the last response is
    // assumed to be this call's.
    size_t before = ResponseCount();
    // The id and operation are inserted unescaped, so they must be plain text. The id "traced"
    // gives instance "i-traced" and thus the response subject "wf.resp.i-traced".
    const std::string payload = R"({"command_id":")" + id + R"(","instance_id":"i-)" + id +
                                R"(","operation":")" + operation +
                                R"(","input_variables":{"name":"vault-auth","namespace":"vault"}})";
    auto ack =
        client_.js->Publish(Context::Background(), "wf.cmd.service.brannow.x", payload, headers);
    EXPECT_TRUE(ack.ok()) << ack.error().Message();
    EXPECT_TRUE(testing::WaitFor([&] { return ResponseCount() > before; }, 10s)) << id;
    std::lock_guard lk(mu_);
    // After a timeout there may be no response at all, and back() on an empty vector is undefined.
    return responses_.empty() ? nats::Message{} : responses_.back();
  }

  size_t ResponseCount() {
    std::lock_guard lk(mu_);
    return responses_.size();
  }

  testing::NATSServer nats_;
  testing::RecordingHTTPServer collector_;
  testing::FakeKubectl kubectl_;
  testing::LogCapture logs_;
  testing::JetStreamClient client_;
  std::shared_ptr<nats::Subscription> sub_;
  TracingShutdown shutdown_;
  std::unique_ptr<service::Consumer> consumer_;
  std::thread start_;
  // Written by the start_ thread; read it only after Down has joined that thread.
  Error start_err_;
  std::mutex mu_;
  std::vector<nats::Message> responses_;
};

TEST_F(CommandSpansTest, CommandKubectlAndPublicationSpansAreLinkedAndTheResponseCarriesTheTrace) {
  Up(true);
  // The second kubectl run is refused. This hits "failed" because "traced" makes exactly one run
  // before it, so the order and number of the calls below matter.
  kubectl_.SetReply(2, testing::FakeKubectl::Forbidden());
  nats::Headers remote;
  remote.Add("traceparent", std::string("00-") + kRemoteTrace + "-" + kRemoteSpan + "-01");
  remote.Add("tracestate", "congo=t61rcWkgMzE");
  // Sent only to show that it is not passed on to the response.
  remote.Add("baggage", "tenant=acme");
  const nats::Message traced = Call("traced", "create-sa", &remote);
  const nats::Message failed = Call("failed", "create-sa", &remote);
  const nats::Message root = Call("root", "health_check", nullptr);
  // Spans are complete at the collector only after this flush.
  Down();

  const auto spans = Decode(collector_.Requests());
  ASSERT_EQ(spans.size(), 8u);  // three commands, two kubectl runs, three publications
  // Looks at consumer spans only, so another kind of span carrying the same command id cannot be
  // picked. The pointer refers into spans, which stays unchanged.
  auto find = [&](const std::string& commandID) -> const ExportedSpan* {
    for (const auto& s : spans) {
      if (s.kind == 5 && s.Attr("workflow.command_id") == "s:" + commandID) return &s;
    }
    return nullptr;
  };
  auto children = [&](const ExportedSpan& parent, uint64_t kind) {
    std::vector<const ExportedSpan*> out;
    for (const auto& s : spans) {
      // Matches on the parent id alone; that the trace is the same is asserted separately for each
      // child.
      if (s.parent == parent.id && s.kind == kind) out.push_back(&s);
    }
    return out;
  };
  struct Case {
    std::string id;
    const nats::Message* response;
    bool remoteParent;
    // Also selects the expected operation: a case with no runs is the health check.
    size_t kubectlRuns;
    std::string errorType;  // of the command span; empty for success
  };
  const Case cases[] = {
      {"traced", &traced, true, 1, ""},
      {"failed", &failed, true, 1, "kubectl_forbidden"},
      {"root", &root, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ExportedSpan* cmd = find(c.id);
    ASSERT_NE(cmd, nullptr);
    // The command: CONSUMER, child of the engine's span or a root.
    EXPECT_EQ(cmd->name, "process wf.cmd.service.brannow.>");
    if (c.remoteParent) {
      EXPECT_EQ(cmd->trace, kRemoteTrace);
      EXPECT_EQ(cmd->parent, kRemoteSpan);
    } else {
      // Without a remote context the command starts a trace of its own and has no parent.
      EXPECT_NE(cmd->trace, kRemoteTrace);
      EXPECT_EQ(cmd->parent, "");
    }
    EXPECT_EQ(cmd->Attr("messaging.system"), "s:nats");
    EXPECT_EQ(cmd->Attr("messaging.operation.type"), "s:process");
    EXPECT_EQ(cmd->Attr("messaging.destination.name"), "s:wf.cmd.service.brannow.x");
    EXPECT_EQ(cmd->Attr("messaging.consumer.group.name"), "s:q");
    EXPECT_EQ(cmd->Attr("messaging.nats.delivery_count"), "i:1");
    // The sequence and message id are assigned at run time, so only their presence is checked.
    EXPECT_NE(cmd->Attr("messaging.nats.stream.sequence"), "<none>");
    EXPECT_NE(cmd->Attr("messaging.message.id"), "<none>");
    EXPECT_EQ(cmd->Attr("workflow.instance_id"), "s:i-" + c.id);
    EXPECT_EQ(cmd->Attr("workflow.operation"),
              "s:" + std::string(c.kubectlRuns ? "create-sa" : "health_check"));
    EXPECT_EQ(cmd->status, c.errorType.empty() ? 0u : 2u);
    EXPECT_EQ(cmd->Attr("error.type"), c.errorType.empty() ? "<none>" : "s:" + c.errorType);

    // Each kubectl run: INTERNAL child, its exit status, nothing of its
    // arguments or input.
    auto runs = children(*cmd, 1);
    ASSERT_EQ(runs.size(), c.kubectlRuns);
    for (const auto* run : runs) {
      EXPECT_EQ(run->name, "kubectl");
      EXPECT_EQ(run->trace, cmd->trace);
      EXPECT_EQ(run->Attr("workflow.operation"), "s:create-sa");
      // The refused run exits with 1, and both its span and the command's span are marked as
      // errors.
      EXPECT_EQ(run->Attr("process.exit.code"), c.errorType.empty() ? "i:0" : "i:1");
      EXPECT_EQ(run->status, c.errorType.empty() ? 0u : 2u);
      for (const auto& [k, v] : run->attrs) {
        // "vault-auth" is the name given in every command's input, so finding it would mean that
        // input leaked into a span.
        EXPECT_EQ(v.find("vault-auth"), std::string::npos) << k;
        EXPECT_EQ(v.find("apply"), std::string::npos) << k;
      }
    }

    // The publication: PRODUCER child, and the response carries its context.
    auto pubs = children(*cmd, 4);
    // Stops here if there is no publication, because the next line takes the first one.
    ASSERT_EQ(pubs.size(), 1u);
    const ExportedSpan& pub = *pubs[0];
    // The name keeps the placeholder, so it is the same for all instances; the real subject is in
    // the destination attribute.
    EXPECT_EQ(pub.name, "publish wf.resp.{instance_id}");
    EXPECT_EQ(pub.trace, cmd->trace);
    EXPECT_EQ(pub.Attr("messaging.operation.type"), "s:send");
    EXPECT_EQ(pub.Attr("messaging.destination.name"), "s:wf.resp.i-" + c.id);
    // A failed command is still answered successfully, so the error stays off its publication
    // span.
    EXPECT_EQ(pub.status, 0u);
    ASSERT_TRUE(c.response->has_headers);
    EXPECT_EQ(pub.Attr("messaging.message.id"), "s:" + c.response->headers.Get("Nats-Msg-Id"));
    // The response names the publication span as parent, not the command span, so a subscriber
    // continuing the trace hangs below the publication.
    EXPECT_EQ(c.response->headers.Get("traceparent"), "00-" + cmd->trace + "-" + pub.id + "-01");
    EXPECT_EQ(c.response->headers.Has("tracestate"), c.remoteParent);
    if (c.remoteParent) {
      EXPECT_EQ(c.response->headers.Get("tracestate"), "congo=t61rcWkgMzE");
    }
    EXPECT_FALSE(c.response->headers.Has("baggage"));
  }
  EXPECT_FALSE(start_err_) << start_err_.Message();
}

TEST_F(CommandSpansTest, WithSpansOffNothingIsStartedOrExported) {
  Up(false);
  nats::Headers remote;
  remote.Add("traceparent", std::string("00-") + kRemoteTrace + "-" + kRemoteSpan + "-01");
  remote.Add("tracestate", "congo=t61rcWkgMzE");
  const nats::Message traced = Call("traced", "create-sa", &remote);
  const nats::Message root = Call("root", "health_check", nullptr);
  Down();
  // The commands are still carried out: one run for create-sa, none for health_check.
  EXPECT_EQ(kubectl_.Calls(), 1);
  // Down has already flushed, so no batch can still be on its way.
  EXPECT_EQ(collector_.RequestCount(), 0u);
  for (const auto* r : {&traced, &root}) {
    // The stream's deduplication header only, as before.
    ASSERT_TRUE(r->has_headers);
    // The remote traceparent and tracestate are not copied to the response either.
    EXPECT_EQ(r->headers.Keys(), std::vector<std::string>{"Nats-Msg-Id"});
  }
}

// Lines written for a command carry its trace context, whatever the
// setting: the remote one when no span is started.
TEST_F(CommandSpansTest, BadPayloadLineNamesTheMessageAndItsTrace) {
  Up(false);
  nats::Headers remote;
  remote.Add("traceparent", std::string("00-") + kRemoteTrace + "-" + kRemoteSpan + "-01");
  auto bad =
      client_.js->Publish(Context::Background(), "wf.cmd.service.brannow.x", "not json", &remote);
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  // The second message has no headers and an empty body: also undecodable, but without a trace to
  // name.
  auto plain = client_.js->Publish(Context::Background(), "wf.cmd.service.brannow.y", "");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_TRUE(testing::WaitFor([&] { return logs_.With("Bad command payload").size() == 2; }, 10s));
  Down();
  auto lines = logs_.With("Bad command payload");
  // The checks below rely on the lines coming in the order of publication.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("subject"), "wf.cmd.service.brannow.x");
  EXPECT_EQ(lines[0].at("stream"), "COMMANDS");
  // The sequence from the publish acknowledgement ties the log line to the stored message.
  EXPECT_EQ(lines[0].at("stream_seq").as_int64(), static_cast<int64_t>(bad->seq));
  EXPECT_EQ(lines[0].at("trace_id"), kRemoteTrace);
  EXPECT_EQ(lines[0].at("span_id"), kRemoteSpan);
  // The payload was never decoded, so there is no command id to log; the trace ids come from the
  // headers.
  EXPECT_FALSE(lines[0].contains("command_id"));
  EXPECT_EQ(lines[1].at("subject"), "wf.cmd.service.brannow.y");
  EXPECT_EQ(lines[1].at("stream_seq").as_int64(), static_cast<int64_t>(plain->seq));
  EXPECT_FALSE(lines[1].contains("trace_id"));
  EXPECT_FALSE(lines[1].contains("span_id"));
  EXPECT_EQ(ResponseCount(), 0u);
}

// The service binary takes the setting from its environment: an answered
// command carries the trace on, and its spans reach the collector at exit.
TEST(CommandSpansBinaryTest, TheSettingTurnsSpansOnInTheService) {
  testing::NATSServer nats;
  ASSERT_FALSE(nats.Start());
  auto client = testing::ConnectJetStream(nats.URL());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_FALSE(testing::AddCommandStreams(*client->js));
  // The subscription's callback borrows the mutex and the vector, so both are declared before it.
  std::mutex mu;
  std::vector<nats::Message> responses;
  auto sub = client->conn->Subscribe("wf.resp.>", "", [&](nats::Message m) {
    std::lock_guard lk(mu);
    responses.push_back(std::move(m));
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(client->conn->Flush(Context::Background()));
  testing::RecordingHTTPServer collector;
  testing::ServiceProcess svc(testing::ProgramPath("brannow"), {},
                              {{"CONFIG_PATH", "/nonexistent/config.yaml"},
                               {"NATS_URL", nats.URL()},
                               {"SERVER_HOST", "127.0.0.1"},
                               {"SERVER_PORT", std::to_string(testing::FreePort())},
                               {"ENGINE_URL", "http://127.0.0.1:1"},
                               {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL()},
                               {"TRACING_COMMAND_SPANS", "true"}});
  ASSERT_FALSE(svc.Start());
  // The command is sent only once the service reports its subscription.
  ASSERT_TRUE(svc.WaitForStderr("Subscribed to NATS", 20s)) << svc.Stderr();
  auto ack =
      client->js->Publish(Context::Background(), "wf.cmd.service.brannow.x",
                          R"({"command_id":"c","instance_id":"i","operation":"health_check"})");
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return !responses.empty();
      },
      10s));
  // The runner takes SIGTERM over as its last start-up step, which may come
  // after the first answer: a signal before it would end the process without
  // the tracing flush.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // SigCgt is a hex mask of the caught signals, where signal n is bit n-1: SIGTERM is 15, so
        // bit 14, mask 0x4000. The offset 7 skips the label, and strtoull skips the blank after
        // it.
        std::ifstream in("/proc/" + std::to_string(svc.Pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("SigCgt:", 0) == 0) {
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
          }
        }
        return false;
      },
      10s));
  svc.Signal(SIGTERM);
  // The service has exited once Wait returns, so its last export has already been received.
  EXPECT_EQ(svc.Wait(20000ms), 0) << svc.Stderr();
  std::string traceparent;
  {
    std::lock_guard lk(mu);
    traceparent = responses[0].headers.Get("traceparent");
  }
  // A traceparent has 2 + 32 + 16 + 2 digits and three dashes, 55 characters; the trace id is the
  // 32 starting at position 3.
  ASSERT_EQ(traceparent.size(), 55u) << traceparent;
  const auto spans = Decode(collector.Requests());
  // The command and its publication; a health check runs no kubectl.
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) EXPECT_EQ(traceparent.substr(3, 32), s.trace);
  std::ignore = (*sub)->Unsubscribe();  // teardown
}

TEST(CommandSpansBinaryTest, AnUnreadableSettingEndsTheStart) {
  testing::ServiceProcess svc(testing::ProgramPath("brannow"), {},
                              {{"CONFIG_PATH", "/nonexistent/config.yaml"},
                               {"NATS_URL", "nats://127.0.0.1:1"},
                               {"TRACING_COMMAND_SPANS", "yes"}});
  // The setting accepts only true or false, so "yes" ends the process with status 1, and the
  // reported error is the setting's, not a failed NATS connection.
  EXPECT_EQ(svc.RunToEnd(20s), 1);
  auto lines = svc.StderrLines();
  // The fatal line is the second and last one written.
  ASSERT_EQ(lines.size(), 2u) << svc.Stderr();
  auto fatal = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(fatal["level"], "fatal");
  // The expected text is Russian for "Failed to load the configuration".
  EXPECT_EQ(fatal["message"], "Не удалось загрузить конфигурацию");
  EXPECT_EQ(fatal["error"], "TRACING_COMMAND_SPANS: \"yes\" is neither true nor false");
}

}  // namespace
}  // namespace brannow
