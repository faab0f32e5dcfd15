// Push against pull consumption, side by side in one run against a real
// nats-server on loopback: the consumer of the service (NewConsumer) with a
// handler that answers health_check at once, in push mode and in pull mode
// with 1 and 8 slots. Two figures each: a burst of 5,000 commands published
// at once (commands per second until the last answer), and commands one at a
// time (publish to answer, p50 and p99). Prints figures; asserts nothing.
//
//   pull_bench [burst size, default 5000] [one-at-a-time count, default 1000]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/nats_server.h"
#include "testing/response_counter.h"

namespace {

using namespace brannow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Answer : public service::CommandHandler {
 public:
  service::HandlerResult HandleCommand(const Context&, const WorkflowCommand& cmd) override {
    ServiceResponse r;
    r.CommandID = cmd.CommandID;
    r.InstanceID = cmd.InstanceID;
    r.Status = "success";
    r.ProcessedAt = Timestamp::Now();
    return {r, {}};
  }
};

struct Row {
  std::string name;
  double burst_rate = 0;
  double p50_ms = 0, p99_ms = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int burst = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int single = argc > 2 ? std::atoi(argv[2]) : 1000;
  testing::NATSServer srv;
  if (Error e = srv.Start()) {
    std::fprintf(stderr, "nats-server: %s\n", e.Message().c_str());
    return 1;
  }
  auto conn = nats::Connection::Connect(srv.URL());
  if (!conn.ok()) return 1;
  auto js = *nats::JetStream::New(*conn);
  const Context bg = Context::Background();
  const char* subject = "wf.cmd.service.brannow.>";

  struct Mode {
    std::string name;
    service::ConsumerMode mode;
    int slots;
  };
  const std::vector<Mode> modes = {{"push, 1 slot", service::ConsumerMode::kPush, 1},
                                   {"pull, 1 slot", service::ConsumerMode::kPull, 1},
                                   {"push, 8 slots", service::ConsumerMode::kPush, 8},
                                   {"pull, 8 slots", service::ConsumerMode::kPull, 8}};
  std::vector<Row> rows;
  uint64_t next = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& m : modes) {
      std::ignore = js->DeleteStream(bg, "COMMANDS");   // a fresh stream and consumer each time
      std::ignore = js->DeleteStream(bg, "RESPONSES");  // same
      if (!js->AddOrUpdateStream(bg, {"COMMANDS", {subject}, "file"}).ok() ||
          !js->AddOrUpdateStream(bg, {"RESPONSES", {"wf.resp.>"}, "file"}).ok()) {
        std::fprintf(stderr, "streams could not be made\n");
        return 1;
      }
      testing::ResponseCounter counter;
      std::mutex mu;
      std::condition_variable cv;
      std::string lastSubject;
      auto sub = (*conn)->Subscribe("wf.resp.>", "", [&](nats::Message msg) {
        {
          std::lock_guard lk(mu);
          lastSubject = msg.subject;
        }
        cv.notify_all();
        counter.Add();
      });
      if (!sub.ok()) return 1;
      service::ConsumerOptions opts;
      opts.max_in_flight = m.slots;
      service::NATSClientOptions client;
      client.mode = m.mode;
      auto c = service::NewConsumer(srv.URL(), subject, "brannow", std::make_shared<Answer>(),
                                    Logger([](std::string_view) {}), opts, client);
      if (!c.ok()) return 1;
      std::thread t([&] { std::ignore = (*c)->Start(bg); });  // Ready tells
      (*c)->Ready().WaitFor(10s);

      Row row;
      row.name = m.name;
      // One at a time: the next command only after the last answer.
      std::vector<double> lat;
      for (int i = 0; i < single + 100; ++i) {
        const uint64_t n = next++;
        const std::string want = "wf.resp.bench-" + std::to_string(n);
        const auto t0 = Clock::now();
        // A lost command shows as a missing answer below.
        std::ignore =
            (*conn)->Publish("wf.cmd.service.brannow.run", testing::HealthCheckCommand(n));
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 10s, [&] { return lastSubject == want; })) break;
        if (i >= 100) lat.push_back(Ms(Clock::now() - t0));
      }
      std::sort(lat.begin(), lat.end());
      if (!lat.empty()) {
        row.p50_ms = lat[lat.size() / 2];
        row.p99_ms = lat[lat.size() * 99 / 100];
      }
      // A burst published at once.
      const uint64_t base = counter.Count();
      const auto t0 = Clock::now();
      for (int i = 0; i < burst; ++i) {
        // A lost command shows as a missing answer below.
        std::ignore =
            (*conn)->Publish("wf.cmd.service.brannow.run", testing::HealthCheckCommand(next++));
      }
      std::ignore = (*conn)->Flush(bg);  // the answers are what is counted
      if (auto last = counter.WaitFor(base + burst, 120s)) {
        row.burst_rate = burst / std::chrono::duration<double>(*last - t0).count();
      }
      std::ignore = (*c)->Close();  // between rounds; the next round starts afresh
      t.join();
      c->reset();
      std::ignore = (*sub)->Unsubscribe();  // same
      rows.push_back(row);
    }
  }
  std::printf("%-16s %14s %10s %10s\n", "consumer", "burst cmd/s", "p50 ms", "p99 ms");
  for (const auto& r : rows) {
    std::printf("%-16s %14.0f %10.3f %10.3f\n", r.name.c_str(), r.burst_rate, r.p50_ms, r.p99_ms);
  }
  (*conn)->Close();
  return 0;
}
