// What command spans cost the service: the built binary with
// TRACING_COMMAND_SPANS=false and =true, side by side, against one
// nats-server on loopback (JetStream, file store, the streams made by
// `brannowctl streams`) and a loopback collector stand-in that takes every
// export. Each round starts each variant afresh, reads its idle memory, sends
// it a burst of health_check commands published at once and times the
// answers; the variants alternate which goes first. With BENCH_BASELINE_BIN
// a third variant, another build of the service (one from before the
// setting), runs in every round too, so that "off" can be judged against it.
//
// Prints figures and targets; asserts nothing. Environment:
//   BENCH_SERVICE_BIN   the service binary (default: build/release/brannow)
//   BENCH_BASELINE_BIN  a binary to compare "off" with (optional)
//   BENCH_BURST         commands per burst (default 5000)
//   BENCH_ROUNDS        paired rounds (default 3)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "nats/connection.h"
#include "testing/bench_figures.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/recording_http_server.h"
#include "testing/response_counter.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;
using testing::EnvInt;
using Clock = std::chrono::steady_clock;

// Takes its argument by value and sorts that copy, so the caller's vector keeps its round order,
// which the pairing by index further down relies on. An even count averages the two middle values:
// {4, 1, 3, 2} gives 2.5. An empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both figures are in KiB, as the kernel prints them; -1 means the line was never found.
struct Memory {
  long rss = -1, anon = -1;
};

// Picks the lines out by prefix. atol skips the blanks after the colon and stops at the unit, so
// "VmRSS:   4096 kB" reads as 4096. If the process is gone the file does not open, the loop never
// runs and both fields stay -1.
Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) m.rss = value();
    if (line.rfind("RssAnon:", 0) == 0) m.anon = value();
  }
  return m;
}

// SigCgt is a hexadecimal mask of caught signals in which signal n is bit n-1. SIGTERM is 15, so
// bit 14 is tested: a mask of 4000 has it set. A missing file or line counts as not handled yet.
bool WaitTermHandled(pid_t pid, std::chrono::milliseconds limit) {
  return testing::WaitFor(
      [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (SIGTERM - 1) & 1) != 0;
          }
        }
        return false;
      },
      limit);
}

using Responses = testing::ResponseCounter;
using testing::HealthCheckCommand;

constexpr const char* kCommandSubject = "wf.cmd.service.brannow.bench";

int Fail(const std::string& why) {
  std::fprintf(stderr, "command_spans_bench: %s\n", why.c_str());
  return 1;
}

// One successful run appends one entry to each of the three vectors, so index i means round i in
// every variant, and results can be paired across variants.
struct Variant {
  std::string name;
  std::string bin;
  // The baseline variant holds nullopt here instead of a value.
  std::optional<std::string> spans;  // TRACING_COMMAND_SPANS
  std::vector<double> rates;
  std::vector<double> idleRSS, idleAnon;  // KiB
};

}  // namespace

int main() {
  const int burst = EnvInt("BENCH_BURST", 5000);
  const int rounds = EnvInt("BENCH_ROUNDS", 3);
  const char* binEnv = std::getenv("BENCH_SERVICE_BIN");
  const std::string serviceBin =
      binEnv != nullptr && *binEnv != '\0' ? binEnv : testing::ProgramPath("brannow");
  const char* baseEnv = std::getenv("BENCH_BASELINE_BIN");

  testing::NATSServer nats;
  if (Error e = nats.Start()) return Fail("nats-server: " + e.Message());
  testing::RecordingHTTPServer collector;
  // Every variant gets this same map, and so the same SERVER_PORT; one service has to exit before
  // the next is started.
  std::map<std::string, std::optional<std::string>> env = {
      {"NATS_URL", nats.URL()},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(testing::FreePort())},
      {"ENGINE_URL", "http://127.0.0.1:1"},
      {"CONFIG_PATH", "/nonexistent/config.yaml"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL()},
  };
  testing::ServiceProcess streams(testing::ProgramPath("brannowctl"), {"streams"}, env);
  if (streams.RunToEnd(20s) != 0) return Fail("brannowctl streams: " + streams.Stderr());

  auto conn = nats::Connection::Connect(nats.URL());
  if (!conn.ok()) return Fail(conn.error().Message());
  Responses responses;
  auto sub = (*conn)->Subscribe("wf.resp.>", "", [&](nats::Message) { responses.Add(); });
  if (!sub.ok()) return Fail(sub.error().Message());
  // The flush returns after a round trip to the server, so the subscription is registered before
  // the first command goes out and no response is missed.
  if (Error e = (*conn)->Flush(Context::Background())) return Fail(e.Message());
  // Runs on across all variants and rounds, so no command number is used twice.
  uint64_t next = 0;

  // The order is fixed: the report below takes "off" from index 0, "on" from index 1 and the
  // optional baseline from index 2.
  std::vector<Variant> variants = {{"spans off", serviceBin, "false", {}, {}, {}},
                                   {"spans on", serviceBin, "true", {}, {}, {}}};
  if (baseEnv != nullptr && *baseEnv != '\0') {
    variants.push_back({"baseline (before the setting)", baseEnv, std::nullopt, {}, {}, {}});
  }

  // Returns nullopt on success and otherwise the reason, which ends the whole benchmark. Figures
  // are stored only once the complete burst has been answered, so a run cut short adds none.
  auto runOnce = [&](Variant& v) -> std::optional<std::string> {
    // A copy, so that one variant's setting does not carry over into the next run.
    auto e = env;
    e["TRACING_COMMAND_SPANS"] = v.spans;
    testing::ServiceProcess svc(v.bin, {}, e);
    if (Error err = svc.Start()) return "start: " + err.Message();
    if (!svc.WaitForStderr("Subscribed to NATS", 20s)) return "not subscribed: " + svc.Stderr();
    std::this_thread::sleep_for(1s);
    // Read before any command is sent, so the figures show the service at rest.
    const Memory idle = ReadMemory(svc.Pid());
    // A short warm-up, then the burst.
    uint64_t want = responses.Count() + 200;
    for (int i = 0; i < 200; ++i) {
      if (Error err = (*conn)->Publish(kCommandSubject, HealthCheckCommand(next++)))
        return err.Message();
    }
    if (Error err = (*conn)->Flush(Context::Background())) return err.Message();
    if (!responses.WaitFor(want, 60s)) return "warm-up answers missing";
    // The target is fixed before the first publish. An answer counted earlier would raise it
    // beyond what can arrive, and the wait would run out. With 200 answers so far and a burst of
    // 5000, it is 5200.
    want = responses.Count() + static_cast<uint64_t>(burst);
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
      if (Error err = (*conn)->Publish(kCommandSubject, HealthCheckCommand(next++)))
        return err.Message();
    }
    if (Error err = (*conn)->Flush(Context::Background())) return err.Message();
    auto at = responses.WaitFor(want, 120s);
    if (!at) return "responses missing after a burst";
    // The time runs from before the first publish to the moment the target count was reached, so
    // publishing is included: 5000 answers in 2 s make 2500 per second.
    v.rates.push_back(burst / std::chrono::duration<double>(*at - t0).count());
    v.idleRSS.push_back(static_cast<double>(idle.rss));
    v.idleAnon.push_back(static_cast<double>(idle.anon));
    // Before its handler is installed, SIGTERM would kill the service outright, and the exit
    // status check below would fail the run.
    WaitTermHandled(svc.Pid(), 20s);
    svc.Signal(SIGTERM);
    if (svc.Wait(30s) != 0) return "service did not stop cleanly: " + svc.Stderr();
    return std::nullopt;
  };

  for (int round = 0; round < rounds; ++round) {
    std::vector<size_t> order(variants.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Odd rounds run backwards: with three variants 0, 1, 2 is followed by 2, 1, 0. A steady drift
    // of the machine then does not always favour the same variant.
    if (round % 2) std::reverse(order.begin(), order.end());
    for (size_t i : order) {
      if (auto err = runOnce(variants[i])) return Fail(variants[i].name + ": " + *err);
    }
  }

  // Divides round by round, so a slow spell that hits both runs of a round largely cancels out:
  // 1900 against 2000 gives 0.95.
  auto pairRatios = [&](const Variant& a, const Variant& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.rates.size() && i < b.rates.size(); ++i) {
      r.push_back(a.rates[i] / b.rates[i]);
    }
    return r;
  };
  // The same pairing for memory, as a minus b; a positive result means a uses more.
  auto pairDiffs = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) d.push_back(a[i] - b[i]);
    return d;
  };

  std::printf("service: %s\nburst: %d health_check, %d paired rounds\n", serviceBin.c_str(), burst,
              rounds);
  std::printf("%-48s | %-40s | %s\n", "figure", "measured", "target");
  std::printf("%s\n",
              std::string(48, '-').append("-|-").append(40, '-').append("-|-------").c_str());
  auto row = [](const std::string& f, const std::string& v, const std::string& t) {
    std::printf("%-48s | %-40s | %s\n", f.c_str(), v.c_str(), t.c_str());
  };
  // The arguments go through C varargs, so strings must be passed as c_str(). Results longer than
  // 199 characters are cut off.
  auto fmt = [](const char* f, auto... v) {
    char buf[200];
    std::snprintf(buf, sizeof buf, f, v...);
    return std::string(buf);
  };
  for (const auto& v : variants) {
    std::string each;
    for (double r : v.rates) each += fmt("%s%.0f", each.empty() ? "" : " ", r);
    row(v.name + ": burst rate (median)", fmt("%.0f /s  (%s)", Median(v.rates), each.c_str()), "");
    row(v.name + ": idle VmRSS / RssAnon (median)",
        fmt("%.0f / %.0f KiB", Median(v.idleRSS), Median(v.idleAnon)), "");
  }
  const Variant& off = variants[0];
  const Variant& on = variants[1];
  row("on / off burst rate (median of paired rounds)", fmt("%.3f", Median(pairRatios(on, off))),
      ">= 0.9");
  // This can differ from the row above. Rates of 100, 100, 330 for "on" and 100, 200, 300 for
  // "off" have a median paired ratio of 1.0, but medians of 100 and 200, hence 0.5. The lower
  // bound of 1.0 avoids dividing by zero when no rounds ran.
  row("on / off burst rate (ratio of the medians)",
      fmt("%.3f", Median(on.rates) / std::max(Median(off.rates), 1.0)), "");
  row("on - off idle VmRSS (median of pairs)",
      fmt("%+.0f KiB", Median(pairDiffs(on.idleRSS, off.idleRSS))), "<= 256 KiB");
  row("on - off idle RssAnon (median of pairs)",
      fmt("%+.0f KiB", Median(pairDiffs(on.idleAnon, off.idleAnon))), "<= 256 KiB");
  if (variants.size() > 2) {
    const Variant& base = variants[2];
    row("off / baseline burst rate (median of pairs)", fmt("%.3f", Median(pairRatios(off, base))),
        "~1");
    row("off - baseline idle VmRSS (median of pairs)",
        fmt("%+.0f KiB", Median(pairDiffs(off.idleRSS, base.idleRSS))), "~0");
    row("off - baseline idle RssAnon (median of pairs)",
        fmt("%+.0f KiB", Median(pairDiffs(off.idleAnon, base.idleAnon))), "~0");
  }
  // One collector serves all runs, so this total is not split by variant.
  std::printf("collector: %zu export requests received\n", collector.RequestCount());
  // The callback refers to the local counter, so delivery is ended before main's locals are
  // destroyed.
  std::ignore = (*sub)->Unsubscribe();  // teardown
  (*conn)->Close();
  return 0;
}
