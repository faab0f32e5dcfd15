// Throughput and latency of the NATS client against a real nats-server on
// loopback (started here, JetStream on, store in a temporary directory):
//   - core publish (fire and forget, flushed at the end of each batch),
//   - request/reply round trips,
//   - sequential JetStream publications, each waiting for its acknowledgement.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "nats/connection.h"
#include "nats/jetstream.h"

extern char** environ;

namespace {

using namespace brannow;
using namespace brannow::nats;

std::string g_url;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ServerBinary() {
  if (const char* e = std::getenv("BRANNOW_NATS_SERVER")) return e;
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

struct Server {
  pid_t pid = -1;
  std::string dir;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool Start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brannow-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir = tmpl;
    int port = FreePort();
    std::vector<std::string> args = {ServerBinary(),       "-a",  "127.0.0.1", "-p",
                                     std::to_string(port), "-js", "-sd",       dir + "/store"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir + "/server.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    g_url = "nats://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 500; ++i) {
      auto c = Connection::Connect(g_url);
      if (c) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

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
  conn->Flush(Context::Background());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CorePublish)->Arg(16)->Arg(128)->Arg(1024)->UseRealTime();

void BM_RequestReply(benchmark::State& state) {
  auto conn = Connect(state);
  auto responder_conn = Connect(state);
  if (!conn || !responder_conn) return;
  auto sub = responder_conn->Subscribe(
      "bench.echo", "", [&](Message m) { responder_conn->Publish(m.reply, m.data); });
  responder_conn->Flush(Context::Background());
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
  (*js)->DeleteStream(Context::Background(), "BENCH");
}
BENCHMARK(BM_JetStreamPublishSequential)
    ->ArgName("file")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  if (!srv.Start()) {
    std::cerr << "cannot start nats-server\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
