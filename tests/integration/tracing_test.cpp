// Tracing end to end: the W3C context of a command reaching its handler
// through a real nats-server, and the built binary's fatal tracing start-up
// failures.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <thread>
#include <tuple>

#include "otel/propagation.h"
#include "otel/trace.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "service/tracing_flush.h"
#include "servicekit/telemetry.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;

// Sends commands through a real nats-server to a consumer in the same process and checks that the
// trace context and baggage in their headers reach the handler; it then runs the built binary with
// bad tracing settings and expects exit status 1. Recorder is the handler: under mu it saves the
// id, span context and baggage of a command, and the test thread polls and reads the list under
// the same mutex. Tracing has to be set up before the consumer starts, and the consumer closed and
// joined before tracing is flushed and reset.
class Recorder : public service::CommandHandler {
 public:
  service::HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    std::lock_guard lk(mu);
    seen.push_back(
        {cmd.CommandID, otel::SpanContextFromContext(ctx), otel::BaggageFromContext(ctx)});
    return {};
  }
  struct Seen {
    std::string id;
    otel::SpanContext parent;
    otel::Baggage baggage;
  };
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST(TracingEndToEndTest, CommandTraceContextReachesTheHandler) {
  testing::NATSServer server;
  ASSERT_FALSE(server.Start());
  auto client = testing::ConnectJetStream(server.URL());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_FALSE(testing::AddCommandStreams(*client->js));

  TracingOptions opts;
  // The port is drawn once, in the capture, so repeated lookups give the same endpoint. Other
  // names read as unset, which keeps the variables of the machine out of the test.
  opts.env = [port = std::to_string(testing::FreePort())](
                 const std::string& k) -> std::optional<std::string> {
    if (k == "OTEL_EXPORTER_OTLP_ENDPOINT") return "http://127.0.0.1:" + port;
    return std::nullopt;
  };
  opts.diag = Logger([](std::string_view) {});
  auto shutdown = InitTracing(Context::Background(), "brannow", opts);
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Message();

  auto handler = std::make_shared<Recorder>();
  auto consumer = service::NewConsumer(server.URL(), "wf.cmd.service.brannow.>", "q", handler,
                                       Logger([](std::string_view) {}));
  ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
  Error startErr;
  // Start is joined only after Close, so it needs its own thread. startErr is written there and
  // read after the join, hence no lock.
  std::thread start([&] { startErr = (*consumer)->Start(Context::Background()); });
  ASSERT_TRUE((*consumer)->Ready().WaitFor(10s));

  const std::string tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  nats::Headers full, capital;
  full.Add("traceparent", tp);
  full.Add("tracestate", "congo=t61rcWkgMzE");
  full.Add("baggage", "tenant=acme%20corp");
  // Differs from the first set in the capital T alone. The handler is expected to see no parent,
  // so the header name is matched by exact case.
  capital.Add("Traceparent", tp);
  // The cast gives the null entry the same pair type as the other two; without it the list has no
  // common element type and does not compile.
  for (auto [id, headers] : {std::pair{"with", &full}, std::pair{"capital", &capital},
                             std::pair{"none", static_cast<nats::Headers*>(nullptr)}}) {
    auto ack = client->js->Publish(Context::Background(), "wf.cmd.service.brannow.x",
                                   std::string("{\"command_id\":\"") + id + "\"}", headers);
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
  }
  // The result is not looked at here: after a timeout the size check further down reports the
  // failure, once the consumer has been stopped.
  testing::WaitFor(
      [&] {
        std::lock_guard lk(handler->mu);
        return handler->seen.size() == 3;
      },
      5s);
  std::ignore = (*consumer)->Close();  // never fails
  start.join();
  EXPECT_FALSE(startErr) << startErr.Message();
  std::ostringstream out;
  service::FlushTracing(*shutdown, out);
  EXPECT_EQ(out.str(), "");
  // Propagator and provider are process-wide, so they are cleared for tests that run later in the
  // same program.
  otel::SetTextMapPropagator(nullptr);
  otel::SetTracerProvider(nullptr);

  std::lock_guard lk(handler->mu);
  ASSERT_EQ(handler->seen.size(), 3u);
  // Entries are matched by id, so the order of delivery does not matter.
  for (const auto& s : handler->seen) {
    if (s.id == "with") {
      EXPECT_TRUE(s.parent.IsValid());
      EXPECT_TRUE(s.parent.remote);
      // The last field of traceparent, 01, has the sampled bit set.
      EXPECT_TRUE(s.parent.IsSampled());
      EXPECT_EQ(s.parent.trace_id.Hex(), "0af7651916cd43dd8448eb211c80319c");
      EXPECT_EQ(s.parent.span_id.Hex(), "b7ad6b7169203331");
      EXPECT_EQ(s.parent.trace_state.Header(), "congo=t61rcWkgMzE");
      ASSERT_NE(s.baggage.Get("tenant"), nullptr);
      // Baggage values are percent-encoded in the header: acme%20corp arrives as "acme corp".
      EXPECT_EQ(s.baggage.Get("tenant")->value, "acme corp");
    } else {
      EXPECT_FALSE(s.parent.IsValid()) << s.id;
      EXPECT_TRUE(s.baggage.empty()) << s.id;
    }
  }
}

TEST(TracingBinaryTest, TracingSetUpFailuresAreFatal) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string error_prefix;
  };
  const Case cases[] = {
      {{{"OTEL_TRACES_SAMPLER_ARG", "abc"}}, "parsing OTEL_TRACES_SAMPLER_ARG: "},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
        {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}},
       "creating OTLP trace exporter: "},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and two more variables are added for the run.
    auto env = c.env;
    // This file does not exist, yet the fatal line expected below is the tracing one: a missing
    // config file must not end the start-up first.
    env["CONFIG_PATH"] = "/nonexistent/config.yaml";
    env["NATS_URL"] = "nats://127.0.0.1:1";
    testing::ServiceProcess svc(testing::ProgramPath("brannow"), {}, env);
    EXPECT_EQ(svc.RunToEnd(20s), 1);
    auto lines = svc.StderrLines();
    // ASSERT rather than EXPECT, since lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u) << svc.Stderr();
    auto fatal = boost::json::parse(lines[1]).as_object();
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["message"], "Ошибка инициализации tracing");
    std::string err(fatal["error"].as_string());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text may vary with the cause.
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << err;
    EXPECT_EQ(svc.Stdout(), "");
  }
}

}  // namespace
}  // namespace brannow
