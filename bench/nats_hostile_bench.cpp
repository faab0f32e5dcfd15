// What a hostile NATS server or publisher costs the client, in figures:
//
//   - header blocks of 12,500 to 170,000 distinct names (the last about
//     1 MB): the time to read them without the field bound (linear, not
//     quadratic), to refuse them with it, and, through a connection, the
//     delay of a message that comes right behind such a block;
//   - 600 INFO lines of 3,000 new connect_urls each: the CPU the process
//     spends on them, the size of the server list after, and the longest
//     wait of Connection::IsConnected (what the readiness probe asks) while
//     they arrive; then the same flood at the service binary (built next to
//     the bench), with its CPU and its /ready answers meanwhile;
//   - JetStream answers no real server sends: a 10 MB error description, a
//     33 MB stream-names answer and a 60 MB publication acknowledgement:
//     resident memory before, at its peak and after each, and the longest
//     log line written.
//
// The hostile server is a fake on loopback (tests/testing/fake_nats_server),
// run in a child process so that its own buffers do not count. Prints
// figures and targets; asserts nothing.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "nats/connection.h"
#include "nats/jetstream.h"
#include "nats/protocol.h"
#include "testing/fake_nats_server.h"
#include "testing/http_client.h"
#include "testing/ports.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace {

using namespace brannow;
using namespace brannow::nats;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string HeaderBlock(size_t names) {
  std::string b = "NATS/1.0\r\n";
  for (size_t i = 0; i < names; ++i) {
    b += 'h';
    b += std::to_string(i);
    b += ":\r\n";
  }
  b += "\r\n";
  return b;
}

// The fake server in a child process; its port comes back through a pipe.
struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  int done = -1;  // a byte arrives when an action asked by SIGUSR1 is done
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (done >= 0) ::close(done);
  }
};

// onSignal runs in the child at each SIGUSR1; a byte on child.done follows.
template <typename Setup>
bool StartFake(Child& child, const std::string& info, Setup setup,
               std::function<void(testing::FakeNATSServer&)> onSignal = {}) {
  int p[2], d[2];
  if (::pipe(p) != 0 || ::pipe(d) != 0) return false;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);  // before the fork: no signal is lost
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(p[0]);
    ::close(d[0]);
    {
      testing::FakeNATSServer srv(info);
      setup(srv);
      uint16_t port = srv.Port();
      std::ignore = ::write(p[1], &port, sizeof port);  // the parent fails on a short read
      for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig != SIGUSR1) break;
        if (onSignal) onSignal(srv);
        char b = 1;
        std::ignore = ::write(d[1], &b, 1);  // the parent waits with a limit
      }
    }
    ::_exit(0);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::close(p[1]);
  ::close(d[1]);
  child.done = d[0];
  bool ok = ::read(p[0], &child.port, sizeof child.port) == sizeof child.port;
  ::close(p[0]);
  return ok;
}

void ManyHeaderNames() {
  std::printf("Header blocks of many distinct names (target: 170,000 names < 100 ms)\n");
  for (size_t names : {12500, 25000, 50000, 100000, 170000}) {
    const std::string block = HeaderBlock(names);
    Message unbounded, bounded;
    auto t0 = Clock::now();
    Error e1 = nats::detail::ParseHeaderBlock(block, unbounded, SIZE_MAX);
    auto t1 = Clock::now();
    Error e2 = nats::detail::ParseHeaderBlock(block, bounded);
    auto t2 = Clock::now();
    std::printf(
        "  %7zu names (%7zu bytes): read without bound %8.2f ms (%zu names%s), "
        "with the bound %6.3f ms (%s)\n",
        names, block.size(), Ms(t1 - t0), unbounded.headers.size(), e1 ? ", error" : "",
        Ms(t2 - t1), e2 ? e2.Message().c_str() : "read");
  }
}

void HeaderBlockAsAnswer() {
  std::printf("A 170,000-name header block on the wire, then a small message behind it\n");
  const std::string block = HeaderBlock(170000);
  Child child;
  bool ok = StartFake(child, R"({"server_id":"fake","max_payload":67108864,"headers":true})",
                      [&](testing::FakeNATSServer& srv) {
                        srv.Answer("hostile", [&, &s = srv](const testing::FakeNATSServer::Pub& p) {
                          // The block goes to the subscription on "victim",
                          // then the answer comes behind it.
                          uint64_t sid = s.SidFor("victim");
                          std::string m = "HMSG victim " + std::to_string(sid) + " " +
                                          std::to_string(block.size()) + " " +
                                          std::to_string(block.size() + 2) + "\r\n" + block +
                                          "{}\r\n";
                          s.Send(m);
                          return p.payload;
                        });
                      });
  if (!ok) return;
  auto c = Connection::Connect("nats://127.0.0.1:" + std::to_string(child.port));
  if (!c) {
    std::printf("  connect: %s\n", c.error().Message().c_str());
    return;
  }
  std::atomic<int> got{0};
  auto sub = (*c)->Subscribe("victim", "", [&](Message) { got.fetch_add(1); });
  if (!sub || (*c)->Flush(Context::Background())) return;
  auto t0 = Clock::now();
  double cpu0 = CPUSeconds();
  auto r = (*c)->Request(Context::Background(), "hostile", "behind");
  auto t1 = Clock::now();
  std::printf("  the answer behind it came after %.2f ms (%.3f s CPU), %s; the block was %s\n",
              Ms(t1 - t0), CPUSeconds() - cpu0, r ? "answered" : r.error().Message().c_str(),
              got.load() == 0 ? "dropped (over the field bound)" : "delivered");
}

// 600 INFO lines of 3,000 connect_urls each, none seen before.
void SendInfoFlood(testing::FakeNATSServer& srv) {
  for (int round = 0; round < 600; ++round) {
    std::string info = R"(INFO {"server_id":"fake","connect_urls":[)";
    for (int i = 0; i < 3000; ++i) {
      if (i > 0) info += ',';
      info += "\"h" + std::to_string(round * 3000 + i) + ":4222\"";
    }
    info += "]}\r\n";
    srv.Send(info);
  }
}

// CPU seconds (user + system) of process pid.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void InfoFloodAtTheService() {
  std::printf(
      "The service under the same INFO flood (its NATS server a fake; target: CPU < 1 s, "
      "/ready answered)\n");
  Child child;
  if (!StartFake(
          child, R"({"server_id":"fake","headers":true})", [](testing::FakeNATSServer&) {},
          [](testing::FakeNATSServer& srv) { SendInfoFlood(srv); })) {
    std::printf("  cannot start the fake server\n");
    return;
  }
  const uint16_t httpPort = testing::FreePort();
  std::map<std::string, std::optional<std::string>> env = {
      {"NATS_URL", "nats://127.0.0.1:" + std::to_string(child.port)},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(httpPort)},
      {"ENGINE_URL", "http://127.0.0.1:1"},
      {"CONFIG_PATH", "/nonexistent/config.yaml"},
  };
  testing::ServiceProcess svc(testing::ProgramPath("brannow"), {}, env);
  if (svc.Start()) {
    std::printf("  cannot start the service\n");
    return;
  }
  // The fake answers no JetStream request, so the subscription fails after
  // its 5 s; /ready is served from then on (503: not subscribed).
  if (!testing::WaitFor([&] { return testing::HTTPGet(httpPort, "/ready", 1s).ok(); }, 30s)) {
    std::printf("  the service never answered /ready: %s\n", svc.Stderr().substr(0, 400).c_str());
    return;
  }
  const double cpu0 = ProcessCPUSeconds(svc.Pid());
  ::kill(child.pid, SIGUSR1);
  int answered = 0, asked = 0;
  double longest = 0;
  bool done = false;
  const auto start = Clock::now();
  Clock::time_point sent{};
  while (!done || Clock::now() - sent < 1s) {
    pollfd p{child.done, POLLIN, 0};
    if (!done && ::poll(&p, 1, 0) > 0) {
      done = true;
      sent = Clock::now();
    }
    auto t = Clock::now();
    auto r = testing::HTTPGet(httpPort, "/ready", 2s);
    longest = std::max(longest, Ms(Clock::now() - t));
    ++asked;
    if (r.ok()) ++answered;
    if (Clock::now() - start > 60s) break;
    std::this_thread::sleep_for(10ms);  // a probe's pace, so that answering costs little
  }
  const double cpu = ProcessCPUSeconds(svc.Pid()) - cpu0;
  std::printf(
      "  the flood written in %.2f s; service CPU %.3f s from its start to 1 s after; "
      "/ready answered %d of %d asked, longest %.1f ms\n",
      std::chrono::duration<double>(sent - start).count(), cpu, answered, asked, longest);
  svc.Signal(SIGTERM);
  std::ignore = svc.Wait(10s);  // ended or killed by the destructor
}

void InfoFlood() {
  std::printf(
      "600 INFO lines of 3,000 new connect_urls each (target: CPU < 1 s, readiness answered)\n");
  Child child;
  if (!StartFake(child, R"({"server_id":"fake","headers":true})", [](testing::FakeNATSServer& srv) {
        srv.Answer("flood", [&s = srv](const testing::FakeNATSServer::Pub&) {
          SendInfoFlood(s);
          return std::string("done");
        });
      })) {
    return;
  }
  auto c = Connection::Connect("nats://127.0.0.1:" + std::to_string(child.port));
  if (!c) {
    std::printf("  connect: %s\n", c.error().Message().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<double> longest{0};
  std::atomic<long> probes{0};
  std::thread prober([&] {
    while (!stop) {
      auto t = Clock::now();
      bool up = (*c)->IsConnected();
      double ms = Ms(Clock::now() - t);
      if (ms > longest) longest = ms;
      if (up) probes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double cpu0 = CPUSeconds();
  auto t0 = Clock::now();
  auto r = (*c)->Request(Context::Background(), "flood", "go");
  auto e = (*c)->Flush(Context::Background());
  auto t1 = Clock::now();
  double cpu = CPUSeconds() - cpu0;
  stop = true;
  prober.join();
  std::printf(
      "  %.2f s wall, %.3f s CPU of the client process; server list %zu entries; "
      "IsConnected answered %ld times, longest %.3f ms; %s\n",
      std::chrono::duration<double>(t1 - t0).count(), cpu, (*c)->Servers().size(), probes.load(),
      longest.load(), r && !e ? "connection still up" : "connection trouble");
}

struct LongestLine {
  std::mutex mu;
  size_t most = 0;
  size_t lines = 0;
  Logger Log() {
    return Logger([this](std::string_view line) {
      std::lock_guard lk(mu);
      most = std::max(most, line.size());
      ++lines;
    });
  }
};

// maxReply: the client's bound on answers; lifting it shows what the
// answers cost when they are read whole, as before the bound.
void HugeAnswers(size_t maxReply) {
  std::printf(
      "Huge JetStream answers, answers limited to %zu bytes (targets: log lines <= 2 KiB, "
      "memory back within 2 MiB)\n",
      maxReply);
  Child child;
  if (!StartFake(child, R"({"server_id":"fake","max_payload":67108864,"headers":true})",
                 [](testing::FakeNATSServer& srv) {
                   srv.Answer("$JS.API.CONSUMER.INFO", [](const testing::FakeNATSServer::Pub&) {
                     return R"({"error":{"code":500,"err_code":10000,"description":")" +
                            std::string(10 * 1000 * 1000, 'd') + R"("}})";
                   });
                   srv.Answer("$JS.API.STREAM.NAMES", [](const testing::FakeNATSServer::Pub&) {
                     std::string n = R"({"streams":[)";
                     while (n.size() < 33 * 1000 * 1000) n += R"("S0123456789",)";
                     return n + R"("S"]})";
                   });
                   srv.Answer("resp.", [](const testing::FakeNATSServer::Pub&) {
                     return R"({"stream":"R","seq":1,"x":")" + std::string(60 * 1000 * 1000, 'a') +
                            R"("})";
                   });
                 })) {
    return;
  }
  LongestLine logs;
  ConnectOptions o;
  o.logger = logs.Log();
  o.max_reply_size = maxReply;
  auto c = Connection::Connect("nats://127.0.0.1:" + std::to_string(child.port), o);
  if (!c) {
    std::printf("  connect: %s\n", c.error().Message().c_str());
    return;
  }
  JetStreamOptions jo;
  jo.publish_no_responder_retries = 0;
  jo.request_timeout = std::chrono::seconds(30);
  auto js = *JetStream::New(*c, jo);
  const Context bg = Context::Background();
  // Warm up: the first request makes the inbox subscription.
  std::ignore = js->GetConsumerInfo(bg, "S", "warm");  // the error is the figure below
  const long start = StatusKiB("VmRSS:");
  std::printf("  resident at start %.2f MiB\n", start / 1024.0);
  auto row = [&](const char* what, auto call) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM)
    const long before = StatusKiB("VmRSS:");
    std::string outcome = call();
    const long peak = StatusKiB("VmHWM:"), after = StatusKiB("VmRSS:");
    std::printf("  %-28s peak +%.2f MiB, after %+.2f MiB from the start: %s\n", what,
                (peak - before) / 1024.0, (after - start) / 1024.0, outcome.substr(0, 110).c_str());
  };
  row("10 MB error description", [&] {
    auto r = js->GetConsumerInfo(bg, "S", "g");
    return r ? std::string("answered") : r.error().Message();
  });
  row("33 MB stream-names answer", [&] {
    auto r = js->StreamNamesBySubject(bg, "x");
    return r ? std::string("answered") : r.error().Message();
  });
  row("60 MB publication ack", [&] {
    auto r = js->Publish(bg, "resp.i", "{}");
    return r ? std::string("acknowledged") : r.error().Message();
  });
  std::lock_guard lk(logs.mu);
  std::printf("  log lines written %zu, longest %zu bytes; reconnects %llu\n", logs.lines,
              logs.most, static_cast<unsigned long long>((*c)->Reconnects()));
}

}  // namespace

int main() {
  ManyHeaderNames();
  HeaderBlockAsAnswer();
  InfoFlood();
  InfoFloodAtTheService();
  HugeAnswers(1024 * 1024);
  HugeAnswers(64 * 1024 * 1024);
  return 0;
}
