// The runner's own cost around a child: start, capture, reap.
#include <benchmark/benchmark.h>

#include "core/process.h"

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

}  // namespace

BENCHMARK_MAIN();
