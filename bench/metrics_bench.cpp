// Cost of the service's metrics: recording one command, one kubectl run, and
// a whole "/metrics" scrape with every operation and error code seen, plus
// the resident memory those series take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "metrics/metrics.h"
#include "service/metrics.h"

namespace {

using namespace brannow;

const char* kOps[] = {"health_check",   "create-sa",       "create-sa-secret", "create-crb",
                      "wait-sa-secret", "read-local-file", "no-such-op"};
const char* kCodes[] = {"", "invalid_input", "kubectl_error", "kubectl_forbidden", "timeout"};

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Every series a busy replica could have.
void FillAll() {
  for (const char* op : kOps) {
    for (const char* code : kCodes) {
      service::RecordCommand(op, *code ? "error" : "success", code, std::chrono::milliseconds(40));
    }
  }
}

void BM_RecordCommand(benchmark::State& state) {
  for (auto _ : state) {
    service::RecordCommand("create-sa", "success", "", std::chrono::milliseconds(12));
  }
}
BENCHMARK(BM_RecordCommand);

void BM_RecordKubectlRun(benchmark::State& state) {
  for (auto _ : state) service::RecordKubectlRun("success");
}
BENCHMARK(BM_RecordKubectlRun);

void BM_Scrape(benchmark::State& state) {
  const long before = RssKiB();
  FillAll();
  const long after = RssKiB();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = service::ServiceMetrics().WriteText();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["series_rss_KiB"] = static_cast<double>(after - before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
