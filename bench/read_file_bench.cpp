// "read-local-file" against files too large for one response: resident
// memory before and after the answer, and what the answer costs.
//
//   read_file_bench                       # a 300 MB file and a 1 MiB one of control bytes
//   read_file_bench --benchmark_filter=Huge
//
// The files are written to a temporary workspace under $TMPDIR (or /tmp) and
// removed at the end. Counters: rss_growth_KiB (VmRSS after the runs less
// before them), peak_growth_KiB (VmHWM, reset before the runs, less VmRSS
// before them: the most the process held at any moment beyond its start),
// file_MB, and answered_with_error (1 when the answer was the size refusal,
// as it must be).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ops/handler.h"

namespace {

using namespace brannow;
namespace fs = std::filesystem;

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// A workspace with one file of `size` bytes, each `fill`, written in slices
// so that writing it costs no memory of its own.
class Workspace {
 public:
  Workspace(std::size_t size, char fill) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/brannow-readbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    std::ofstream out(root_ + "/big", std::ios::binary);
    const std::string slice(1 << 20, fill);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, slice.size());
      out.write(slice.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ok_ = static_cast<bool>(out);
  }
  ~Workspace() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  bool ok_ = false;
};

void Run(benchmark::State& state, std::size_t size, char fill) {
  Workspace ws(size, fill);
  if (!ws.ok()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  ops::Handler::Options o;
  o.workspace_root = ws.Root();
  const ops::Handler handler("brannow", o);
  WorkflowCommand cmd;
  cmd.Operation = "read-local-file";
  cmd.InputVariables = json::Object{{"path", ws.Root() + "/big"}};

  // Resets VmHWM to the current resident size, so the peak is this run's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rssBefore = StatusKiB("VmRSS");
  bool refused = true;
  for (auto _ : state) {
    ServiceResponse r = handler.handleReadLocalFile(cmd, ServiceResponse{});
    refused = refused && r.ErrorCode == "read_file_failed" && !r.OutputVariables;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(StatusKiB("VmRSS") - rssBefore);
  state.counters["peak_growth_KiB"] = static_cast<double>(StatusKiB("VmHWM") - rssBefore);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["answered_with_error"] = refused ? 1 : 0;
}

// Refused from its size alone: nothing of it is read.
void BM_HugeFileIsRefused(benchmark::State& state) { Run(state, 300'000'000, 'a'); }
BENCHMARK(BM_HugeFileIsRefused)->Unit(benchmark::kMicrosecond);

// Within the limit as bytes, but six times over once JSON escapes it: read,
// measured slice by slice, refused.
void BM_ControlBytesAreMeasuredAndRefused(benchmark::State& state) {
  Run(state, (1 << 20) - 4096, '\x01');
}
BENCHMARK(BM_ControlBytesAreMeasuredAndRefused)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
