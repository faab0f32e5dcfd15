// Throughput and latency of the NATS client against a real nats-server on
// loopback (started here, JetStream on, store in a temporary directory):
//   - core publish (fire and forget, flushed at the end of each batch),
//   - request/reply round trips,
//   - sequential JetStream publications, each waiting for its acknowledgement.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <tuple>

#include "core/event_loop.h"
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

// Request and answer on one connection that shares the process's event loop
// while a callback of another subscription on it is blocked (Arg 1) or not
// (Arg 0): callbacks run on their subscription's delivery thread, so the
// blocked one must not change the round trip.
void BM_RequestReplyBesideABlockedCallback(benchmark::State& state) {
  ConnectOptions o;
  o.loop = &EventLoop::Process();
  auto c = Connection::Connect(g_url, o);
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  auto conn = *c;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocked{false};
  auto slow = conn->Subscribe("bench.slow", "", [&blocked, released](Message) {
    blocked = true;
    released.wait();
  });
  auto echo = conn->Subscribe("bench.echo2", "", [conn](Message m) {
    // a lost echo stalls the round and shows in the figures
    std::ignore = conn->Publish(m.reply, m.data);
  });
  if (!slow || !echo) {
    state.SkipWithError("subscribe failed");
    return;
  }
  if (state.range(0) == 1) {
    std::ignore = conn->Publish("bench.slow", "x");  // the wait below notices a loss
    while (!blocked) std::this_thread::yield();
  }
  std::string payload(128, 'r');
  for (auto _ : state) {
    auto r = conn->Request(Context::Background(), "bench.echo2", payload);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  release.set_value();
  state.SetItemsProcessed(state.iterations());
  conn->Close();
}
BENCHMARK(BM_RequestReplyBesideABlockedCallback)->Arg(0)->Arg(1)->UseRealTime();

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
