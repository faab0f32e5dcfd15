// The engine's side of the fault scripts: publishes bursts of commands,
// watches the answers as they come and counts them in the response stream,
// and the figures the scripts print (sent, answered, answered more than once,
// never answered, how long answers took to resume).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow::testing::fault {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kCommandSubject = "wf.cmd.service.brannow.>";
inline constexpr const char* kQueue = "brannow";
inline constexpr int kBurst = 5000;

// The service binary the scripts run: BRANNOW_FAULT_PROGRAM names another
// build (to compare figures), else the one next to the tests.
inline std::string ServiceProgram() {
  if (const char* p = std::getenv("BRANNOW_FAULT_PROGRAM"); p != nullptr && *p != '\0') return p;
  return ProgramPath("brannow");
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tally {
  size_t total = 0;     // responses in the stream for the burst's commands
  size_t distinct = 0;  // commands answered at least once
};

struct Figures {
  int sent = 0;
  Tally tally;
  std::optional<double> resume;  // seconds from the server's return to the next answer
  std::optional<double> stall;   // longest pause between answers after the fault
  size_t live =
      0;  // publications seen on the response subjects, repeats the stream dropped included

  size_t Answered() const { return tally.distinct; }
  size_t Duplicated() const { return tally.total - tally.distinct; }
  size_t Lost() const { return static_cast<size_t>(sent) - tally.distinct; }
  void Print(const std::string& name) const {
    std::ostringstream s;
    s << "[figures] " << name << ": sent=" << sent << " answered=" << Answered()
      << " duplicated=" << Duplicated() << " lost=" << Lost();
    if (live > 0) s << " published=" << live;
    if (resume) s << " resume=" << *resume << "s";
    if (stall) s << " stall=" << *stall << "s";
    std::cout << s.str() << std::endl;
  }
};

// The engine's side: publishes commands, watches the answers as they come
// and counts them in the response stream.
class Driver {
 public:
  // The consumer's leader and acknowledgement counts, as the cluster tells
  // them now ("?" when it does not answer).
  std::string ConsumerView() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    auto r = conn_->Request(ctx, std::string("$JS.API.CONSUMER.INFO.COMMANDS.") + kQueue, "");
    if (!r.ok()) return "?";
    boost::system::error_code ec;
    auto v = boost::json::parse(r->data, ec);
    if (ec || !v.is_object()) return "?";
    const auto& o = v.as_object();
    std::ostringstream out;
    if (const auto* c = o.if_contains("cluster"); c && c->is_object()) {
      if (const auto* l = c->as_object().if_contains("leader"); l && l->is_string()) {
        out << "leader=" << l->as_string().c_str() << " ";
      }
    }
    for (const char* k : {"num_ack_pending", "num_pending", "num_redelivered"}) {
      if (const auto* n = o.if_contains(k)) out << k << "=" << boost::json::serialize(*n) << " ";
    }
    return out.str();
  }

  Error Connect(const std::string& urls) {
    nats::ConnectOptions o;
    o.reconnect_wait = 50ms;
    o.reconnect_jitter = 10ms;
    o.max_reconnect_attempts = 1000000;
    o.connect_timeout = 1s;
    auto c = nats::Connection::Connect(urls, o);
    if (!c.ok()) return c.error();
    conn_ = *c;
    auto js = nats::JetStream::New(conn_);
    if (!js.ok()) return js.error();
    js_ = *js;
    auto sub = conn_->Subscribe("wf.resp.>", "", [this](nats::Message) {
      std::lock_guard lk(mu_);
      live_.push_back(Clock::now());
    });
    if (!sub.ok()) return sub.error();
    live_sub_ = *sub;
    return conn_->Flush(Context::Background());
  }

  ~Driver() {
    if (conn_) conn_->Close();
  }

  // The two streams, file-backed so that a restarted server keeps them.
  Error AddStreams(int replicas = 1) {
    for (const auto& [name, subject] :
         {std::pair{"COMMANDS", kCommandSubject}, std::pair{"RESPONSES", "wf.resp.>"}}) {
      nats::StreamConfig cfg{name, {subject}, "file"};
      cfg.replicas = replicas;
      Error last;
      // A fresh cluster needs a moment to elect its JetStream leader.
      for (int i = 0; i < 60; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        auto info = js_->AddOrUpdateStream(ctx, cfg);
        if (info.ok()) {
          last = {};
          break;
        }
        last = info.error();
        std::this_thread::sleep_for(500ms);
      }
      if (last) return last;
    }
    return {};
  }

  // The service's durable consumer, made before the service starts, with an
  // acknowledgement wait of the test's choosing.
  Error AddDurable(Duration ackWait) {
    nats::ConsumerConfig cfg;
    cfg.durable_name = kQueue;
    const char* mode = std::getenv("BRANNOW_FAULT_CONSUMER_MODE");
    if (mode == nullptr || std::string(mode) != "pull") {
      cfg.deliver_subject = conn_->NewInbox();
      cfg.deliver_group = kQueue;
    }
    cfg.filter_subject = kCommandSubject;
    cfg.ack_wait = ackWait;
    auto info = js_->AddConsumer(Context::Background(), "COMMANDS", cfg);
    return info.ok() ? Error() : info.error();
  }

  // Commands i-first .. i-(first+n-1), each once in the stream (the message
  // ID lets the stream drop a publication repeated across a reconnect).
  Error PublishBurst(int first, int n, const std::string& operation = "health_check",
                     const std::string& extra = "") {
    for (int i = first; i < first + n; ++i) {
      const std::string id = "i-" + std::to_string(i);
      nats::Headers h;
      h.Add("Nats-Msg-Id", id);
      const std::string payload = R"({"command_id":"c-)" + std::to_string(i) +
                                  R"(","instance_id":")" + id + R"(","operation":")" + operation +
                                  "\"" + extra + "}";
      if (Error err = conn_->Publish("wf.cmd.service.brannow.run", payload, &h)) return err;
      if ((i - first) % 500 == 499) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
        if (Error err = conn_->Flush(ctx)) return err;
      }
    }
    const uint64_t want = static_cast<uint64_t>(first + n);
    bool stored = WaitFor(
        [&] {
          auto info = js_->GetStreamInfo(Context::Background(), "COMMANDS");
          return info.ok() && info->last_seq >= want;
        },
        30s);
    return stored ? Error() : MakeError("the command stream did not take the burst");
  }

  // When the n-th publication on the response subjects was seen.
  std::optional<Clock::time_point> NthLive(size_t n) {
    std::lock_guard lk(mu_);
    if (n == 0 || live_.size() < n) return std::nullopt;
    return live_[n - 1];
  }
  // Publications seen in [from, to).
  size_t LiveBetween(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto when : live_) n += (when >= from && when < to) ? 1 : 0;
    return n;
  }

  size_t LiveCount() {
    std::lock_guard lk(mu_);
    return live_.size();
  }
  std::optional<Clock::time_point> FirstLiveAfter(Clock::time_point t) {
    std::lock_guard lk(mu_);
    for (auto when : live_) {
      if (when >= t) return when;
    }
    return std::nullopt;
  }

  // The longest time without an answer from t until the n-th answer seen
  // (later ones are redeliveries of commands long answered).
  double MaxGapAfter(Clock::time_point t, size_t n = kBurst) {
    std::lock_guard lk(mu_);
    double gap = 0;
    Clock::time_point prev = t;
    for (size_t i = 0; i < live_.size() && i < n; ++i) {
      const auto when = live_[i];
      if (when < t) continue;
      gap = std::max(gap, Seconds(when - prev));
      prev = when;
    }
    return gap;
  }

  // Counts the answers to commands i-0 .. i-(n-1) in the response stream.
  Result<Tally> Count(int n) {
    auto info = js_->GetStreamInfo(Context::Background(), "RESPONSES");
    if (!info.ok()) return info.error();
    std::mutex mu;
    std::vector<std::string> subjects;
    const std::string inbox = conn_->NewInbox();
    auto sub = conn_->Subscribe(inbox, "", [&](nats::Message m) {
      std::lock_guard lk(mu);
      subjects.push_back(std::move(m.subject));
    });
    if (!sub.ok()) return sub.error();
    nats::ConsumerConfig cfg;
    cfg.deliver_subject = inbox;
    cfg.ack_policy = "none";
    auto reader = js_->AddConsumer(Context::Background(), "RESPONSES", cfg);
    if (!reader.ok()) return reader.error();
    const bool all = WaitFor(
        [&] {
          std::lock_guard lk(mu);
          return subjects.size() >= info->messages;
        },
        20s);
    std::ignore = js_->DeleteConsumer(Context::Background(), "RESPONSES", reader->name);  // cleanup
    std::ignore = (*sub)->Unsubscribe();                                                  // cleanup
    if (!all) return MakeError("could not read the response stream");
    std::lock_guard lk(mu);
    Tally t;
    std::set<std::string> seen;
    for (const auto& s : subjects) {
      const std::string id = s.substr(std::string("wf.resp.").size());
      if (id.rfind("i-", 0) != 0 || std::stoi(id.substr(2)) >= n) continue;
      ++t.total;
      seen.insert(id);
    }
    t.distinct = seen.size();
    return t;
  }

  // Waits until every one of the n commands is answered and the durable
  // consumer has nothing left to deliver or to have acknowledged (so no
  // redelivery can still add a duplicate), then counts.
  Tally Settle(int n, Duration limit) {
    const auto end = Clock::now() + limit;
    Tally t;
    while (Clock::now() < end) {
      auto info = js_->GetStreamInfo(Context::Background(), "RESPONSES");
      if (info.ok() && info->messages >= static_cast<uint64_t>(n)) {
        if (auto c = Count(n); c.ok()) t = *c;
        if (t.distinct == static_cast<size_t>(n) && Idle()) {
          if (auto c = Count(n); c.ok()) t = *c;
          return t;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
    if (auto c = Count(n); c.ok()) t = *c;
    return t;
  }

  bool Idle() {
    auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
    return info.ok() && info->num_pending == 0 && info->num_ack_pending == 0;
  }

  nats::JetStream& js() { return *js_; }

 private:
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  std::shared_ptr<nats::Subscription> live_sub_;
  std::mutex mu_;
  std::vector<Clock::time_point> live_;
};

// Three JetStream nodes on loopback, routed to each other.
struct Cluster {
  std::vector<std::unique_ptr<NATSServer>> nodes;

  Error Start() {
    std::vector<int> routes;
    for (int i = 0; i < 3; ++i) routes.push_back(FreePort());
    for (int i = 0; i < 3; ++i) {
      NATSServer::Options o;
      std::string others;
      for (int j = 0; j < 3; ++j) {
        if (j == i) continue;
        if (!others.empty()) others += ",";
        others += "nats://127.0.0.1:" + std::to_string(routes[j]);
      }
      o.extra_args = {"--server_name",  "n" + std::to_string(i),
                      "--cluster_name", "brannow-test",
                      "--cluster",      "nats://127.0.0.1:" + std::to_string(routes[i]),
                      "--routes",       others};
      nodes.push_back(std::make_unique<NATSServer>(o));
      if (Error err = nodes.back()->Start()) return err;
    }
    return {};
  }
  std::string URLs() const {
    std::string u;
    for (const auto& n : nodes) {
      if (!u.empty()) u += ",";
      u += n->URL();
    }
    return u;
  }
};

using Env = std::map<std::string, std::optional<std::string>>;

// One replica of the service, started; StartService also waits for its subscription.
inline std::unique_ptr<ServiceProcess> StartServiceNoWait(const std::string& natsURLs,
                                                          Env more = {}) {
  Env env = {
      {"NATS_URL", natsURLs},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(FreePort())},
      // Nothing listens there: registration fails at once and is only logged.
      {"ENGINE_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
      {"HEARTBEAT_INTERVAL", "1h"},
      {"CONFIG_PATH", "/nonexistent/brannow-config.yaml"},
      {"NATS_SUBJECT_PREFIX", std::nullopt},
      {"NATS_QUEUE_GROUP", std::nullopt},
  };
  // BRANNOW_FAULT_CONSUMER_MODE runs every script's replicas in that mode.
  if (const char* m = std::getenv("BRANNOW_FAULT_CONSUMER_MODE"); m != nullptr && *m != '\0') {
    env["NATS_CONSUMER_MODE"] = m;
  }
  for (auto& [k, v] : more) env[k] = v;
  auto p = std::make_unique<ServiceProcess>(ServiceProgram(), std::vector<std::string>{}, env);
  if (Error err = p->Start()) {
    ADD_FAILURE() << err.Message();
    return nullptr;
  }
  return p;
}

inline std::unique_ptr<ServiceProcess> StartService(const std::string& natsURLs, Env more = {}) {
  auto p = StartServiceNoWait(natsURLs, std::move(more));
  if (p && !p->WaitForStderr("\"Subscribed to NATS\"", 20s)) {
    ADD_FAILURE() << "the service did not subscribe:\n" << p->Stderr();
  }
  return p;
}

}  // namespace brannow::testing::fault
