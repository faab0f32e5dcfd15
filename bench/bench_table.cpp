// The service's footprint and speed in one table, every figure measured in
// the same run against one nats-server on loopback (JetStream, file store,
// the streams made by `brannowctl streams`):
//
//   - our client's sequential JetStream publish-with-acknowledgement rate,
//     the ceiling for a worker that answers one command at a time (measured
//     right before each burst, on a stream of its own);
//   - start to first answer: a health_check command waits in the stream, the
//     service binary is started, and the clock stops when its response
//     arrives (several starts, median);
//   - resident (VmRSS) and private (RssAnon) memory of the idle service;
//   - health_check one at a time: published through JetStream, the next one
//     only after the response to the last arrived (rate, p50, p99);
//   - bursts of health_check commands published at once (rate, and the
//     ratio to the publish rate measured just before);
//   - "/live" answered during the bursts (a new connection per probe, as
//     the kubelet makes them; p50, p99);
//   - threads of the idle service (/proc/<pid>/status Threads:);
//   - memory after the bursts;
//   - the kubectl runner's overhead: Handler::runKubectl with a no-op tool
//     against a bare posix_spawn and waitpid of the same tool.
//
// Prints figures and targets; asserts nothing. Environment:
//   BENCH_SERVICE_BIN  the service binary to measure (default: build/release/brannow)
//   BENCH_BURST        commands per burst (default 5000)
//   BENCH_SEQUENTIAL   commands one at a time (default 2000)
//   BENCH_STARTS       starts for the start-to-first-answer figure (default 5)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "ops/handler.h"
#include "testing/bench_figures.h"
#include "testing/http_client.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/response_counter.h"
#include "testing/service_process.h"

extern char** environ;

namespace {

using namespace brannow;
using namespace std::chrono_literals;
using testing::EnvInt;
using testing::Percentile;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Memory of a process as the kernel accounts it, in KiB.
struct Memory {
  long rss = -1, anon = -1, file = -1, hwm = -1;
};

long ReadThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) m.rss = value();
    if (line.rfind("RssAnon:", 0) == 0) m.anon = value();
    if (line.rfind("RssFile:", 0) == 0) m.file = value();
    if (line.rfind("VmHWM:", 0) == 0) m.hwm = value();
  }
  return m;
}

// True once the process has a handler for SIGTERM, which the service installs
// as its last start-up step; a signal before that ends it without a shutdown.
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

// Drops the binary's pages from the page cache, so that its first start reads
// it as a fresh container does. How the cached pages came to be (written by
// the linker, or read ahead) changes how many of them a start maps, which
// otherwise makes the resident figures depend on the build's history.
void EvictFromPageCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::string Machine() {
  std::string model = "unknown CPU";
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  struct utsname u {};
  ::uname(&u);
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " +
         u.release;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

using Responses = testing::ResponseCounter;
using testing::HealthCheckCommand;

constexpr const char* kCommandSubject = "wf.cmd.service.brannow.bench";

struct Row {
  std::string figure, value, target;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_table: %s\n", why.c_str());
  return 1;
}

// Median time of fn over n runs, in microseconds.
template <class Fn>
double MedianMicros(int n, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(Micros(Clock::now() - t0));
  }
  return Percentile(t, 0.5);
}

}  // namespace

int main() {
  const int burst = EnvInt("BENCH_BURST", 5000);
  const int sequential = EnvInt("BENCH_SEQUENTIAL", 2000);
  const int starts = EnvInt("BENCH_STARTS", 5);
  const char* binEnv = std::getenv("BENCH_SERVICE_BIN");
  const std::string serviceBin =
      binEnv != nullptr && *binEnv != '\0' ? binEnv : testing::ProgramPath("brannow");

  testing::NATSServer nats;
  if (Error e = nats.Start()) return Fail("nats-server: " + e.Message());
  const uint16_t httpPort = testing::FreePort();
  std::map<std::string, std::optional<std::string>> env = {
      {"NATS_URL", nats.URL()},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(httpPort)},
      {"ENGINE_URL", "http://127.0.0.1:1"},
      {"CONFIG_PATH", "/nonexistent/config.yaml"},
  };
  testing::ServiceProcess streams(testing::ProgramPath("brannowctl"), {"streams"}, env);
  if (streams.RunToEnd(20s) != 0) return Fail("brannowctl streams: " + streams.Stderr());

  auto client = testing::ConnectJetStream(nats.URL());
  if (!client.ok()) return Fail(client.error().Message());
  auto& conn = client->conn;
  auto& js = client->js;
  Responses responses;
  auto sub = conn->Subscribe("wf.resp.>", "", [&](nats::Message) { responses.Add(); });
  if (!sub.ok()) return Fail(sub.error().Message());
  if (Error e = conn->Flush(Context::Background())) return Fail(e.Message());
  uint64_t next = 0;

  // Our client's sequential JetStream publication rate, on a stream of its
  // own with the same storage as the command stream. It is measured again
  // right before each burst, so that each burst is judged against the speed
  // the machine had at that moment.
  auto s = js->AddOrUpdateStream(Context::Background(), {"BENCH_PUB", {"bench.pub.>"}, "file"});
  if (!s.ok()) return Fail(s.error().Message());
  const std::string pubPayload = HealthCheckCommand(0);
  auto publishRate = [&](int n) -> std::optional<double> {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto a = js->Publish(Context::Background(), "bench.pub.x", pubPayload);
      if (!a.ok()) return std::nullopt;
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  if (!publishRate(200)) return Fail("publish on the bench stream failed");  // warm-up

  // Start to first answer: the command is in the stream before the process
  // exists. The first start also creates the durable consumer.
  EvictFromPageCache(serviceBin);
  std::vector<double> startMs;
  for (int i = 0; i < starts; ++i) {
    uint64_t want = responses.Count() + 1;
    auto a = js->Publish(Context::Background(), kCommandSubject, HealthCheckCommand(next++));
    if (!a.ok()) return Fail("publish: " + a.error().Message());
    testing::ServiceProcess svc(serviceBin, {}, env);
    auto t0 = Clock::now();
    if (Error e = svc.Start()) return Fail("start: " + e.Message());
    auto at = responses.WaitFor(want, 20s);
    if (!at) return Fail("no first answer: " + svc.Stderr());
    startMs.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    if (!WaitTermHandled(svc.Pid(), 20s)) return Fail("service took over no signals");
    svc.Signal(SIGTERM);
    if (svc.Wait(20s) != 0) return Fail("service did not stop cleanly: " + svc.Stderr());
  }

  // The service under load, from a fresh start.
  testing::ServiceProcess svc(serviceBin, {}, env);
  if (Error e = svc.Start()) return Fail("start: " + e.Message());
  if (!svc.WaitForStderr("Subscribed to NATS", 20s)) return Fail("not subscribed: " + svc.Stderr());
  std::this_thread::sleep_for(1s);
  const Memory idle = ReadMemory(svc.Pid());
  // Threads that run only while they have work (NATS delivery and status,
  // HTTP handlers) end within seconds of the last; counted once they had.
  std::this_thread::sleep_for(5s);
  const long idleThreads = ReadThreads(svc.Pid());

  // One at a time.
  std::vector<double> lat;
  for (int i = 0; i < sequential + 200; ++i) {
    uint64_t want = responses.Count() + 1;
    auto t0 = Clock::now();
    auto a = js->Publish(Context::Background(), kCommandSubject, HealthCheckCommand(next++));
    if (!a.ok()) return Fail("publish: " + a.error().Message());
    auto at = responses.WaitFor(want, 10s);
    if (!at) return Fail("no response one at a time");
    if (i >= 200) lat.push_back(Micros(*at - t0));  // the first 200 warm up
  }
  double seqSum = 0;
  for (double v : lat) seqSum += v;
  const double seqRate = 1e6 * static_cast<double>(lat.size()) / seqSum;

  // Bursts: every command published at once (plain publications that the
  // command stream captures, one flush), then every response awaited.
  std::vector<double> burstRates, publishRates, ratios, liveMs;
  int liveFailed = 0;
  for (int round = 0; round < 3; ++round) {
    auto pub = publishRate(std::max(sequential, 1000));
    if (!pub) return Fail("publish on the bench stream failed");
    uint64_t want = responses.Count() + static_cast<uint64_t>(burst);
    // A probe every 2 ms while the burst is handled.
    std::atomic<bool> probing{true};
    std::thread prober([&] {
      while (probing) {
        auto p0 = Clock::now();
        auto live = testing::HTTPGet(httpPort, "/live", 5s);
        if (live.ok() && live->result_int() == 200) {
          liveMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
        } else {
          ++liveFailed;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
      if (Error e = conn->Publish(kCommandSubject, HealthCheckCommand(next++)))
        return Fail(e.Message());
    }
    if (Error e = conn->Flush(Context::Background())) return Fail(e.Message());
    auto at = responses.WaitFor(want, 120s);
    probing = false;
    prober.join();
    if (!at) return Fail("responses missing after a burst");
    const double rate = burst / std::chrono::duration<double>(*at - t0).count();
    burstRates.push_back(rate);
    publishRates.push_back(*pub);
    ratios.push_back(rate / *pub);
  }
  std::ignore = js->DeleteStream(Context::Background(), "BENCH_PUB");  // the server goes next
  const Memory after = ReadMemory(svc.Pid());

  WaitTermHandled(svc.Pid(), 20s);
  svc.Signal(SIGTERM);
  const auto exitStatus = svc.Wait(20s);

  // The kubectl runner with a no-op tool, against the bare cost of starting
  // and reaping the same program.
  double rawSpawnUs = 0, runnerUs = 0;
  {
    auto tool = LookPath("true");
    if (!tool.ok()) return Fail(tool.error().Message());
    const std::string path = *tool;
    ops::Handler::Options opts;
    opts.kubectlPath = path;
    ops::Handler handler("brannow", opts);
    const Variables noVars;
    auto raw = [&] {
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
      }
    };
    auto runner = [&] {
      std::ignore =
          handler.runKubectl(Context::Background(), noVars, "", {"version"});  // timed only
    };
    for (int i = 0; i < 50; ++i) {
      raw();
      runner();
    }
    // Alternating halves so that a drift of the machine hits both alike.
    std::vector<double> r, k;
    for (int i = 0; i < 10; ++i) {
      r.push_back(MedianMicros(50, raw));
      k.push_back(MedianMicros(50, runner));
    }
    rawSpawnUs = Percentile(r, 0.5);
    runnerUs = Percentile(k, 0.5);
  }

  auto fmt = [](const char* f, auto... v) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, v...);
    return std::string(buf);
  };
  std::vector<Row> rows = {
      {"JetStream publish with ack, sequential (our client)",
       fmt("%.0f /s", Percentile(publishRates, 0.5)), ""},
      {"health_check one at a time: rate", fmt("%.0f /s", seqRate), ""},
      {"health_check one at a time: p50", fmt("%.0f us", Percentile(lat, 0.5)), "<= 340 us"},
      {"health_check one at a time: p99", fmt("%.0f us", Percentile(lat, 0.99)), ""},
      {fmt("health_check burst of %d: rate (median of 3)", burst),
       fmt("%.0f /s", Percentile(burstRates, 0.5)), ""},
      {"burst rate / publish rate before it (median of 3)", fmt("%.2f", Percentile(ratios, 0.5)),
       ">= 0.80"},
      {"\"/live\" during the bursts: p50", fmt("%.2f ms", Percentile(liveMs, 0.5)), ""},
      {"\"/live\" during the bursts: p99", fmt("%.2f ms", Percentile(liveMs, 0.99)), "<= 10 ms"},
      {"  probes answered / failed", fmt("%zu / %d", liveMs.size(), liveFailed), ""},
      {"threads idle (/proc Threads:)", fmt("%ld", idleThreads), "<= 5"},
      {"resident memory idle (VmRSS)", fmt("%.1f MiB", MiB(idle.rss)), "<= 4 MiB"},
      {"  of it file-backed (RssFile)", fmt("%.1f MiB", MiB(idle.file)), ""},
      {"private memory idle (RssAnon)", fmt("%.1f MiB", MiB(idle.anon)), "<= 1.0 MiB"},
      {"resident memory after the bursts (VmRSS)", fmt("%.1f MiB", MiB(after.rss)), "<= 5 MiB"},
      {"private memory after the bursts (RssAnon)", fmt("%.1f MiB", MiB(after.anon)), "<= 1.5 MiB"},
      {"peak resident memory (VmHWM)", fmt("%.1f MiB", MiB(after.hwm)), ""},
      {fmt("start to first answer (median of %d)", starts),
       fmt("%.1f ms", Percentile(startMs, 0.5)), "<= 8 ms"},
      {"  fastest / slowest start",
       fmt("%.1f / %.1f ms", Percentile(startMs, 0), Percentile(startMs, 1)), ""},
      {"kubectl runner, no-op tool (runKubectl)", fmt("%.0f us", runnerUs), ""},
      {"  bare posix_spawn + waitpid of the same tool", fmt("%.0f us", rawSpawnUs), ""},
      {"  runner overhead", fmt("%.0f us", runnerUs - rawSpawnUs), ""},
  };

  std::printf("service: %s\nmachine: %s\n", serviceBin.c_str(), Machine().c_str());
  std::printf("%-52s | %-16s | %s\n", "figure", "measured", "target");
  std::printf("%s\n",
              std::string(52, '-').append("-|-").append(16, '-').append("-|-------").c_str());
  for (const auto& r : rows) {
    std::printf("%-52s | %-16s | %s\n", r.figure.c_str(), r.value.c_str(), r.target.c_str());
  }
  if (exitStatus != 0)
    std::printf("note: the service exited with status %d\n", exitStatus.value_or(-1));
  std::ignore = (*sub)->Unsubscribe();  // teardown
  conn->Close();
  return 0;
}
