/*
 * Checks how tracing is configured from environment variables, installed process-wide and shut
 * down. Each test passes a fixed map of variables to Init, whose hooks capture the provider and
 * the exporter URL, and then looks at the error, the sampler, the resource or the spans that
 * result. The later tests export to a local recording HTTP server and end through
 * service::FlushTracing, which runs the shutdown that Init returned and prints a failure to the
 * given stream.
 */
#include "servicekit/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "otel/propagation.h"
#include "service/tracing_flush.h"
#include "testing/protobuf_wire.h"
#include "testing/recording_http_server.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The hooks in Init fill this in, so the fields are read only once the set-up is known to have
// succeeded.
struct Built {
  std::shared_ptr<otel::TracerProvider> tp;
  std::string url;
};

// InitTracing with exactly vars as the environment; what it built is recorded.
Result<TracingShutdown> Init(std::map<std::string, std::string> vars, Built* built = nullptr,
                             const std::string& name = "brannow") {
  TracingOptions o;
  // The lookup owns the map, so it stays valid after Init returns. A missing name gives nullopt
  // but a name mapped to "" gives an empty string, which keeps unset and set-but-empty apart.
  o.env = [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  o.diag = Logger([](std::string_view) {});
  o.on_provider = [built](const std::shared_ptr<otel::TracerProvider>& tp) {
    if (built) built->tp = tp;
  };
  o.on_exporter = [built](const otlp::OTLPHTTPExporter& e) {
    if (built) built->url = e.URL();
  };
  return InitTracing(Context::Background(), name, std::move(o));
}

class TelemetryTest : public ::testing::Test {
 protected:
  // Both globals outlive a test. FailureRegistersNothing compares the provider with the no-op one
  // and would fail if an earlier test left its own installed.
  void TearDown() override {
    otel::SetTracerProvider(nullptr);
    otel::SetTextMapPropagator(nullptr);
  }
};

// An absent key gives a readable mismatch instead of a null dereference; std::get throws if the
// attribute is not a string.
std::string Text(const otel::Resource& r, const std::string& key) {
  auto* v = r.Get(key);
  return v ? std::get<std::string>(*v) : "<absent>";
}

TEST_F(TelemetryTest, Defaults) {
  Built b;
  auto sd = Init({}, &b, "svc-a");
  ASSERT_TRUE(sd.ok()) << sd.error().Message();
  EXPECT_EQ(b.url, "http://otel-collector:4318/v1/traces");
  const auto& res = b.tp->GetResource();
  EXPECT_EQ(res.schema_url, "https://opentelemetry.io/schemas/1.32.0");
  EXPECT_EQ(Text(res, "service.name"), "svc-a");
  EXPECT_EQ(Text(res, "service.version"), "1.0.0");
  EXPECT_EQ(Text(res, "deployment.environment.name"), "development");
  EXPECT_EQ(Text(res, "k8s.cluster.name"), "docker-desktop");
  EXPECT_EQ(res.attributes.size(), 4u);
  EXPECT_EQ(otel::GetTracerProvider(), b.tp);
  EXPECT_THAT(b.tp->GetSampler().Description(),
              StartsWith("ParentBased{root:TraceIDRatioBased{1}"));
}

TEST_F(TelemetryTest, SamplerArgument) {
  struct Case {
    std::string arg;
    std::string root;  // expected description of the root sampler; empty: error
  };
  // A leading number is enough, so "0.5abc" gives 0.5 and "1e-1x" gives 0.1, and blanks before it
  // are skipped. Values outside 0 to 1 are accepted and described as given. An empty argument
  // means ratio 1, while text that does not start with a number, such as "- 1", is an error.
  const Case cases[] = {
      {"0.25", "TraceIDRatioBased{0.25}"},
      {"0.5abc", "TraceIDRatioBased{0.5}"},
      {" \t0.5", "TraceIDRatioBased{0.5}"},
      {"2", "TraceIDRatioBased{2}"},
      {"-1", "TraceIDRatioBased{-1}"},
      {"1e-1x", "TraceIDRatioBased{0.1}"},
      {"", "TraceIDRatioBased{1}"},
      {"abc", ""},
      {".", ""},
      {"- 1", ""},
  };
  for (const auto& c : cases) {
    Built b;
    auto sd = Init({{"OTEL_TRACES_SAMPLER_ARG", c.arg}}, &b);
    if (c.root.empty()) {
      ASSERT_FALSE(sd.ok()) << c.arg;
      EXPECT_THAT(sd.error().Message(), StartsWith("parsing OTEL_TRACES_SAMPLER_ARG: ")) << c.arg;
      continue;
    }
    ASSERT_TRUE(sd.ok()) << c.arg << ": " << sd.error().Message();
    // Matching from "{root:" to the comma ties the text to the root sampler, not to another part
    // of the description.
    EXPECT_THAT(b.tp->GetSampler().Description(), HasSubstr("{root:" + c.root + ",")) << c.arg;
  }
}

TEST_F(TelemetryTest, RatioEndsAtTheProcessWideTracer) {
  struct Case {
    std::string arg;
    bool root_sampled;
  };
  // Ratios beyond either end make the outcome certain: 2 samples all 50 roots and -1 samples none,
  // so no random trace ID can upset the loop.
  for (const Case& c : {Case{"2", true}, Case{"-1", false}}) {
    auto sd = Init({{"OTEL_TRACES_SAMPLER_ARG", c.arg}});
    ASSERT_TRUE(sd.ok());
    auto tracer = otel::GetTracerProvider()->GetTracer("t");
    for (int i = 0; i < 50; ++i) {
      auto span = tracer->StartSpan("root");
      EXPECT_EQ(span->GetContext().IsSampled(), c.root_sampled);
      EXPECT_EQ(span->IsRecording(), c.root_sampled);
    }
    // A sampled remote parent is followed whatever the ratio.
    otel::SpanContext parent;
    // Both IDs must be non-zero, as OpenTelemetry treats a zero ID as an invalid parent and the
    // child would then fall to the root sampler.
    parent.trace_id = otel::NewTraceID();
    parent.span_id = otel::NewSpanID();
    parent.flags = otel::kTraceFlagSampled;
    auto child = tracer->StartSpan(
        "child", otel::ContextWithRemoteSpanContext(Context::Background(), parent));
    EXPECT_TRUE(child->GetContext().IsSampled());
    EXPECT_EQ(child->GetContext().trace_id, parent.trace_id);
    std::ostringstream out;
    // The test starts no collector, so the wait is kept short and the output goes unchecked.
    service::FlushTracing(*sd, out, 100ms);
  }
}

TEST_F(TelemetryTest, ResourceMerging) {
  Built b;
  // The name given to Init beats both service names here, and the empty ENVIRONMENT falls back to
  // "development", which in turn beats the "x" in the list. "plat%20form" is percent-decoded, and
  // "broken", having no equals sign, is dropped without failing the set-up.
  auto sd = Init({{"OTEL_RESOURCE_ATTRIBUTES",
                   "service.name=other,team=plat%20form,broken,deployment.environment.name=x"},
                  {"OTEL_SERVICE_NAME", "from-env"},
                  {"ENVIRONMENT", ""},
                  {"CLUSTER_NAME", "prod-1"}},
                 &b);
  ASSERT_TRUE(sd.ok());
  const auto& res = b.tp->GetResource();
  EXPECT_EQ(Text(res, "service.name"), "brannow");
  EXPECT_EQ(Text(res, "team"), "plat form");
  EXPECT_EQ(Text(res, "deployment.environment.name"), "development");
  EXPECT_EQ(Text(res, "k8s.cluster.name"), "prod-1");
  // Four standard attributes plus team; the overridden keys are merged, not repeated.
  EXPECT_EQ(res.attributes.size(), 5u);
  EXPECT_EQ(res.schema_url, otel::kSemConvSchemaURL);
}

TEST_F(TelemetryTest, FailureRegistersNothing) {
  // The certificate file does not exist, so building the exporter fails, and the global provider
  // must still be the no-op one afterwards.
  auto sd = Init({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
                  {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "/nonexistent/c.pem"}});
  ASSERT_FALSE(sd.ok());
  EXPECT_THAT(sd.error().Message(), StartsWith("creating OTLP trace exporter: "));
  EXPECT_EQ(otel::GetTracerProvider(), otel::TracerProvider::Noop());
  auto bad = Init({{"OTEL_TRACES_SAMPLER_ARG", "abc"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(otel::GetTracerProvider(), otel::TracerProvider::Noop());
}

TEST_F(TelemetryTest, SpansReachTheCollectorAndShutdownFlushes) {
  testing::RecordingHTTPServer collector;
  auto sd = Init({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL() + "/otlp"}});
  ASSERT_TRUE(sd.ok());
  auto tracer = otel::GetTracerProvider()->GetTracer("t");
  tracer->StartSpan("queued")->End();
  std::ostringstream out;
  service::FlushTracing(*sd, out);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(collector.RequestCount(), 1u);
  // The endpoint's own path is kept and the traces path is appended to it.
  EXPECT_EQ(collector.Requests()[0].target, "/otlp/v1/traces");
  auto body = testing::WireMessage::Parse(collector.Requests()[0].body);
  ASSERT_TRUE(body);
  // In the OTLP request this walks resource spans (1), scope spans (2) and spans (2) to the span's
  // name (5).
  EXPECT_EQ(body->Message(1).Messages(2)[0].Messages(2)[0].Bytes(5), "queued");
}

TEST_F(TelemetryTest, ShutdownWithNothingQueuedReturnsAtOnceAndPrintsNothing) {
  testing::RecordingHTTPServer collector;
  // Any export would hang on this server until the deadline, so a quick return with zero requests
  // shows that none was tried.
  collector.Respond(testing::CannedResponse::NeverAnswer());
  auto sd = Init({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL()}});
  ASSERT_TRUE(sd.ok());
  std::ostringstream out;
  // A 20 s deadline: returning well before it shows that nothing was waited for.
  const auto start = SteadyClock::now();
  service::FlushTracing(*sd, out, 20s);
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(collector.RequestCount(), 0u);
}

TEST_F(TelemetryTest, ShutdownPastItsDeadlinePrintsOneLine) {
  testing::RecordingHTTPServer collector;
  collector.Respond(testing::CannedResponse::NeverAnswer());
  auto sd = Init({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL()}});
  ASSERT_TRUE(sd.ok());
  // Ending the span leaves something to export, so the flush has to wait on a server that never
  // answers until its 300 ms run out.
  otel::GetTracerProvider()->GetTracer("t")->StartSpan("stuck")->End();
  std::ostringstream out;
  const auto start = SteadyClock::now();
  service::FlushTracing(*sd, out, 300ms);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_EQ(out.str(), "TracerProvider shutdown: context deadline exceeded\n");
}

}  // namespace
}  // namespace brannow
