// Tracing figures:
//   - the cost of ExtractNatsTraceContext per command, with the W3C
//     propagator installed, for a message without and with trace headers;
//   - the consumer's handling of one health_check (publication and
//     acknowledgement stubbed out) with command spans off and on, the spans
//     going to the batching processor over an exporter that drops them;
//   - export throughput of the batching processor (default sizes) into a
//     loopback OTLP receiver, in spans per second;
//   - resident memory of the idle service with tracing set up against an HTTP
//     endpoint, for this build and, when BRANNOW_BASELINE names another
//     build of the service, for that one.
// Prints figures; asserts nothing.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

#include "otel/batch_processor.h"
#include "otel/propagation.h"
#include "otlp/exporter.h"
#include "service/consumer.h"
#include "servicekit/trace.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;

// The header present is not a trace header, so this measures a lookup that finds nothing in a
// message that does have headers. The propagator is global: it is installed before the loop and
// removed after it, so that later benchmarks start without one.
void BM_ExtractWithoutTraceHeaders(benchmark::State& state) {
  otel::SetTextMapPropagator(otel::NewW3CPropagator());
  nats::Message msg;
  // The message is built by hand and not parsed from the wire, so the flag has to be set along
  // with the headers.
  msg.has_headers = true;
  msg.headers.Add("Nats-Msg-Id", "abc");
  for (auto _ : state)
    benchmark::DoNotOptimize(ExtractNatsTraceContext(Context::Background(), msg));
  otel::SetTextMapPropagator(nullptr);
}
BENCHMARK(BM_ExtractWithoutTraceHeaders);

// The counterpart with a full set of headers: a traceparent, a tracestate of two entries and a
// baggage of two, one with a percent-encoded value. The difference from the benchmark above is
// what real trace headers add per command.
void BM_ExtractWithTraceHeaders(benchmark::State& state) {
  otel::SetTextMapPropagator(otel::NewW3CPropagator());
  nats::Message msg;
  msg.has_headers = true;
  msg.headers.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  msg.headers.Add("tracestate", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  msg.headers.Add("baggage", "tenant=acme,user=alice%20b");
  for (auto _ : state)
    benchmark::DoNotOptimize(ExtractNatsTraceContext(Context::Background(), msg));
  otel::SetTextMapPropagator(nullptr);
}
BENCHMARK(BM_ExtractWithTraceHeaders);

// A health_check command held in memory. Its acknowledgement methods succeed at once and its
// accessors return references to members, so one object can be handled again and again with no
// transport cost in the figure.
class BenchMessage : public service::CommandMessage {
 public:
  BenchMessage() {
    headers_.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  }
  const std::string& Subject() const override { return subject_; }
  const service::Headers& HeaderFields() const override { return headers_; }
  const std::string& Data() const override { return data_; }
  Error Ack() override { return {}; }
  Error Nak(Duration) override { return {}; }
  Error InProgress() override { return {}; }
  // Fixed values; num_delivered of 1 presents every pass through the loop as a first delivery,
  // never as a redelivery.
  Result<service::MessageMetadata> Metadata() const override {
    service::MessageMetadata md;
    md.stream = "COMMANDS";
    md.stream_seq = 7;
    md.num_delivered = 1;
    return md;
  }

 private:
  std::string subject_ = "wf.cmd.service.brannow.bench";
  std::string data_ = R"({"command_id":"c-1","instance_id":"i-1","operation":"health_check"})";
  service::Headers headers_;
};

// Plays both roles the consumer needs, source of commands and publisher of responses. Subscribing
// returns an error because the benchmark hands messages to the consumer directly, so nothing here
// can deliver one.
class BenchSource : public service::CommandSource, public service::ResponsePublisher {
 public:
  Result<std::unique_ptr<service::CommandSubscription>> QueueSubscribe(
      std::string_view, std::string_view, Deliver, service::DeliveryFacts*) override {
    return MakeError("not used");
  }
  bool IsConnected() const override { return true; }
  uint64_t Reconnects() const override { return 0; }
  Error Flush(const Context&) override { return {}; }
  void Close() override {}
  service::PublishResult Publish(const Context&, std::string_view, std::string_view payload,
                                 const service::Headers* headers) override {
    // Uses the sizes of the payload and the headers, so that the compiler cannot discard the work
    // of preparing a response that goes nowhere.
    benchmark::DoNotOptimize(payload.size() + (headers ? headers->size() : 0));
    return {};
  }
  service::ResponseLimits Limits() override { return {}; }
};

// Reports success without sending, which leaves the batching in the measurement but no network or
// encoding.
struct DropExporter : otel::SpanExporter {
  Error Export(const Context&, const std::vector<otel::SpanData>& batch) override {
    benchmark::DoNotOptimize(batch.size());
    return {};
  }
  Error Shutdown(const Context&) override { return {}; }
};

// The provider and processor are set up the same way for both settings, so the two benchmarks
// differ only in command_spans.
void HandleCommands(benchmark::State& state, bool spans) {
  otel::SetTextMapPropagator(otel::NewW3CPropagator());
  otel::BatchSpanProcessorOptions bo;
  bo.diag = Logger([](std::string_view) {});
  otel::TracerProviderOptions to;
  to.processor = std::make_shared<otel::BatchSpanProcessor>(std::make_shared<DropExporter>(), bo);
  auto tp = otel::TracerProvider::New(std::move(to));
  // The provider is not handed to the consumer, so registering it globally is what makes it
  // reachable from there; it has to happen before the consumer is built.
  otel::SetTracerProvider(tp);
  {
    // Consumer and source live in this inner block so that they are gone before the provider is
    // shut down and the globals are cleared.
    auto source = std::make_shared<BenchSource>();
    service::ConsumerOptions opts;
    opts.command_spans = spans;
    // The same object is passed twice, once as the source and once as the publisher.
    service::Consumer consumer(
        source, source, "wf.cmd.service.brannow.>", "brannow",
        std::make_shared<service::DispatcherHandler>(ops::NewHandler("brannow")),
        Logger([](std::string_view) {}), opts);
    BenchMessage msg;
    for (auto _ : state) consumer.handleMessage(msg);
  }
  std::ignore = tp->Shutdown(Context::Background());  // drops what is queued
  otel::SetTracerProvider(nullptr);
  otel::SetTextMapPropagator(nullptr);
}

void BM_HandleCommandSpansOff(benchmark::State& state) { HandleCommands(state, false); }
BENCHMARK(BM_HandleCommandSpansOff);
void BM_HandleCommandSpansOn(benchmark::State& state) { HandleCommands(state, true); }
BENCHMARK(BM_HandleCommandSpansOn);

// Creates spans as fast as one thread can for three seconds, then shuts down and reads the totals.
// The processor is kept in bsp because its counters are needed after the provider has been shut
// down.
void ExportThroughput() {
  testing::RecordingHTTPServer receiver;
  // The lookup finds no variable at all, so settings in the caller's shell cannot change the run;
  // the endpoint is the receiver's URL given here.
  auto o = otlp::ExporterOptionsFromEnvironment([](const std::string&) { return std::nullopt; },
                                                receiver.URL(), Logger([](std::string_view) {}));
  auto exp = otlp::OTLPHTTPExporter::New(std::move(o));
  if (!exp.ok()) {
    std::fprintf(stderr, "exporter: %s\n", exp.error().Message().c_str());
    return;
  }
  otel::BatchSpanProcessorOptions bo;  // 2048 / 512 / 5 s / 30 s
  bo.diag = Logger([](std::string_view) {});
  auto bsp = std::make_shared<otel::BatchSpanProcessor>(*exp, bo);
  otel::TracerProviderOptions to;
  to.processor = bsp;
  to.resource.attributes = {{"service.name", std::string("brannow")}};
  auto tp = otel::TracerProvider::New(std::move(to));
  auto tracer = tp->GetTracer("bench");
  const auto start = std::chrono::steady_clock::now();
  uint64_t made = 0;
  // There is no pause between spans, so they can be made faster than they are exported; spans made
  // and spans exported are therefore reported separately, along with those dropped.
  while (std::chrono::steady_clock::now() - start < 3s) {
    auto s = tracer->StartSpan("operation");
    s->SetAttribute("operation", std::string("create-sa"));
    s->SetAttribute("attempt", int64_t{1});
    s->End();
    ++made;
  }
  // Gives the processor up to 10 s to send what it still holds before the counters are read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  if (auto err = tp->Shutdown(ctx)) {
    // The figures below are read back from the processor, so a late shutdown
    // lowers them truthfully; the note says why.
    std::printf("note: shutdown: %s\n", err.Message().c_str());
  }
  // Taken after the shutdown, so the time spent emptying the queue counts: 350000 spans exported
  // over 3.5 s print as 100000/s, not as 350000 over the 3 s of the loop.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "batching processor into a loopback OTLP receiver: %llu spans made, %llu exported, "
      "%llu dropped, %zu requests, %.0f exported spans/s\n",
      static_cast<unsigned long long>(made), static_cast<unsigned long long>(bsp->Exported()),
      static_cast<unsigned long long>(bsp->Dropped()), receiver.RequestCount(),
      bsp->Exported() / secs);
}

// Has to be called while the process is alive; without a VmRSS line it returns -1. The number is
// in the kernel's kB units, with the unit itself ignored by stol.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The median idle resident memory of program over seven runs (single runs
// differ by up to ±150 KiB with the code pages the kernel maps around each
// page fault).
long IdleRss(const std::string& program, const std::string& natsURL, const std::string& collector) {
  // One entry per fresh process. The function gives up with -1 as soon as one process fails to
  // start or to become ready, so a median never rests on fewer than seven runs.
  std::vector<long> runs;
  for (int i = 0; i < 7; ++i) {
    const uint16_t port = testing::FreePort();
    testing::ServiceProcess svc(program, {},
                                {{"NATS_URL", natsURL},
                                 {"SERVER_HOST", "127.0.0.1"},
                                 {"SERVER_PORT", std::to_string(port)},
                                 {"ENGINE_URL", "http://127.0.0.1:1"},
                                 {"CONFIG_PATH", "/nonexistent/config.yaml"},
                                 {"OTEL_EXPORTER_OTLP_ENDPOINT", collector}});
    if (svc.Start()) return -1;
    bool ready = testing::WaitFor(
        [&] {
          auto r = testing::HTTPGet(port, "/ready", 1s);
          return r.ok() && r->result_int() == 200;
        },
        20s);
    if (!ready) return -1;
    // Waits out the work that follows readiness, so that the reading is of an idle service.
    std::this_thread::sleep_for(1s);
    runs.push_back(RssKiB(svc.Pid()));
    // Each service is told to stop and waited for before the next one starts, since they use the
    // same server and collector.
    svc.Signal(SIGTERM);
    svc.Wait(20s);
  }
  std::sort(runs.begin(), runs.end());
  // With seven sorted values this is index 3, the fourth smallest.
  return runs[runs.size() / 2];
}

// Both builds are measured against the same server and the same collector, this build first, so
// the program is the only thing that differs in the set-up.
void IdleMemory() {
  testing::NATSServer nats;
  if (Error e = nats.Start()) {
    std::fprintf(stderr, "nats-server: %s\n", e.Message().c_str());
    return;
  }
  testing::RecordingHTTPServer collector;
  const long now = IdleRss(testing::ProgramPath("brannow"), nats.URL(), collector.URL());
  std::printf("RSS idle, tracing against an HTTP endpoint: %ld KiB (this build)\n", now);
  // Without the variable only this build is measured. The difference is this build less the other:
  // 20500 KiB against 20000 KiB prints as +500 KiB, meaning this build uses more.
  if (const char* base = std::getenv("BRANNOW_BASELINE")) {
    const long before = IdleRss(base, nats.URL(), collector.URL());
    std::printf("RSS idle, same set-up: %ld KiB (%s), difference %+ld KiB\n", before, base,
                now - before);
  }
}

}  // namespace

// Initialize takes the --benchmark_ flags out of the arguments. They affect the registered
// benchmarks only: the export and memory figures are plain functions and run afterwards, whatever
// the filter selects.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ExportThroughput();
  IdleMemory();
  return 0;
}
