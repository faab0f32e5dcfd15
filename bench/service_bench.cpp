// The service binary as an operator sees it: time from process start to
// ready (subscribed and listening), resident memory when idle, and resident
// memory after bursts of health_check commands, against a real nats-server on
// loopback. Prints figures; asserts nothing.
//
//   service_bench [burst size, default 5000]
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "core/json.h"
#include "core/uuid.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/service_process.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;

// Scans the process's status line by line and takes the number after the six characters of
// "VmRSS:": stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A
// process that has gone, or a status without that line, gives -1.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Command(const std::string& instance) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("command_id", NewUUIDv4())
      .String("instance_id", instance)
      .String("token_id", "t")
      .String("node_id", "n")
      .String("operation", "health_check");
  // The writer appends to out, so the object has to be closed before out is returned.
  w.Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int burst = argc > 1 ? std::atoi(argv[1]) : 5000;
  testing::NATSServer nats;
  if (Error e = nats.Start()) {
    std::fprintf(stderr, "nats-server: %s\n", e.Message().c_str());
    return 1;
  }
  // Chosen here rather than by the service, because the readiness poll below has to know the port.
  const uint16_t httpPort = testing::FreePort();
  std::map<std::string, std::optional<std::string>> env = {
      {"NATS_URL", nats.URL()},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(httpPort)},
      {"ENGINE_URL", "http://127.0.0.1:1"},
      {"CONFIG_PATH", "/nonexistent/config.yaml"},
  };
  // Runs to its end before the service starts. The JetStream publishes further down are
  // acknowledged only when a stream captures their subject.
  testing::ServiceProcess streams(testing::ProgramPath("brannowctl"), {"streams"}, env);
  if (streams.RunToEnd(20s) != 0) {
    std::fprintf(stderr, "brannowctl streams: %s\n", streams.Stderr().c_str());
    return 1;
  }

  testing::ServiceProcess svc(testing::ProgramPath("brannow"), {}, env);
  // Taken before Start, so the figure includes creating the process and the last polling step of
  // WaitFor.
  auto t0 = std::chrono::steady_clock::now();
  if (svc.Start()) return 1;
  // Ready: subscribed to NATS and answering /ready.
  bool ready = testing::WaitFor(
      [&] {
        auto r = testing::HTTPGet(httpPort, "/ready", 1s);
        return r.ok() && r->result_int() == 200;
      },
      20s);
  auto startToReady = std::chrono::steady_clock::now() - t0;
  if (!ready) {
    std::fprintf(stderr, "service not ready: %s\n", svc.Stderr().c_str());
    return 1;
  }
  // Lets start-up work settle before the idle reading; startToReady is already fixed and does not
  // include this second.
  std::this_thread::sleep_for(1s);
  const pid_t pid = svc.Pid();
  const long idle = RssKiB(pid);

  auto conn = nats::Connection::Connect(nats.URL());
  auto js = nats::JetStream::New(*conn);
  std::mutex mu;
  std::condition_variable cv;
  // Atomic because the subscription's callback counts while the main thread waits on the value and
  // resets it.
  std::atomic<int> answered{0};
  auto sub = (*conn)->Subscribe("wf.resp.>", "", [&](nats::Message) {
    ++answered;
    cv.notify_all();
  });
  // The flush makes sure the server knows the subscription before the first command goes out; a
  // response published earlier would never be counted.
  if (auto err = (*conn)->Flush(Context::Background())) {
    std::fprintf(stderr, "subscribing to the responses failed: %s\n", err.Message().c_str());
    return 1;
  }

  for (int round = 1; round <= 3; ++round) {
    answered = 0;
    // The clock covers publishing too, and each Publish waits for its acknowledgement: 5000
    // commands answered 2.5 s after this point print as 2000/s.
    auto b0 = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      auto ack = (*js)->Publish(Context::Background(), "wf.cmd.service.brannow.bench",
                                Command(NewUUIDv4()));
      if (!ack.ok()) {
        std::fprintf(stderr, "publish: %s\n", ack.error().Message().c_str());
        return 1;
      }
    }
    std::unique_lock lk(mu);
    // False after 120 s without all answers. The line then says "(NOT all)" and the rate counts
    // only what arrived: 3000 answers in 120 s print as 25/s.
    bool all = cv.wait_for(lk, 120s, [&] { return answered.load() >= burst; });
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
    lk.unlock();
    std::printf("burst %d: %d commands answered %s in %.2f s (%.0f/s), RSS %ld KiB\n", round,
                answered.load(), all ? "(all)" : "(NOT all)", took, answered.load() / took,
                RssKiB(pid));
  }
  std::printf("start to ready: %.0f ms\n",
              std::chrono::duration<double, std::milli>(startToReady).count());
  std::printf("RSS idle: %ld KiB\n", idle);
  std::this_thread::sleep_for(2s);
  std::printf("RSS 2 s after the last burst: %ld KiB\n", RssKiB(pid));
  std::ignore = (*sub)->Unsubscribe();  // teardown
  (*conn)->Close();
  svc.Signal(SIGTERM);
  auto st = svc.Wait(20s);
  // Prints -1 when the process gave no exit status within the 20 s.
  std::printf("exit status after SIGTERM: %d\n", st.value_or(-1));
  return 0;
}
