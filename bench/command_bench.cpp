// End-to-end "health_check" round trips through a real nats-server with
// JetStream: command published on the command subject, consumed by the
// service's consumer and dispatcher, response published through JetStream on
// "wf.resp.<instance>" and received by a plain subscriber.
//
//   command_bench                        # one at a time and bursts
//   command_bench --benchmark_filter=Burst
//
// Needs nats-server (NATS_SERVER_BIN or BRANNOW_NATS_SERVER names it, else it
// is looked up on PATH and in the usual places). Listens on 127.0.0.1 only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;

// The nats-server the benchmarks run against (JetStream on, temporary store);
// NATS_SERVER_BIN, when set, names the program.
testing::NATSServer::Options ServerOptions() {
  testing::NATSServer::Options opts;
  if (const char* bin = std::getenv("NATS_SERVER_BIN")) opts.binary = bin;
  return opts;
}

// Counts responses as they arrive.
struct Responses {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void Add() {
    {
      std::lock_guard lk(mu);
      ++count;
    }
    cv.notify_all();
  }
  bool WaitFor(uint64_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return count >= n; });
  }
  uint64_t Count() {
    std::lock_guard lk(mu);
    return count;
  }
};

struct Env {
  testing::NATSServer server{ServerOptions()};
  std::shared_ptr<nats::Connection> conn;
  std::shared_ptr<nats::JetStream> js;
  std::shared_ptr<nats::Subscription> sub;
  std::unique_ptr<service::Consumer> consumer;
  std::thread start;
  Responses responses;
  uint64_t next = 0;

  bool Up() {
    if (Error err = server.Start()) return Fail("nats-server did not start: " + err.Message());
    auto client = testing::ConnectJetStream(server.URL());
    if (!client.ok()) return Fail(client.error().Message());
    conn = client->conn;
    js = client->js;
    if (Error err = testing::AddCommandStreams(*js, "file")) return Fail(err.Message());
    auto s = conn->Subscribe("wf.resp.>", "", [this](nats::Message) { responses.Add(); });
    if (!s.ok()) return Fail(s.error().Message());
    sub = *s;
    auto made = service::NewConsumer(
        server.URL(), "wf.cmd.service.brannow.>", "brannow-bench",
        std::make_shared<service::DispatcherHandler>(ops::NewHandler("brannow")),
        Logger([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }));
    if (!made.ok()) return Fail(made.error().Message());
    consumer = std::move(*made);
    start = std::thread([this] {
      Error err = consumer->Start(Context::Background());
      if (err) std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    });
    if (!consumer->Ready().WaitFor(10s)) return Fail("consumer not ready");
    return true;
  }

  ~Env() {
    if (consumer) std::ignore = consumer->Close();  // never fails; a destructor cannot report
    if (start.joinable()) start.join();
    consumer.reset();
    sub.reset();
    if (conn) conn->Close();
  }

  std::string Command() {
    uint64_t i = next++;
    return R"({"command_id":"c-)" + std::to_string(i) + R"(","instance_id":"bench-)" +
           std::to_string(i) + R"(","token_id":"t","node_id":"n","operation":"health_check"})";
  }

  static bool Fail(const std::string& why) {
    std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
    return false;
  }
};

Env* env = nullptr;

// One command at a time: publish through JetStream (waiting for the stream's
// acknowledgement), then wait for its response.
void BM_HealthCheckRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t want = env->responses.Count() + 1;
    auto ack =
        env->js->Publish(Context::Background(), "wf.cmd.service.brannow.bench", env->Command());
    if (!ack.ok() || !env->responses.WaitFor(want, 10s)) {
      state.SkipWithError("no response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthCheckRoundTrip)->UseRealTime()->MinTime(2.0);

// A burst: state.range(0) commands published at once (plain publications
// that the command stream captures), then wait for every response.
void BM_HealthCheckBurst(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    uint64_t want = env->responses.Count() + static_cast<uint64_t>(n);
    for (int64_t i = 0; i < n; ++i) {
      if (Error err = env->conn->Publish("wf.cmd.service.brannow.bench", env->Command())) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    if (!env->responses.WaitFor(want, 120s)) {
      state.SkipWithError("responses missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HealthCheckBurst)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reading one typical command payload.
void BM_DecodeCommand(benchmark::State& state) {
  const std::string payload =
      R"({"command_id":"0b5c2f0e-8a43-4d6b-9a51-1f0c7e2d9b11","command_type":"execute",)"
      R"("instance_id":"wf-1234","token_id":"tok-99","node_id":"create-sa",)"
      R"("service_name":"brannow","operation":"create-sa",)"
      R"("input_variables":{"name":"vault-auth","namespace":"vault","labels":{"a":"b"}},)"
      R"("created_at":"2026-12-30T04:05:06.123456789Z","expires_at":"2026-12-30T05:05:06Z",)"
      R"("retry_count":0,"max_retries":3})";
  for (auto _ : state) {
    auto cmd = DecodeWorkflowCommand(payload);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeCommand);

// Writing one health_check response.
void BM_EncodeResponse(benchmark::State& state) {
  ServiceResponse r = ops::NewHandler("brannow").HandleCommand(Context::Background(), [] {
    WorkflowCommand c;
    c.CommandID = "0b5c2f0e-8a43-4d6b-9a51-1f0c7e2d9b11";
    c.InstanceID = "wf-1234";
    c.TokenID = "tok-99";
    c.NodeID = "health";
    c.Operation = "health_check";
    return c;
  }());
  for (auto _ : state) {
    std::string out = EncodeServiceResponse(r);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeResponse);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env e;
  if (!e.Up()) return 1;
  env = &e;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env = nullptr;
  return 0;
}
