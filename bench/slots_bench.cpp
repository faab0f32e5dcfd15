// What command slots (nats.subscriber.max_in_flight) buy and cost, in paired
// rounds within one run against one nats-server on loopback: each round
// starts the compared services one after another (the order alternates
// between rounds, so that a drift of the machine hits both alike), and each
// figure is the median over the rounds of the paired ratio.
//
//   - a baseline binary (BENCH_BASELINE_BIN, e.g. a copy of an earlier
//     build) against this build at max_in_flight 1: burst and one at a time;
//   - this build at 8 against 1: burst, one-at-a-time p50, and create-sa
//     through a kubectl that sleeps 200 ms;
//   - threads and resident memory idle, and at 8 with its workers alive.
//
// Prints figures and targets; asserts nothing. Environment:
//   BENCH_SERVICE_BIN   the service binary (default: build/release/brannow)
//   BENCH_BASELINE_BIN  the binary to compare with at max_in_flight 1 (none: skipped)
//   BENCH_BURST         commands per burst (default 5000)
//   BENCH_SEQUENTIAL    commands one at a time (default 1000)
//   BENCH_SLOW          create-sa commands through the slow kubectl (default 24)
//   BENCH_ROUNDS        paired rounds (default 3)
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "testing/bench_figures.h"
#include "testing/files.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/response_counter.h"
#include "testing/service_process.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;
using testing::EnvInt;
using testing::Percentile;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

// Takes a copy, so sorting leaves the caller's vector in round order, which the per-round rows at
// the end rely on. With an even count it returns the upper of the two middle values: {1, 2, 3, 4}
// gives 3. An empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each field stays at -1 until its line is found, so a process that has already gone shows as -1
// and not as zero.
struct Status {
  long rss_kib = -1;
  long threads = -1;
};

Status ReadStatus(pid_t pid) {
  Status s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Reads the number after the colon of the current line; atol skips the blanks and stops at a
    // unit, so the same lambda serves "VmRSS:  5120 kB" and "Threads:  9".
    auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = value();
    if (line.rfind("Threads:", 0) == 0) s.threads = value();
  }
  return s;
}

constexpr const char* kCommandSubject = "wf.cmd.service.brannow.bench";

// Builds the JSON by joining raw strings, which needs no escaping because only a number is
// inserted. For 7 it gives command_id "s-7", instance_id "slow-7" and the name "sa-7", so
// different numbers never ask for the same account.
std::string CreateSACommand(uint64_t i) {
  return R"({"command_id":"s-)" + std::to_string(i) + R"(","instance_id":"slow-)" +
         std::to_string(i) + R"(","operation":"create-sa","input_variables":{"name":"sa-)" +
         std::to_string(i) + R"(","namespace":"bench"}})";
}

// Returns 1 so that main can print and leave in one statement; measure uses it for the message
// alone and reports failure through its empty optional.
int Fail(const std::string& why) {
  std::fprintf(stderr, "slots_bench: %s\n", why.c_str());
  return 1;
}

// What one service run measured.
struct Run {
  // The rates and the latency are filled in by measure. Without the create-sa batch, slow stays 0
  // and busy keeps its -1 values, which is the case for the baseline binary.
  double burst = 0;     // commands/s
  double seq_rate = 0;  // commands/s
  double seq_p50 = 0;   // us
  double slow = 0;      // create-sa/s through the slow kubectl
  Status idle, busy;    // idle after start; right after the create-sa batch
};

}  // namespace

int main() {
  const int burst = EnvInt("BENCH_BURST", 5000);
  const int sequential = EnvInt("BENCH_SEQUENTIAL", 1000);
  const int slowN = EnvInt("BENCH_SLOW", 24);
  const int rounds = EnvInt("BENCH_ROUNDS", 3);
  const char* binEnv = std::getenv("BENCH_SERVICE_BIN");
  // An empty variable counts as unset here. For the baseline below, unset and empty both mean that
  // no baseline is run.
  const std::string serviceBin =
      binEnv != nullptr && *binEnv != '\0' ? binEnv : testing::ProgramPath("brannow");
  const char* baseEnv = std::getenv("BENCH_BASELINE_BIN");
  const std::string baselineBin = baseEnv != nullptr ? baseEnv : "";

  // A kubectl that takes 200 ms for every run, as against a real API server.
  testing::TempDir dir("slots-bench");
  // The script first reads its standard input to the end, so that whoever pipes data into it can
  // finish writing, and only then sleeps.
  const std::string kubectl = dir.Write("kubectl", "#!/bin/sh\ncat >/dev/null\nsleep 0.2\n");
  ::chmod(kubectl.c_str(), 0755);
  const char* path = std::getenv("PATH");

  testing::NATSServer nats;
  if (Error e = nats.Start()) return Fail("nats-server: " + e.Message());
  // The directory with the slow kubectl comes first in PATH, so it is found ahead of an installed
  // one. The rest of PATH has to follow, since the script itself needs cat and sleep.
  Env env = {
      {"NATS_URL", nats.URL()},
      {"SERVER_HOST", "127.0.0.1"},
      {"ENGINE_URL", "http://127.0.0.1:1"},
      {"CONFIG_PATH", "/nonexistent/config.yaml"},
      {"PATH", dir.Path() + ":" + (path ? path : "/usr/bin:/bin")},
  };
  // Has to finish before any service is measured; every run below then shares the same server and
  // streams.
  testing::ServiceProcess streams(testing::ProgramPath("brannowctl"), {"streams"}, env);
  if (streams.RunToEnd(20s) != 0) return Fail("brannowctl streams: " + streams.Stderr());

  auto client = testing::ConnectJetStream(nats.URL());
  if (!client.ok()) return Fail(client.error().Message());
  auto& conn = client->conn;
  auto& js = client->js;
  // Counts for the whole program and is not reset between runs, so each wait below works with a
  // target of "count now plus the answers expected".
  testing::ResponseCounter responses;
  auto sub = conn->Subscribe("wf.resp.>", "", [&](nats::Message) { responses.Add(); });
  if (!sub.ok()) return Fail(sub.error().Message());
  // The subscription must have reached the server before the first command; a response missed here
  // would leave a wait short until it times out.
  if (Error e = conn->Flush(Context::Background())) return Fail(e.Message());
  // Shared by all runs and rounds and only ever increased, so no two create-sa commands carry the
  // same ids.
  uint64_t next = 0;

  // One service run: start, idle figures, one at a time, a burst, and the
  // slow create-sa batch when asked for; then a clean stop.
  auto measure = [&](const std::string& bin, int slots, bool slow) -> std::optional<Run> {
    // A copy, so that the port and the slot count of this run do not carry over into the next.
    Env e = env;
    e["SERVER_PORT"] = std::to_string(testing::FreePort());
    e["NATS_MAX_IN_FLIGHT"] = std::to_string(slots);
    testing::ServiceProcess svc(bin, {}, e);
    if (Error err = svc.Start()) {
      Fail("start: " + err.Message());
      return std::nullopt;
    }
    if (!svc.WaitForStderr("Subscribed to NATS", 20s)) {
      Fail("not subscribed: " + svc.Stderr());
      return std::nullopt;
    }
    Run r;
    std::this_thread::sleep_for(1s);
    // Read before the first command, so it shows the service without any load having passed
    // through it.
    r.idle = ReadStatus(svc.Pid());

    std::vector<double> lat;
    // The first 100 commands warm up the service and are not recorded: with the default of 1000,
    // 1100 are sent and 1000 latencies kept.
    for (int i = 0; i < sequential + 100; ++i) {
      // Taken before publishing. Read afterwards, the count might already include this answer, and
      // the wait would then be for one that never comes. With 40 responses so far, it waits for
      // number 41.
      uint64_t want = responses.Count() + 1;
      auto t0 = Clock::now();
      auto a =
          js->Publish(Context::Background(), kCommandSubject, testing::HealthCheckCommand(next++));
      if (!a.ok()) return std::nullopt;
      auto at = responses.WaitFor(want, 10s);
      if (!at) return std::nullopt;
      if (i >= 100) lat.push_back(std::chrono::duration<double, std::micro>(*at - t0).count());
    }
    double sum = 0;
    for (double v : lat) sum += v;
    // The latencies are in microseconds and only one command is under way at a time, so the rate
    // is their count over their sum: 1000 latencies adding up to 500000 us give 2000/s.
    r.seq_rate = 1e6 * static_cast<double>(lat.size()) / sum;
    r.seq_p50 = Percentile(lat, 0.5);

    uint64_t want = responses.Count() + static_cast<uint64_t>(burst);
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
      // Publishes on the plain connection, without waiting for a JetStream acknowledgement as the
      // sequential part does. Otherwise the round trips of the publisher would limit the rate and
      // hide what the slots do.
      if (Error err = conn->Publish(kCommandSubject, testing::HealthCheckCommand(next++))) {
        return std::nullopt;
      }
    }
    // Pushes out what the connection still buffers; the wait that follows depends on every command
    // having left this process.
    if (Error err = conn->Flush(Context::Background())) return std::nullopt;
    auto at = responses.WaitFor(want, 120s);
    if (!at) return std::nullopt;
    // Measured from the first publish to the last expected answer: 5000 commands in 0.5 s give
    // 10000/s.
    r.burst = burst / std::chrono::duration<double>(*at - t0).count();

    if (slow) {
      want = responses.Count() + static_cast<uint64_t>(slowN);
      t0 = Clock::now();
      for (int i = 0; i < slowN; ++i) {
        if (Error err = conn->Publish(kCommandSubject, CreateSACommand(next++))) {
          return std::nullopt;
        }
      }
      if (Error err = conn->Flush(Context::Background())) return std::nullopt;
      at = responses.WaitFor(want, 120s);
      if (!at) return std::nullopt;
      // If each command runs kubectl once, 24 of them take at least 4.8 s in one slot, at most
      // 5/s; eight slots need three waves of 0.2 s, at most 40/s. The best possible ratio is then
      // 8, against a target of 6.
      r.slow = slowN / std::chrono::duration<double>(*at - t0).count();
      r.busy = ReadStatus(svc.Pid());  // the workers end after 2 s without work
    }
    svc.Signal(SIGTERM);
    // A missing status after 20 s also differs from 0, so a service that hangs on SIGTERM fails
    // the run just like one that exits with an error, and its figures are discarded.
    if (svc.Wait(20s) != 0) {
      Fail("the service did not stop cleanly: " + svc.Stderr());
      return std::nullopt;
    }
    return r;
  };

  // Ratios between two services of the same round. The two baseline vectors stay empty when no
  // baseline binary is given.
  std::vector<double> baseBurst, baseSeq, eightBurst, eightP50, eightSlow;
  std::vector<double> rss1, rss1busy, rss8busy, rssBase, threads8busy, threadsBase, threads1Idle,
      threads1busy;
  std::vector<double> abs1Burst, abs8Burst, abs1Slow, abs8Slow, abs1P50, abs8P50, absBaseBurst,
      absBaseSeq, abs1Seq;
  for (int round = 0; round < rounds; ++round) {
    // The order alternates: base, 1, 8 / 8, 1, base / ...
    std::optional<Run> base, one, eight;
    // Leaves base empty without a baseline binary; the check after the runs tells that apart from
    // a baseline run that failed.
    auto runBase = [&] {
      if (!baselineBin.empty()) base = measure(baselineBin, 1, false);
    };
    auto runOne = [&] { one = measure(serviceBin, 1, true); };
    auto runEight = [&] { eight = measure(serviceBin, 8, true); };
    if (round % 2 == 0) {
      runBase();
      runOne();
      runEight();
    } else {
      runEight();
      runOne();
      runBase();
    }
    // One failed run ends the whole program, because a round with a missing side has no ratio to
    // contribute.
    if (!one || !eight || (!baselineBin.empty() && !base)) return Fail("a run failed");
    if (base) {
      // This build over the baseline, so above 1 means this build is faster: 3800/s against 4000/s
      // gives 0.95, just on the target.
      baseBurst.push_back(one->burst / base->burst);
      baseSeq.push_back(one->seq_rate / base->seq_rate);
      rssBase.push_back(static_cast<double>(base->idle.rss_kib));
      threadsBase.push_back(static_cast<double>(base->idle.threads));
      absBaseBurst.push_back(base->burst);
      absBaseSeq.push_back(base->seq_rate);
    }
    // Ratios are formed within the round and only then reduced to a median. Rounds of 1000 to
    // 2200, 2000 to 4000 and 1500 to 3900 give 2.2, 2.0 and 2.6, hence 2.2; dividing the medians
    // 3900 and 1500 would give 2.6 instead.
    eightBurst.push_back(eight->burst / one->burst);
    // A latency, unlike its neighbours: here a value below 1 is the better one.
    eightP50.push_back(eight->seq_p50 / one->seq_p50);
    eightSlow.push_back(eight->slow / one->slow);
    rss1.push_back(static_cast<double>(one->idle.rss_kib));
    rss8busy.push_back(static_cast<double>(eight->busy.rss_kib));
    rss1busy.push_back(static_cast<double>(one->busy.rss_kib));
    threads1busy.push_back(static_cast<double>(one->busy.threads));
    threads1Idle.push_back(static_cast<double>(one->idle.threads));
    threads8busy.push_back(static_cast<double>(eight->busy.threads));
    abs1Burst.push_back(one->burst);
    abs8Burst.push_back(eight->burst);
    abs1Slow.push_back(one->slow);
    abs8Slow.push_back(eight->slow);
    abs1P50.push_back(one->seq_p50);
    abs8P50.push_back(eight->seq_p50);
    abs1Seq.push_back(one->seq_rate);
  }

  // The arguments go straight to snprintf, so their types must match the format: int for %d,
  // double for %.0f, and no std::string. Text beyond 199 characters is cut.
  auto fmt = [](const char* f, auto... v) {
    char buf[200];
    std::snprintf(buf, sizeof buf, f, v...);
    return std::string(buf);
  };
  struct Row {
    std::string figure, value, target;
  };
  // Rows with an empty target are there for information only. The memory difference is the one
  // comparison taken between two medians rather than as a median of paired values.
  std::vector<Row> rows = {
      {fmt("burst of %d at 1 / 8 slots", burst),
       fmt("%.0f / %.0f /s", Median(abs1Burst), Median(abs8Burst)), ""},
      {"  burst, 8 slots / 1 slot", fmt("%.2fx", Median(eightBurst)), ">= 2x"},
      {"one at a time p50 at 1 / 8 slots", fmt("%.0f / %.0f us", Median(abs1P50), Median(abs8P50)),
       ""},
      {"  one-at-a-time p50, 8 slots / 1 slot", fmt("%.2fx", Median(eightP50)), "<= 1.1x"},
      {fmt("create-sa, kubectl of 200 ms, %d at once, 1 / 8 slots", slowN),
       fmt("%.1f / %.1f /s", Median(abs1Slow), Median(abs8Slow)), ""},
      {"  create-sa, 8 slots / 1 slot", fmt("%.2fx", Median(eightSlow)), ">= 6x"},
      {"threads idle at 1 slot", fmt("%.0f", Median(threads1Idle)), ""},
      {"threads after the create-sa batch, 1 / 8 slots (workers alive)",
       fmt("%.0f / %.0f", Median(threads1busy), Median(threads8busy)), ""},
      {"resident memory idle at 1 slot (VmRSS)", fmt("%.0f KiB", Median(rss1)), ""},
      {"VmRSS after the same load, 1 / 8 slots (workers alive)",
       fmt("%.0f / %.0f KiB", Median(rss1busy), Median(rss8busy)), ""},
      {"  difference", fmt("%+.0f KiB", Median(rss8busy) - Median(rss1busy)), "<= +1024 KiB"},
  };
  // Guarded because the baseline vectors are empty otherwise, and Median would turn them into
  // zeros that look like measurements.
  if (!baselineBin.empty()) {
    rows.push_back({"baseline: burst / one at a time",
                    fmt("%.0f / %.0f /s", Median(absBaseBurst), Median(absBaseSeq)), ""});
    rows.push_back({"  this build at 1 slot: burst / one at a time",
                    fmt("%.0f / %.0f /s", Median(abs1Burst), Median(abs1Seq)), ""});
    rows.push_back(
        {"  burst, this build at 1 / baseline", fmt("%.2fx", Median(baseBurst)), ">= 0.95x"});
    rows.push_back(
        {"  one at a time, this build at 1 / baseline", fmt("%.2fx", Median(baseSeq)), ">= 0.95x"});
    rows.push_back({"  resident memory idle, baseline / this build at 1",
                    fmt("%.0f / %.0f KiB", Median(rssBase), Median(rss1)), "not above"});
    rows.push_back({"  threads idle, baseline", fmt("%.0f", Median(threadsBase)), ""});
  }
  // Joins the ratios in round order, as in "2.20 / 2.00 / 2.60", so that the spread behind a
  // median can be seen.
  auto each = [&](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt("%s%.2f", out.empty() ? "" : " / ", x);
    return out;
  };
  rows.push_back({"rounds: burst 8/1", each(eightBurst), ""});
  rows.push_back({"rounds: one-at-a-time p50 8/1", each(eightP50), ""});
  rows.push_back({"rounds: create-sa 8/1", each(eightSlow), ""});
  if (!baselineBin.empty()) {
    rows.push_back({"rounds: burst 1/baseline", each(baseBurst), ""});
    rows.push_back({"rounds: one at a time 1/baseline", each(baseSeq), ""});
  }
  std::printf("service: %s\nbaseline: %s\nrounds: %d (medians of paired ratios)\n",
              serviceBin.c_str(), baselineBin.empty() ? "none" : baselineBin.c_str(), rounds);
  std::printf("%-56s | %-18s | %s\n", "figure", "measured", "target");
  for (const auto& r : rows) {
    std::printf("%-56s | %-18s | %s\n", r.figure.c_str(), r.value.c_str(), r.target.c_str());
  }
  std::ignore = (*sub)->Unsubscribe();  // teardown
  conn->Close();
  return 0;
}
