// The fixture of the tests that drive the command consumer against a real
// nats-server: a handler that counts its runs, and the streams around it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/consumer.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace brannow::testing {

using namespace std::chrono_literals;
using service::CommandHandler;
using service::HandlerResult;

inline constexpr const char* kCommandStreamSubject = "wf.cmd.service.brannow.>";
inline constexpr const char* kCommandQueue = "brannow";

// Runs each command by its operation: "hang" waits for its context, others
// answer at once; counts runs per command.
class CountingHandler : public CommandHandler {
 public:
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    {
      std::lock_guard lk(mu);
      ++runs[cmd.CommandID];
    }
    if (cmd.Operation == "hang") ctx.WaitFor(hang_for);
    ServiceResponse r;
    r.CommandID = cmd.CommandID;
    r.InstanceID = cmd.InstanceID;
    r.Status = ctx.Err() ? "error" : "success";
    r.ProcessedAt = Timestamp::Now();
    return {r, {}};
  }
  int Runs(const std::string& id) {
    std::lock_guard lk(mu);
    return runs[id];
  }
  int Total() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [k, v] : runs) n += v;
    return n;
  }
  Duration hang_for = 60s;
  std::mutex mu;
  std::map<std::string, int> runs;
};

// A nats-server with the command stream (in memory), a connection to it
// and its JetStream context; the response stream, a durable push consumer,
// command publication and the count of stored answers on demand.
class CommandStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.Start());
    auto c = nats::Connection::Connect(srv_.URL());
    ASSERT_TRUE(c.ok());
    conn_ = *c;
    js_ = *nats::JetStream::New(conn_);
    ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"COMMANDS", {kCommandStreamSubject}, "memory"}).ok());
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  void AddResponses(Duration window = Duration(0)) {
    nats::StreamConfig cfg{"RESPONSES", {"wf.resp.>"}, "memory"};
    cfg.duplicate_window = window;
    ASSERT_TRUE(js_->AddOrUpdateStream(bg_, cfg).ok());
  }
  void AddDurable(Duration ackWait) {
    nats::ConsumerConfig cfg;
    cfg.durable_name = kCommandQueue;
    cfg.deliver_subject = conn_->NewInbox();
    cfg.deliver_group = kCommandQueue;
    cfg.filter_subject = kCommandStreamSubject;
    cfg.ack_wait = ackWait;
    ASSERT_TRUE(js_->AddConsumer(bg_, "COMMANDS", cfg).ok());
  }
  void Send(const std::string& id, const std::string& op = "health_check") {
    nats::Headers h;
    h.Add("Nats-Msg-Id", id);
    auto a = js_->Publish(
        bg_, "wf.cmd.service.brannow.run",
        R"({"command_id":")" + id + R"(","instance_id":")" + id + R"(","operation":")" + op + "\"}",
        &h);
    ASSERT_TRUE(a.ok()) << a.error().Message();
  }
  // Responses stored per instance.
  std::map<std::string, int> Stored() {
    std::map<std::string, int> out;
    auto info = js_->GetStreamInfo(bg_, "RESPONSES");
    if (!info.ok()) return out;
    std::mutex mu;
    size_t got = 0;
    const std::string inbox = conn_->NewInbox();
    auto sub = conn_->Subscribe(inbox, "", [&](nats::Message m) {
      std::lock_guard lk(mu);
      ++out[m.subject.substr(8)];
      ++got;
    });
    nats::ConsumerConfig cfg;
    cfg.deliver_subject = inbox;
    cfg.ack_policy = "none";
    auto r = js_->AddConsumer(bg_, "RESPONSES", cfg);
    WaitFor(
        [&] {
          std::lock_guard lk(mu);
          return got >= info->messages;
        },
        10s);
    if (r.ok()) std::ignore = js_->DeleteConsumer(bg_, "RESPONSES", r->name);  // cleanup
    std::ignore = (*sub)->Unsubscribe();                                       // cleanup
    std::lock_guard lk(mu);
    return out;
  }
  // Starts c on a thread of its own and waits until it has subscribed;
  // Join waits for those threads once the consumers are closed.
  void Run(service::Consumer& c) {
    threads_.emplace_back([&c] {
      std::ignore = c.Start(Context::Background());  // ends at Close; Ready is the check
    });
    ASSERT_TRUE(c.Ready().WaitFor(10s));
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  Context bg_ = Context::Background();
  LogCapture logs_;
  std::vector<std::thread> threads_;
  NATSServer srv_;
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
};

}  // namespace brannow::testing
