// The command consumer against a real nats-server with JetStream (the unit
// tests over doubles are tests/service/consumer_test.cpp). Long because every
// case uses the one stream-and-service fixture at the top.
#include "service/consumer.h"

#include <sys/stat.h>
#include "service/consumer_nats.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "servicekit/trace.h"
#include "testing/fake_kubectl.h"
#include "testing/files.h"
#include "testing/jetstream_client.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::HoldsFor;
using testing::LogCapture;
using testing::WaitFor;

constexpr const char* kPrefix = "wf.cmd.service.brannow";
constexpr const char* kSubject = "wf.cmd.service.brannow.>";
constexpr const char* kQueue = "brannow-workers";

// A CommandHandler whose behaviour each test chooses; records what it saw.
class ScriptedHandler : public CommandHandler {
 public:
  using Fn = std::function<HandlerResult(const Context&, const WorkflowCommand&)>;
  explicit ScriptedHandler(Fn fn) : fn_(std::move(fn)) {}
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(cmd);
      deadlines_.push_back(ctx.Deadline());
    }
    return fn_(ctx, cmd);
  }
  size_t Calls() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  std::vector<WorkflowCommand> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::optional<SteadyClock::time_point> Deadline(size_t i) const {
    std::lock_guard lk(mu_);
    return deadlines_.at(i);
  }

 private:
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<WorkflowCommand> seen_;
  std::vector<std::optional<SteadyClock::time_point>> deadlines_;
};

// A ScriptedHandler that answers as the service called `name` does.
std::shared_ptr<ScriptedHandler> AnsweringAs(const std::string& name) {
  return std::make_shared<ScriptedHandler>([name](const Context& ctx, const WorkflowCommand& c) {
    return HandlerResult{ops::NewHandler(name).HandleCommand(ctx, c), {}};
  });
}

// Messages received by a plain subscription.
class Inbox {
 public:
  void Add(nats::Message m) {
    std::lock_guard lk(mu_);
    msgs_.push_back(std::move(m));
  }
  std::vector<nats::Message> All() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return msgs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nats::Message> msgs_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    auto client = testing::ConnectJetStream(server_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    conn_ = client->conn;
    js_ = client->js;
  }

  void TearDown() override {
    for (auto& c : consumers_) std::ignore = c->Close();  // teardown
    for (auto& t : starts_) t.join();
    consumers_.clear();
    subs_.clear();
    if (conn_) conn_->Close();
  }

  void AddStream(const std::string& name, const std::string& subject) {
    auto info = js_->AddOrUpdateStream(Context::Background(), {name, {subject}, "memory"});
    ASSERT_TRUE(info.ok()) << info.error().Message();
  }
  void AddStreams() {
    Error err = testing::AddCommandStreams(*js_);
    ASSERT_FALSE(err) << err.Message();
  }

  // Receives everything published on subject.
  Inbox& Watch(const std::string& subject) {
    inboxes_.push_back(std::make_unique<Inbox>());
    Inbox* box = inboxes_.back().get();
    auto sub = conn_->Subscribe(subject, "", [box](nats::Message m) { box->Add(std::move(m)); });
    EXPECT_TRUE(sub.ok());
    if (sub.ok()) subs_.push_back(*sub);
    EXPECT_FALSE(conn_->Flush(Context::Background()));
    return *box;
  }

  void PublishCommand(const std::string& payload, const std::string& token = "run",
                      const nats::Headers* headers = nullptr) {
    auto ack =
        js_->Publish(Context::Background(), std::string(kPrefix) + "." + token, payload, headers);
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
  }

  Consumer* MakeConsumer(std::shared_ptr<CommandHandler> handler, ConsumerOptions opts = {},
                         std::string queue = kQueue, NATSClientOptions client = {}) {
    auto c = NewConsumer(server_.URL(), kSubject, std::move(queue), std::move(handler), logs_.Log(),
                         std::move(opts), std::move(client));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    consumers_.push_back(std::move(*c));
    return consumers_.back().get();
  }

  // Runs Start on a thread of its own; the consumer is closed in TearDown.
  void StartConsumer(Consumer* c) {
    starts_.emplace_back([c] {
      Error err = c->Start(Context::Background());
      EXPECT_FALSE(err) << err.Message();
    });
    ASSERT_TRUE(c->Ready().WaitFor(10s));
  }

  Consumer* StartDispatcher(ConsumerOptions opts = {}) {
    Consumer* c = MakeConsumer(std::make_shared<DispatcherHandler>(ops::NewHandler("brannow")),
                               std::move(opts));
    if (c) StartConsumer(c);
    return c;
  }

  // A durable push consumer on COMMANDS that fits what the consumer asks for
  // with kQueue, so that it attaches to it instead of making one.
  nats::ConsumerConfig FittingConsumerConfig() {
    nats::ConsumerConfig cfg;
    cfg.durable_name = kQueue;
    cfg.deliver_subject = conn_->NewInbox();
    cfg.deliver_group = kQueue;
    cfg.filter_subject = kSubject;
    return cfg;
  }

  // True once `n` messages were delivered to the durable consumer and all of
  // them acknowledged, none delivered twice.
  bool AllAcked(uint64_t n, const std::string& queue = kQueue) {
    auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", queue);
    if (!info.ok()) return false;
    return info->delivered_consumer_seq == n && info->ack_floor_consumer_seq == n &&
           info->num_ack_pending == 0 && info->num_redelivered == 0 && info->num_pending == 0;
  }

  testing::NATSServer server_;
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  LogCapture logs_;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
  std::vector<std::shared_ptr<nats::Subscription>> subs_;
  std::vector<std::unique_ptr<Consumer>> consumers_;
  std::vector<std::thread> starts_;
};

const std::regex kHealthResponse(
    R"(\{"command_id":"c-1","instance_id":"inst-1","token_id":"t-1","node_id":"n-1",)"
    R"("status":"success","output_variables":\{"service_name":"brannow","status":"healthy",)"
    R"("timestamp":[0-9]{10}\},"processed_at":")"
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{0,8}[1-9])?)"
    R"re((Z|[+-][0-9]{2}:[0-9]{2})"\})re");

TEST_F(ConsumerTest, AnswersHealthCheckWithExactBytes) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  Consumer* c = StartDispatcher();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsConnected());

  // The readiness signal completes just before the line is written.
  ASSERT_TRUE(WaitFor([&] { return !logs_.With("Subscribed to NATS").empty(); }));
  auto subscribed = logs_.With("Subscribed to NATS");
  ASSERT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(subscribed[0]["level"], "info");
  EXPECT_EQ(subscribed[0]["subject"], kSubject);
  EXPECT_EQ(subscribed[0]["queue"], kQueue);
  // Field order as written: level, event fields, time, message.
  const std::regex subscribedLine(
      R"re(\{"level":"info","subject":"wf\.cmd\.service\.brannow\.>","queue":"brannow-workers",)re"
      R"re("time":"[^"]+","message":"Subscribed to NATS"\}\n)re");
  bool exact = false;
  for (const auto& l : logs_.Lines()) exact = exact || std::regex_match(l, subscribedLine);
  EXPECT_TRUE(exact);

  PublishCommand(
      R"({"command_id":"c-1","instance_id":"inst-1","token_id":"t-1","node_id":"n-1",)"
      R"("operation":"health_check","created_at":"2026-12-30T04:05:06Z","retry_count":0})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 1; }));
  nats::Message m = responses.All()[0];
  EXPECT_EQ(m.subject, "wf.resp.inst-1");
  EXPECT_TRUE(std::regex_match(m.data, kHealthResponse)) << m.data;
  // One header: the stored command's identity (stream, its creation time,
  // sequence), for the stream to drop a repeated answer.
  EXPECT_EQ(m.headers.Keys(), std::vector<std::string>{"Nats-Msg-Id"});
  EXPECT_TRUE(
      std::regex_match(m.headers.Get("Nats-Msg-Id"), std::regex(R"(COMMANDS\.[0-9]{14,}\.1)")))
      << m.headers.Get("Nats-Msg-Id");
  EXPECT_TRUE(WaitFor([&] { return AllAcked(1); }));
  EXPECT_TRUE(logs_.With("Failed to send response").empty());
  EXPECT_TRUE(logs_.With("Bad command payload").empty());

  // The response also landed in the stream that captures responses.
  auto info = js_->GetStreamInfo(Context::Background(), "RESPONSES");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->messages, 1u);
}

TEST_F(ConsumerTest, NullPayloadsBareResponsePrefixIsRefusedAndTheCommandAcked) {
  AddStreams();
  auto handler = AnsweringAs("brannow");
  ConsumerOptions opts;
  opts.command_timeout = 1s;
  Consumer* c = MakeConsumer(handler, opts);
  StartConsumer(c);
  PublishCommand("null");

  // "wf.resp." has an empty last token: the publication is refused before
  // anything is sent, logged, and the command still acknowledged.
  ASSERT_TRUE(WaitFor([&] { return !logs_.With("Failed to send response").empty(); }));
  auto failed = logs_.With("Failed to send response");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  std::string err(failed[0]["error"].as_string());
  EXPECT_EQ(err.rfind("failed to publish response: ", 0), 0u) << err;
  EXPECT_NE(err.find("wildcard or an empty token"), std::string::npos) << err;
  EXPECT_TRUE(WaitFor([&] { return AllAcked(1); }));

  ASSERT_EQ(handler->Calls(), 1u);
  WorkflowCommand seen = handler->Seen()[0];
  EXPECT_EQ(seen.Operation, "");
  EXPECT_EQ(seen.InstanceID, "");
  ServiceResponse r = ops::NewHandler("brannow").HandleCommand(Context::Background(), seen);
  EXPECT_EQ(r.ErrorCode, "unknown_operation");
  EXPECT_EQ(ResponseSubject(r.InstanceID), "wf.resp.");
}

TEST_F(ConsumerTest, UndecodablePayloadsAreLoggedAckedAndNotAnswered) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto handler = std::make_shared<ScriptedHandler>(
      [](const Context&, const WorkflowCommand&) { return HandlerResult{}; });
  StartConsumer(MakeConsumer(handler));

  const std::vector<std::string> payloads = {"hello", "", R"({"retry_count":"3"})", "[1]",
                                             R"({"instance_id":"i"} trailing)"};
  for (const auto& p : payloads) PublishCommand(p);
  ASSERT_TRUE(WaitFor([&] { return AllAcked(payloads.size()); }));
  auto bad = logs_.With("Bad command payload");
  ASSERT_EQ(bad.size(), payloads.size());
  for (const auto& line : bad) {
    EXPECT_EQ(line.at("level"), "error");
    EXPECT_FALSE(line.at("error").as_string().empty());
  }
  EXPECT_NE(std::string(bad[2].at("error").as_string()).find("retry_count"), std::string::npos);
  const std::regex badLine(
      R"re(\{"level":"error","error":"[^\n]+","subject":"[^"]+","stream":"[^"]+","stream_seq":[0-9]+,)re"
      R"re("time":"[^"]+","message":"Bad command payload"\}\n)re");
  size_t exact = 0;
  for (const auto& l : logs_.Lines()) exact += std::regex_match(l, badLine) ? 1 : 0;
  EXPECT_EQ(exact, payloads.size());
  EXPECT_EQ(handler->Calls(), 0u);
  EXPECT_TRUE(conn_->Flush(Context::Background()) == Error());
  EXPECT_TRUE(HoldsFor([&] { return responses.Count() == 0; }, 100ms));
}

TEST_F(ConsumerTest, HandlerErrorIsAnsweredWithHandlerError) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto handler = std::make_shared<ScriptedHandler>([](const Context&, const WorkflowCommand& c) {
    ServiceResponse r;  // dropped in favour of the consumer's answer
    r.CommandID = c.CommandID;
    r.Status = "success";
    r.OutputVariables = json::Object{{"secret", "x"}};
    return HandlerResult{r, MakeError("backend <down>")};
  });
  StartConsumer(MakeConsumer(handler));
  const Timestamp before = Timestamp::Now();
  PublishCommand(R"({"command_id":"c-9","instance_id":"inst-9","token_id":"t-9","node_id":"n-9",)"
                 R"("operation":"create-sa"})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 1; }));
  nats::Message m = responses.All()[0];
  EXPECT_EQ(m.subject, "wf.resp.inst-9");
  const std::string prefix =
      R"({"command_id":"c-9","instance_id":"inst-9","token_id":"t-9","node_id":"n-9",)"
      R"("status":"error","error_message":"backend \u003cdown\u003e",)"
      R"("error_code":"handler_error","processed_at":")";
  EXPECT_EQ(m.data.substr(0, prefix.size()), prefix) << m.data;
  auto v = boost::json::parse(m.data).as_object();
  EXPECT_FALSE(v.contains("output_variables"));
  auto processed = ParseRFC3339(v["processed_at"].as_string());
  ASSERT_TRUE(processed.ok());
  EXPECT_GE(processed->Unix(), before.Unix());
  EXPECT_TRUE(WaitFor([&] { return AllAcked(1); }));
}

TEST_F(ConsumerTest, ThrowingHandlerIsAnsweredWithHandlerErrorAndAcked) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto handler = std::make_shared<ScriptedHandler>(
      [](const Context&, const WorkflowCommand&) -> HandlerResult {
        throw std::runtime_error("bad state");
      });
  StartConsumer(MakeConsumer(handler));
  PublishCommand(R"({"command_id":"c","instance_id":"i","operation":"health_check"})");
  PublishCommand(R"({"command_id":"d","instance_id":"j","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 2; }));
  auto v = boost::json::parse(responses.All()[0].data).as_object();
  EXPECT_EQ(v["error_code"], "handler_error");
  EXPECT_EQ(v["error_message"], "handler failed: bad state");
  EXPECT_TRUE(WaitFor([&] { return AllAcked(2); }));
}

TEST_F(ConsumerTest, NoResponseAndNoErrorPublishesNothing) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto handler = std::make_shared<ScriptedHandler>(
      [](const Context&, const WorkflowCommand&) { return HandlerResult{}; });
  StartConsumer(MakeConsumer(handler));
  PublishCommand(R"({"instance_id":"i","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return AllAcked(1); }));
  EXPECT_EQ(handler->Calls(), 1u);
  EXPECT_TRUE(HoldsFor([&] { return responses.Count() == 0; }, 100ms));
  EXPECT_TRUE(logs_.With("Failed to send response").empty());
}

TEST_F(ConsumerTest, CommandPastItsDeadlineIsNotPublished) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  // A handler that ignores its context and outlives the command's deadline.
  auto handler = std::make_shared<ScriptedHandler>([](const Context&, const WorkflowCommand& c) {
    std::this_thread::sleep_for(400ms);
    return HandlerResult{ops::NewHandler("brannow").HandleCommand(Context::Background(), c), {}};
  });
  ConsumerOptions opts;
  opts.command_timeout = 300ms;
  StartConsumer(MakeConsumer(handler, opts));
  const auto sent = SteadyClock::now();
  PublishCommand(R"({"instance_id":"slow","operation":"health_check"})");
  PublishCommand(R"({"instance_id":"slow2","operation":"health_check"})");

  // Not published, and handed back to be answered again (the answer of an
  // earlier delivery may have been stored under the same ID).
  ASSERT_TRUE(WaitFor([&] { return logs_.With("Failed to send response").size() >= 2; }));
  const auto took = SteadyClock::now() - sent;
  // Two deadlines of 300 ms, one after the other, and no publication waits
  // (generous bound for loaded machines; the 30-second default would show).
  EXPECT_LT(took, 5s);
  auto failed = logs_.With("Failed to send response");
  EXPECT_EQ(failed[0]["error"], "failed to publish response: context deadline exceeded");
  EXPECT_EQ(responses.Count(), 0u);
  ASSERT_TRUE(handler->Deadline(0).has_value());
  EXPECT_LE(*handler->Deadline(0) - sent, 5s);
}

TEST_F(ConsumerTest, WithoutAResponseStreamCommandsAreHandedBackUntilItIsThere) {
  AddStream("COMMANDS", kSubject);
  ConsumerOptions opts;
  opts.command_timeout = 1s;
  Consumer* c = StartDispatcher(opts);
  for (int i = 0; i < 3; ++i) {
    PublishCommand(R"({"instance_id":"i)" + std::to_string(i) + R"(","operation":"health_check"})");
  }
  ASSERT_TRUE(WaitFor([&] { return logs_.With("Failed to send response").size() == 3; }));
  for (const auto& line : logs_.With("Failed to send response")) {
    std::string err(line.at("error").as_string());
    EXPECT_NE(err.find("failed to publish response: "), std::string::npos) << err;
    EXPECT_NE(err.find("no responders"), std::string::npos) << err;
  }
  AddStream("RESPONSES", "wf.resp.>");
  EXPECT_TRUE(WaitFor(
      [&] {
        auto i = js_->GetStreamInfo(Context::Background(), "RESPONSES");
        return i.ok() && i->messages == 3;
      },
      30s));
  EXPECT_TRUE(WaitFor([&] {
    auto i = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
    return i.ok() && i->num_ack_pending == 0 && i->num_pending == 0;
  }));
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ConsumerTest, CommandsWaitingBeforeTheFirstStartAreAllCarriedOut) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    PublishCommand(R"({"command_id":"c)" + std::to_string(i) + R"(","instance_id":"i)" +
                   std::to_string(i) + R"(","operation":"health_check"})");
  }
  StartDispatcher();
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == n; }));
  std::set<std::string> subjects;
  for (const auto& m : responses.All()) subjects.insert(m.subject);
  EXPECT_EQ(subjects.size(), size_t{n});
  EXPECT_TRUE(WaitFor([&] { return AllAcked(n); }));
}

TEST_F(ConsumerTest, TwoMembersOfAQueueGroupShareTheWork) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto a = AnsweringAs("a");
  auto b = AnsweringAs("b");
  StartConsumer(MakeConsumer(a));
  StartConsumer(MakeConsumer(b));
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    PublishCommand(R"({"command_id":"c)" + std::to_string(i) + R"(","instance_id":"i)" +
                   std::to_string(i) + R"(","operation":"health_check"})");
  }
  ASSERT_TRUE(WaitFor([&] { return responses.Count() >= n; }));
  ASSERT_TRUE(WaitFor([&] { return AllAcked(n); }));
  EXPECT_TRUE(HoldsFor([&] { return responses.Count() == size_t{n}; }, 100ms));
  auto all = responses.All();
  EXPECT_EQ(all.size(), size_t{n});
  std::map<std::string, int> answered;
  for (const auto& m : all) answered[m.subject]++;
  EXPECT_EQ(answered.size(), size_t{n});
  for (const auto& [subject, count] : answered) EXPECT_EQ(count, 1) << subject;
  EXPECT_EQ(a->Calls() + b->Calls(), size_t{n});
  EXPECT_GT(a->Calls(), 0u);
  EXPECT_GT(b->Calls(), 0u);
}

TEST_F(ConsumerTest, AttachesToAnExistingConsumerAndDoesNotRedeliver) {
  AddStreams();
  // A durable consumer made beforehand with a short acknowledgement wait: a
  // message left unacknowledged would come back after a second.
  nats::ConsumerConfig cfg = FittingConsumerConfig();
  cfg.ack_wait = 1s;
  ASSERT_TRUE(js_->AddConsumer(Context::Background(), "COMMANDS", cfg).ok());

  auto handler = AnsweringAs("brannow");
  StartConsumer(MakeConsumer(handler));
  PublishCommand("not json");
  PublishCommand(R"({"instance_id":"i","operation":"health_check"})");
  PublishCommand(R"({"instance_id":"j","operation":"health_check"})");
  bool acked = WaitFor([&] { return AllAcked(3); });
  auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
  ASSERT_TRUE(acked) << boost::json::serialize(info->raw);
  EXPECT_TRUE(HoldsFor([&] { return handler->Calls() == 2; }, 1500ms)) << handler->Calls();
  EXPECT_TRUE(AllAcked(3));
}

// Marks the context with the "traceparent" value it finds.
struct Propagator : TextMapPropagator {
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string tp = carrier.Get("traceparent");
    return tp.empty() ? ctx : WithValue(ctx, &key, tp);
  }
  static inline const int key = 0;
};

TEST_F(ConsumerTest, PassesTraceHeadersToThePropagator) {
  SetTextMapPropagator(std::make_shared<Propagator>());
  AddStreams();
  std::mutex mu;
  std::vector<std::string> parents;
  auto handler = std::make_shared<ScriptedHandler>([&](const Context& ctx, const WorkflowCommand&) {
    const std::any* v = ctx.Value(&Propagator::key);
    std::lock_guard lk(mu);
    parents.push_back(v ? std::any_cast<std::string>(*v) : "<none>");
    return HandlerResult{};
  });
  StartConsumer(MakeConsumer(handler));
  const std::string tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  nats::Headers good, capital;
  good.Add("traceparent", tp);
  capital.Add("Traceparent", tp);
  PublishCommand("{}", "a", &good);
  PublishCommand("{}", "b", &capital);
  PublishCommand("{}", "c");
  ASSERT_TRUE(WaitFor([&] { return AllAcked(3); }));
  SetTextMapPropagator(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(parents, (std::vector<std::string>{tp, "<none>", "<none>"}));
}

TEST_F(ConsumerTest, StartFailures) {
  struct Case {
    const char* name;
    bool streams;
    std::string queue;
    std::string cause;
  };
  const Case cases[] = {
      {"no stream for the subject", false, kQueue, "no stream matches subject"},
      {"queue group with a dot", true, "a.b", "invalid durable name"},
      {"queue group with a blank", true, "a b", "invalid durable name"},
  };
  for (const auto& c : cases) {
    if (c.streams) AddStreams();
    // A missing stream is tried again until it exists (one try here); a
    // name that can never be subscribed ends Start at once.
    ConsumerOptions opts;
    if (!c.streams) opts.watch.subscribe_attempts = 1;
    Consumer* consumer =
        MakeConsumer(std::make_shared<DispatcherHandler>(ops::NewHandler("x")), opts, c.queue);
    ASSERT_NE(consumer, nullptr);
    Error err = consumer->Start(Context::Background());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), std::string("failed to subscribe ") + kSubject + ": nats: " + c.cause)
        << c.name;
    EXPECT_FALSE(consumer->Ready().IsComplete()) << c.name;
  }
  EXPECT_TRUE(logs_.With("Subscribed to NATS").empty());
}

TEST_F(ConsumerTest, ExistingConsumerThatDoesNotFitIsRefused) {
  AddStreams();
  struct Case {
    const char* name;
    std::function<void(nats::ConsumerConfig&)> change;
    std::string cause;
  };
  const Case cases[] = {
      {"another filter",
       [](nats::ConsumerConfig& c) { c.filter_subject = "wf.cmd.service.brannow.only"; },
       "filter subject mismatch"},
      {"another delivery group", [](nats::ConsumerConfig& c) { c.deliver_group = "others"; },
       "deliver group \"others\""},
      {"no delivery group", [](nats::ConsumerConfig& c) { c.deliver_group.clear(); },
       "without a deliver group"},
      {"pull consumer",
       [](nats::ConsumerConfig& c) {
         c.deliver_subject.clear();
         c.deliver_group.clear();
       },
       "push"},
  };
  for (const auto& c : cases) {
    nats::ConsumerConfig cfg = FittingConsumerConfig();
    c.change(cfg);
    auto made = js_->AddConsumer(Context::Background(), "COMMANDS", cfg);
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().Message();
    ConsumerOptions opts;
    opts.watch.subscribe_attempts = 1;  // a conflicting consumer is otherwise tried again
    Consumer* consumer =
        MakeConsumer(std::make_shared<DispatcherHandler>(ops::NewHandler("x")), opts);
    Error err = consumer->Start(Context::Background());
    ASSERT_TRUE(err) << c.name;
    const std::string prefix = std::string("failed to subscribe ") + kSubject + ": nats: ";
    EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.cause), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_FALSE(consumer->Ready().IsComplete());
    // The refused consumer is left as it was.
    EXPECT_TRUE(js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue).ok());
    ASSERT_FALSE(js_->DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
  }
}

TEST_F(ConsumerTest, EmptyQueueGroupGivesEveryConsumerEveryCommand) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  auto a = AnsweringAs("a");
  auto b = AnsweringAs("b");
  StartConsumer(MakeConsumer(a, {}, ""));
  StartConsumer(MakeConsumer(b, {}, ""));
  for (int i = 0; i < 5; ++i) {
    PublishCommand(R"({"instance_id":"i)" + std::to_string(i) + R"(","operation":"health_check"})");
  }
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 10; }));
  EXPECT_EQ(a->Calls(), 5u);
  EXPECT_EQ(b->Calls(), 5u);
  // No durable consumer was made under any name.
  auto info = js_->GetStreamInfo(Context::Background(), "COMMANDS");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->consumer_count, 2);
}

// With three slots and nine create-sa commands of nine instances waiting,
// never more than three kubectl children run at once, and more than one
// does.
TEST_F(ConsumerTest, KubectlChildrenNeverOutnumberTheSlots) {
  AddStreams();
  testing::TempDir dir("brannow-slots");
  const std::string running = dir.Path() + "/running";
  const std::string counts = dir.Path() + "/counts";
  const std::string tool =
      dir.Write("kubectl", "#!/bin/sh\ncat >/dev/null\nmkdir -p " + running + "\ntouch " + running +
                               "/$$\nls " + running + " | wc -l >> " + counts +
                               "\nsleep 0.3\nrm -f " + running + "/$$\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ops::Handler::Options hopts;
  hopts.kubectlPath = tool;
  ConsumerOptions opts;
  opts.max_in_flight = 3;
  Inbox& responses = Watch("wf.resp.>");
  StartConsumer(MakeConsumer(
      std::make_shared<DispatcherHandler>(ops::Handler("brannow", std::move(hopts))), opts));
  for (int i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i);
    PublishCommand(R"({"command_id":"c)" + n + R"(","instance_id":"i)" + n +
                   R"(","operation":"create-sa","input_variables":{"name":"sa)" + n +
                   R"(","namespace":"vault"}})");
  }
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 9; }, 30s));
  std::ifstream in(counts);
  int most = 0, runs = 0;
  for (int n; in >> n;) {
    most = std::max(most, n);
    ++runs;
  }
  EXPECT_EQ(runs, 9);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);
}

// With two slots a wait-sa-secret that would wait 29 s for its token holds
// one slot only: a health_check delivered after it is answered meanwhile.
// Close then cancels the wait and hands it back, so the test takes no 29 s.
TEST_F(ConsumerTest, ALongSecretWaitDoesNotDelayAHealthCheckWithTwoSlots) {
  AddStreams();
  testing::FakeKubectl kubectl;
  kubectl.SetDefault(testing::FakeKubectl::SecretNotFound("vault-auth-token"));
  ops::Handler::Options hopts;
  hopts.kubectlPath = kubectl.Path();
  ConsumerOptions opts;
  opts.max_in_flight = 2;
  opts.shutdown_grace = 200ms;
  Inbox& waited = Watch("wf.resp.waiting");
  Inbox& health = Watch("wf.resp.probe");
  Consumer* c = MakeConsumer(
      std::make_shared<DispatcherHandler>(ops::Handler("brannow", std::move(hopts))), opts);
  StartConsumer(c);
  PublishCommand(R"({"command_id":"w","instance_id":"waiting","operation":"wait-sa-secret",)"
                 R"("input_variables":{"secret_name":"vault-auth-token","namespace":"vault",)"
                 R"("timeout":"29s","poll_interval":"100ms"}})");
  ASSERT_TRUE(WaitFor([&] { return kubectl.Calls() >= 1; }, 10s));
  PublishCommand(R"({"command_id":"h","instance_id":"probe","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return health.Count() == 1; }, 10s));
  EXPECT_EQ(waited.Count(), 0u);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(waited.Count(), 0u);  // cancelled by the shutdown and handed back, not answered
}

TEST_F(ConsumerTest, StartReturnsAtOnceAndItsContextsEndRemovesTheConsumerItMade) {
  AddStreams();
  Consumer* c = MakeConsumer(std::make_shared<DispatcherHandler>(ops::NewHandler("x")));
  auto run = WithCancel(Context::Background());
  // Start makes the subscription and leaves the consumer running behind it.
  Error result = c->Start(run.ctx);
  EXPECT_FALSE(result) << result.Message();
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  ASSERT_TRUE(js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue).ok());
  run.cancel();
  EXPECT_TRUE(WaitFor([&] { return !c->IsSubscribed(); }));
  EXPECT_TRUE(WaitFor(
      [&] { return !js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue).ok(); }));
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ConsumerTest, CloseEndsStartAndTheConnection) {
  AddStreams();
  Consumer* c = MakeConsumer(std::make_shared<DispatcherHandler>(ops::NewHandler("x")));
  Error result = MakeError("not returned");
  std::thread t([&] { result = c->Start(Context::Background()); });
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->IsConnected());
  t.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_FALSE(c->Close());  // idempotent
  // The durable consumer stays on the server, keeping its position.
  EXPECT_TRUE(js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue).ok());
}

// A handler that ignores its cancelled context keeps Close waiting no longer
// than its grace, twice (to finish, then to give up after the cancel).
TEST_F(ConsumerTest, CloseWaitsOnlyItsGraceForACommandInProgress) {
  AddStreams();
  auto release = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, left{false};
  auto handler = std::make_shared<ScriptedHandler>([&](const Context&, const WorkflowCommand&) {
    entered = true;
    release.ctx.WaitFor(10s);
    left = true;  // the last use of this test's locals
    return HandlerResult{};
  });
  ConsumerOptions opts;
  opts.shutdown_grace = 200ms;
  Consumer* c = MakeConsumer(handler, opts);
  StartConsumer(c);
  PublishCommand(R"({"operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(c->Close());
  EXPECT_LT(SteadyClock::now() - t0, 5s);  // its 10 s were not waited for
  EXPECT_FALSE(c->IsConnected());
  release.cancel();
  // The handler borrows release and the flags from this frame: let it finish
  // before they go away.
  EXPECT_TRUE(WaitFor([&] { return left.load(); }));
}

TEST_F(ConsumerTest, NoCommandIsStartedAfterClose) {
  AddStreams();
  // Commands already waiting in the client's queue when Close comes are left
  // for the server to deliver again, not carried out on a closing connection.
  for (int i = 0; i < 5; ++i) {
    PublishCommand(R"({"instance_id":"i)" + std::to_string(i) + R"(","operation":"health_check"})");
  }
  Consumer* c = nullptr;
  auto handler = std::make_shared<ScriptedHandler>([&](const Context&, const WorkflowCommand&) {
    std::ignore = c->Close();  // never fails; the shutdown arrives while the first command runs
    return HandlerResult{};
  });
  c = MakeConsumer(handler);
  StartConsumer(c);
  ASSERT_TRUE(WaitFor([&] { return handler->Calls() >= 1; }));
  EXPECT_TRUE(HoldsFor([&] { return handler->Calls() == 1; }, 300ms)) << handler->Calls();
  // The ones left are still unacknowledged on the server, so they come back.
  auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_LE(info->ack_floor_consumer_seq, 1u);
  EXPECT_GE(info->num_ack_pending + info->num_pending, 4u);
}

TEST_F(ConsumerTest, ACommandAnsweredTwiceIsStoredOnceInTheResponseStream) {
  AddStreams();
  // Redelivered while its first handling still runs (acknowledgement wait
  // 1 s, handling 1.5 s, no progress sent, as when a "+WPI" is lost):
  // handled twice, stored once.
  auto cfg = FittingConsumerConfig();
  cfg.ack_wait = 1s;
  ASSERT_TRUE(js_->AddConsumer(Context::Background(), "COMMANDS", cfg).ok());
  Inbox& responses = Watch("wf.resp.>");
  auto handler = std::make_shared<ScriptedHandler>([](const Context&, const WorkflowCommand& c) {
    static std::atomic<int> calls{0};
    if (calls++ == 0) std::this_thread::sleep_for(1500ms);
    return HandlerResult{ops::NewHandler("brannow").HandleCommand(Context::Background(), c), {}};
  });
  ConsumerOptions opts;
  opts.progress_interval = 1h;
  opts.hand_back_after = 1h;
  opts.stale_margin = 1ms;
  StartConsumer(MakeConsumer(handler, opts));
  PublishCommand(R"({"instance_id":"twice","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 2; }));
  EXPECT_EQ(handler->Calls(), 2u);
  auto info = js_->GetStreamInfo(Context::Background(), "RESPONSES");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->messages, 1u);
  EXPECT_TRUE(logs_.With("Failed to send response").empty());
}

TEST_F(ConsumerTest, AnAnswerLostWithTheConnectionLeavesTheCommandForRedelivery) {
  AddStreams();
  auto cfg = FittingConsumerConfig();
  cfg.ack_wait = 2s;
  ASSERT_TRUE(js_->AddConsumer(Context::Background(), "COMMANDS", cfg).ok());
  // The server freezes while the first handling runs, for longer than the
  // command's time: that answer cannot be published, and the command must not
  // be acknowledged after the reconnect as if it had been answered.
  auto handler = std::make_shared<ScriptedHandler>([this](const Context&,
                                                          const WorkflowCommand& c) {
    static std::atomic<int> calls{0};
    if (calls++ == 0) server_.Pause();
    return HandlerResult{ops::NewHandler("brannow").HandleCommand(Context::Background(), c), {}};
  });
  ConsumerOptions opts;
  opts.command_timeout = 1500ms;
  NATSClientOptions client;
  client.connect.ping_interval = 100ms;
  client.connect.connect_timeout = 300ms;
  client.connect.reconnect_wait = 50ms;
  StartConsumer(MakeConsumer(handler, opts, kQueue, client));
  PublishCommand(R"({"instance_id":"cut","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return !logs_.With("Failed to send response").empty(); }, 10s));
  server_.Resume();
  // Delivered again after the acknowledgement wait, answered, acknowledged.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
        return i.ok() && i->ack_floor_consumer_seq >= 1 && i->num_ack_pending == 0;
      },
      20s));
  EXPECT_EQ(handler->Calls(), 2u);
  // One answer stored, whether or not the frozen server still took the
  // first publication from its old socket.
  auto responses = js_->GetStreamInfo(Context::Background(), "RESPONSES");
  ASSERT_TRUE(responses.ok());
  EXPECT_EQ(responses->messages, 1u);
}

TEST_F(ConsumerTest, AcknowledgementsLostWithAKilledServerAreSentAgainAfterTheReconnect) {
  // On disk, so that the stream and the consumer outlive the server's death.
  Error err = testing::AddCommandStreams(*js_, "file");
  ASSERT_FALSE(err) << err.Message();
  auto cfg = FittingConsumerConfig();
  cfg.ack_wait = 60s;  // far beyond this test's waits: no redelivery makes up for a lost ack
  ASSERT_TRUE(js_->AddConsumer(Context::Background(), "COMMANDS", cfg).ok());
  // The first command holds the worker until the server is frozen, so that
  // its acknowledgement and those of the commands queued behind it are
  // written into a socket whose reader then dies with them unread.
  std::atomic<bool> release{false};
  auto handler = std::make_shared<ScriptedHandler>([&](const Context& ctx, const WorkflowCommand&) {
    while (!release.load() && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return HandlerResult{};  // nothing to publish: acknowledged at once
  });
  NATSClientOptions client;
  client.connect.reconnect_wait = 50ms;
  StartConsumer(MakeConsumer(handler, {}, kQueue, client));
  PublishCommand(R"({"instance_id":"i","operation":"health_check"})");
  constexpr uint64_t kBad = 5;
  for (uint64_t i = 0; i < kBad; ++i) PublishCommand("not a command");
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
        return i.ok() && i->num_ack_pending == kBad + 1 && i->num_pending == 0;
      },
      10s));
  // The server counts a delivery when it queues it for the consumer's
  // connection and writes it out a moment later; frozen before that, the
  // deliveries never arrive (seen on two loaded cores). A moment to write.
  std::this_thread::sleep_for(200ms);
  server_.Pause();
  release = true;
  ASSERT_TRUE(WaitFor([&] { return logs_.With("Bad command payload").size() == kBad; }, 10s));
  std::this_thread::sleep_for(200ms);  // written to the socket by the connection's thread
  server_.Kill();
  ASSERT_FALSE(server_.Restart());
  // Without the acknowledgements sent again these six stay pending for the
  // whole ack wait.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
        return i.ok() && i->num_ack_pending == 0 && i->num_pending == 0;
      },
      20s));
  // A server killed before it wrote its consumer's deliveries to disk hands
  // them out once more after its restart (seen on loaded cores: all six
  // again at once); what must not happen is an acknowledgement that waits
  // out the ack wait, and the replay must be what confirmed them.
  EXPECT_LE(handler->Calls(), 2u) << logs_.All();
  EXPECT_FALSE(logs_.With("NATS acknowledgements confirmed after a reconnect").empty());
}

TEST_F(ConsumerTest, HandlersStopAReserveBeforeTheDeadlineSoTheirAnswerIsPublished) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  testing::FakeKubectl kubectl;
  testing::ScopedPathPrepend onPath(kubectl.Dir());
  ConsumerOptions opts;
  opts.command_timeout = 3s;
  opts.publish_reserve = 300ms;
  StartDispatcher(opts);

  // Each is answered within the command's limit with what its wait ended
  // in: the wait for a secret that never comes stops while one more poll and
  // run would still fit, with its reason; a hanging kubectl uses the
  // handler's whole time.
  struct Case {
    std::string name;
    testing::FakeKubectl::Reply reply;
    std::string input;
    std::string code;
    std::string message;  // part of error_message
    Duration minTook;
  };
  const std::vector<Case> cases = {
      {"secret never there", testing::FakeKubectl::SecretNotFound("s"),
       R"({"secret_name":"s","namespace":"ns","poll_interval":"500ms"})", "timeout",
       "timeout waiting for secret ns/s: Error from server (NotFound)", 1s},
      {"kubectl hangs",
       {0, "", "", 30},
       R"({"secret_name":"s","namespace":"ns","timeout":"1m"})",
       "kubectl_error",
       "failed to read service account secret: ",
       2500ms},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    kubectl.SetDefault(c.reply);
    const auto sent = SteadyClock::now();
    PublishCommand(R"({"instance_id":"w)" + std::to_string(i) +
                   R"(","operation":"wait-sa-secret","input_variables":)" + c.input + "}");
    ASSERT_TRUE(WaitFor([&] { return responses.Count() == i + 1; }, 10s))
        << testing::ReadFileContents(kubectl.Path());
    // Within the limit: the publication runs under the command's context, so
    // an answer made too late is never published ("Failed to send response",
    // checked below) and this wait would fail.
    const auto took = SteadyClock::now() - sent;
    EXPECT_GE(took, c.minTook);
    auto resp = boost::json::parse(responses.All()[i].data).as_object();
    EXPECT_EQ(resp["status"], "error");
    EXPECT_EQ(resp["error_code"], boost::json::value(c.code)) << resp;
    EXPECT_NE(std::string(resp["error_message"].as_string()).find(c.message), std::string::npos)
        << resp;
  }
  EXPECT_TRUE(logs_.With("Failed to send response").empty());
}

TEST_F(ConsumerTest, TheHandlersDeadlineIsTheCommandsLessTheReserve) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  std::atomic<SteadyClock::rep> entered{0};
  auto handler = std::make_shared<ScriptedHandler>([&entered](const Context& ctx,
                                                              const WorkflowCommand& c) {
    entered = SteadyClock::now().time_since_epoch().count();
    ctx.Wait();  // uses all of its time, then answers
    return HandlerResult{ops::NewHandler("brannow").HandleCommand(Context::Background(), c), {}};
  });
  ConsumerOptions opts;
  opts.command_timeout = 2s;
  opts.publish_reserve = 5s;  // never more than a tenth of the command's time
  StartConsumer(MakeConsumer(handler, opts));
  const auto sent = SteadyClock::now();
  PublishCommand(R"({"instance_id":"r","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 1; }));
  ASSERT_TRUE(handler->Deadline(0).has_value());
  // 2 s less 200 ms from the command's receipt, which lies between its
  // sending and the handler's start: bounds a slow delivery cannot upset.
  const auto deadline = *handler->Deadline(0);
  const SteadyClock::time_point start{SteadyClock::duration(entered.load())};
  EXPECT_GE(deadline - sent, 1800ms);
  EXPECT_LE(deadline - start, 1800ms);
  EXPECT_TRUE(WaitFor([&] { return AllAcked(1); }));
}

TEST_F(ConsumerTest, CloseCancelsTheCommandInHandlingAndLeavesItForRedelivery) {
  AddStreams();
  Inbox& responses = Watch("wf.resp.>");
  std::atomic<bool> entered{false};
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto handler = std::make_shared<ScriptedHandler>([&entered, ended](const Context& ctx,
                                                                     const WorkflowCommand& c) {
    entered = true;
    ctx.WaitFor(20s);
    *ended = ctx.Err().Is(Canceled());
    return HandlerResult{ops::NewHandler("brannow").HandleCommand(Context::Background(), c), {}};
  });
  Consumer* c = MakeConsumer(handler);
  StartConsumer(c);
  PublishCommand(R"({"instance_id":"busy","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  EXPECT_FALSE(c->Close());
  ASSERT_TRUE(WaitFor([&] { return ended->load(); }, 10s));
  EXPECT_TRUE(HoldsFor([&] { return responses.Count() == 0; }, 200ms));
  auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ack_floor_consumer_seq, 0u);
  EXPECT_EQ(info->num_ack_pending, 1u);
}

TEST_F(ConsumerTest, AResponseWhosePublishLineIsTooLongFailsAtOnce) {
  AddStreams();
  Consumer* c = StartDispatcher();
  const auto sent = SteadyClock::now();
  PublishCommand(R"({"instance_id":")" + std::string(5000, 'i') +
                 R"(","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return AllAcked(1); }));
  EXPECT_LT(SteadyClock::now() - sent, 5s);
  auto failed = logs_.With("Failed to send response");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "failed to publish response: nats: maximum control line exceeded");
  // The connection was not dropped by the server: the next one is answered.
  Inbox& responses = Watch("wf.resp.>");
  PublishCommand(R"({"instance_id":"short","operation":"health_check"})");
  ASSERT_TRUE(WaitFor([&] { return responses.Count() == 1; }));
  EXPECT_TRUE(c->IsConnected());
}

TEST(ConsumerConnectionTest, GivingUpReconnectingIsReportedOnceAndCloseIsNot) {
  testing::NATSServer server;
  ASSERT_FALSE(server.Start());
  std::mutex mu;
  std::vector<std::string> reports;
  auto make = [&] {
    ConsumerOptions opts;
    NATSClientOptions client;
    client.connect.max_reconnect_attempts = 2;
    client.connect.reconnect_wait = 50ms;
    opts.on_connection_closed = [&](const Error& err) {
      std::lock_guard lk(mu);
      reports.push_back(err.Message());
    };
    auto c = NewConsumer(server.URL(), kSubject, kQueue,
                         std::make_shared<DispatcherHandler>(ops::NewHandler("x")),
                         Logger([](auto) {}), opts, client);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  };
  auto closedByUs = make();
  auto deaf = make();
  ASSERT_TRUE(closedByUs && deaf);
  EXPECT_FALSE(closedByUs->Close());
  server.Stop();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return !reports.empty();
  }));
  EXPECT_TRUE(HoldsFor(
      [&] {
        std::lock_guard lk(mu);
        return reports.size() == 1;
      },
      300ms));
  EXPECT_FALSE(deaf->IsConnected());
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("NATS connection closed for good: ", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos)
      << reports[0];
}

TEST(NewConsumerTest, FailsWhenNothingListens) {
  const int port = testing::FreePort();
  auto c =
      NewConsumer("nats://127.0.0.1:" + std::to_string(port), kSubject, kQueue,
                  std::make_shared<DispatcherHandler>(ops::NewHandler("x")), Logger([](auto) {}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("failed to connect to NATS: ", 0), 0u) << c.error().Message();
}

}  // namespace
}  // namespace brannow::service
