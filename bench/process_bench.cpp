// The runner's own cost around a child: start, capture, reap; and what a
// hostile kubectl output costs a command: time from the tool's exit to the
// answer, the peak and the held resident memory, and the answer's size.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/process.h"
#include "core/strings.h"
#include "ops/handler.h"
#include "servicekit/messages.h"
#include "testing/fake_kubectl.h"

namespace {

using brannow::Context;
using brannow::ProcessSpec;
using brannow::RunProcess;

void BM_NoOpChild(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = "true";  // looked up on PATH at every run, as kubectl is
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), spec);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoOpChild)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NoOpChildWithInput(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.stdin_text = std::string(600, 'm');  // a manifest's size
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), spec);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoOpChildWithInput)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A child that writes state.range(0) MiB to standard output and a tenth of
// that to standard error.
void BM_LargeOutput(benchmark::State& state) {
  const auto mib = state.range(0);
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "head -c " + std::to_string(mib << 20) + " /dev/zero; head -c " +
                         std::to_string((mib << 20) / 10) + " /dev/zero >&2"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), spec);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    bytes += r.stdout_text.size() + r.stderr_text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LargeOutput)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes through a plain shell pipeline into /dev/null: what the
// child itself costs, without our capture.
void BM_LargeOutputDiscardedByChild(benchmark::State& state) {
  const auto mib = state.range(0);
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "head -c " + std::to_string(mib << 20) + " /dev/zero >/dev/null; head -c " +
                         std::to_string((mib << 20) / 10) + " /dev/zero >/dev/null"};
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), spec);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LargeOutputDiscardedByChild)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Resident memory of this process from /proc/self/status, in bytes: "VmRSS"
// now, or "VmHWM", the peak since the last ResetPeak.
int64_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One command against a fake kubectl that answers `reply` (run each case in a
// process of its own, --benchmark_filter=BM_HostileToken10MB, so that no
// case reuses the memory of another): the command's
// seconds (the tool exits as soon as it has written), the resident peak above
// the start, what is still held after the response is dropped, and the size
// of the encoded response and of its error_message.
void HostileOutput(benchmark::State& state, const std::string& operation,
                   const brannow::json::Object& vars,
                   const brannow::testing::FakeKubectl::Reply& reply) {
  brannow::testing::FakeKubectl fake;
  brannow::testing::ScopedPathPrepend path(fake.Dir());
  fake.SetDefault(reply);
  brannow::ops::Handler handler("brannow");
  brannow::WorkflowCommand cmd;
  cmd.Operation = operation;
  cmd.InputVariables = vars;
  double seconds = 0, peak = 0, held = 0, responseBytes = 0, messageBytes = 0;
  for (auto _ : state) {
    const int64_t before = StatusBytes("VmRSS");
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    {
      auto [ctx, cancel] = brannow::WithTimeout(Context::Background(), std::chrono::seconds(29));
      brannow::ServiceResponse resp = handler.HandleCommand(ctx, cmd);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      responseBytes = static_cast<double>(brannow::EncodeServiceResponse(resp).size());
      messageBytes = static_cast<double>(resp.ErrorMessage.size());
      state.SetLabel(resp.Status + " " + resp.ErrorCode);
    }
    peak = MiB(StatusBytes("VmHWM") - before);
    held = MiB(StatusBytes("VmRSS") - before);
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_MiB"] = peak;
  state.counters["held_MiB"] = held;
  state.counters["response_bytes"] = responseBytes;
  state.counters["error_message_bytes"] = messageBytes;
}

const brannow::json::Object kCreateSA{{"name", "sa"}, {"namespace", "vault"}};

// The same command with an ordinary refusal: what any first run costs.
void BM_HostileBaseline(benchmark::State& state) {
  HostileOutput(state, "create-sa", kCreateSA, brannow::testing::FakeKubectl::Forbidden());
}
BENCHMARK(BM_HostileBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostileStderr2MB(benchmark::State& state) {
  HostileOutput(state, "create-sa", kCreateSA,
                {1, "", "Error from server (Forbidden): " + std::string(2000000, 'x') + "\n", 0});
}
BENCHMARK(BM_HostileStderr2MB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostileStderrNUL300KB(benchmark::State& state) {
  HostileOutput(state, "create-sa", kCreateSA, {1, "", std::string(300000, '\0'), 0});
}
BENCHMARK(BM_HostileStderrNUL300KB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostileToken10MB(benchmark::State& state) {
  const std::string token = brannow::EncodeBase64(std::string(10 << 20, 't'));
  HostileOutput(state, "wait-sa-secret",
                {{"secret_name", "s"}, {"namespace", "vault"}, {"timeout", "5s"}},
                {0, R"({"data":{"ca.crt":"YQ==","token":")" + token + "\"}}", "", 0});
}
BENCHMARK(BM_HostileToken10MB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A kubectl that leaves `sleep 300` on its output, then hangs (`exec sleep
// 300`) or exits; the handler's deadline is 2 s. Figures: the seconds from the
// deadline (hang) or from the start (exit) to the answer, and whether the
// child still runs after the answer.
void ChildOnOutput(benchmark::State& state, bool hang) {
  brannow::testing::KubeTempDir bin;
  bin.Write("kubectl",
            "#!/bin/sh\nsleep 300 &\necho $! > " + bin.Path() + "/child\n" +
                (hang ? "exec sleep 300\n" : "exit 0\n"),
            0755);
  brannow::testing::ScopedPathPrepend path(bin.Path());
  brannow::ops::Handler handler("brannow");
  brannow::WorkflowCommand cmd;
  cmd.Operation = "create-sa";
  cmd.InputVariables = kCreateSA;
  double seconds = 0, left = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(2);
    auto [ctx, cancel] = brannow::WithDeadline(Context::Background(), deadline);
    brannow::ServiceResponse resp = handler.HandleCommand(ctx, cmd);
    const auto end = std::chrono::steady_clock::now();
    seconds = std::chrono::duration<double>(end - (hang ? deadline : start)).count();
    state.SetLabel(resp.Status + " " + resp.ErrorCode);
    std::ifstream childFile(bin.Path() + "/child");
    int child = 0;
    childFile >> child;
    // Running still 2 s after the answer: left behind (a kill is not instant).
    auto running = [child] {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      return close != std::string::npos && line.compare(close, 4, ") Z ") != 0;
    };
    left = 0;
    for (int i = 0; child > 0 && i < 200 && running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (i == 199) left = 1;
    }
    if (child > 0) ::kill(child, SIGKILL);
  }
  state.counters[hang ? "seconds_past_deadline" : "seconds"] = seconds;
  state.counters["child_left_running"] = left;
}

void BM_HostileHangsWithChildOnOutput(benchmark::State& state) { ChildOnOutput(state, true); }
BENCHMARK(BM_HostileHangsWithChildOnOutput)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HostileExitsWithChildOnOutput(benchmark::State& state) { ChildOnOutput(state, false); }
BENCHMARK(BM_HostileExitsWithChildOnOutput)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
