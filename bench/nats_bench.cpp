// Throughput and latency of the NATS client against a real nats-server on
// loopback (started here, JetStream on, store in a temporary directory):
//   - core publish (fire and forget, flushed at the end of each batch),
//   - request/reply round trips,
//   - sequential JetStream publications, each waiting for its acknowledgement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <tuple>

#include "nats/connection.h"
#include "nats/jetstream.h"
#include "testing/nats_server.h"

namespace {

using namespace brannow;
using namespace brannow::nats;

std::string g_url;

std::shared_ptr<Connection> Connect(benchmark::State& state) {
  auto c = Connection::Connect(g_url);
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return nullptr;
  }
  return *c;
}

void BM_CorePublish(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (auto err = conn->Publish("bench.core", payload)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  if (auto err = conn->Flush(Context::Background())) state.SkipWithError(err.Message().c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CorePublish)->Arg(16)->Arg(128)->Arg(1024)->UseRealTime();

void BM_RequestReply(benchmark::State& state) {
  auto conn = Connect(state);
  auto responderConn = Connect(state);
  if (!conn || !responderConn) return;
  auto sub = responderConn->Subscribe("bench.echo", "", [&](Message m) {
    std::ignore = responderConn->Publish(m.reply, m.data);  // a lost echo fails the Request
  });
  if (auto err = responderConn->Flush(Context::Background())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::string payload(128, 'r');
  for (auto _ : state) {
    auto r = conn->Request(Context::Background(), "bench.echo", payload);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestReply)->UseRealTime();

void BM_JetStreamPublishSequential(benchmark::State& state) {
  auto conn = Connect(state);
  if (!conn) return;
  auto js = JetStream::New(conn);
  auto s = (*js)->AddOrUpdateStream(Context::Background(),
                                    {"BENCH", {"bench.js.>"}, state.range(0) ? "file" : "memory"});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  std::string payload(256, 'j');
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto a = (*js)->Publish(ctx, "bench.js.resp", payload);
    if (!a) {
      state.SkipWithError(a.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::ignore = (*js)->DeleteStream(Context::Background(), "BENCH");  // teardown
}
BENCHMARK(BM_JetStreamPublishSequential)
    ->ArgName("file")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  brannow::testing::NATSServer srv;
  if (Error err = srv.Start()) {
    std::cerr << "cannot start nats-server: " << err.Message() << "\n";
    return 1;
  }
  g_url = srv.URL();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
