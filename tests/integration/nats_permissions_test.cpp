// The NATS accounts of deploy/nats/accounts.conf on a real nats-server: the
// service works with no more than the permissions given there (its own
// inbox space through nats.inbox_prefix), the engine's commands are
// answered, and nobody else can reach the consumer: neither a message
// published straight to its delivery subject nor a command published by the
// service's own user is handled.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/fake_kubectl.h"
#include "testing/files.h"
#include "testing/nats_server.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::HoldsFor;
using testing::KubeScopedEnv;
using testing::KubeTempDir;
using testing::WaitFor;

// Runs the consumer in process against a nats-server loaded with the deployed accounts, while a
// second connection plays the engine: it creates both streams, publishes commands and records the
// answers. SetUp brings up the server, then the engine's side, and the consumer last, on its own
// thread. Recorded answers and log lines are shared with callbacks under mu_, and the handler's
// count is atomic, so the tests can poll them while the consumer works. The pull case repeats the
// set-up with another Mode().
constexpr const char* kSubject = "wf.cmd.service.brannow.>";

// Counts the commands the dispatcher is handed.
class CountingHandler : public CommandHandler {
 public:
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    // Raised before the dispatch, so once an answer is visible its command is already counted; a
    // command that fails is counted as well.
    ++handled;
    return {dispatcher_.HandleCommand(ctx, cmd), {}};
  }
  std::atomic<int> handled{0};

 private:
  ops::Handler dispatcher_{"brannow"};
};

class NATSPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nats-server includes files relative to the including one.
    dir_.Write("accounts.conf", testing::ReadFileContents(std::string(BRANNOW_SOURCE_DIR) +
                                                          "/deploy/nats/accounts.conf"));
    const std::string conf = dir_.Write("server.conf", "include accounts.conf\n");
    testing::NATSServer::Options o;
    o.extra_args = {"-c", conf};
    server_ = std::make_unique<testing::NATSServer>(o);
    Error started = server_->Start();
    ASSERT_FALSE(started) << started.Message() << "\n"
                          << testing::ReadFileContents(server_->LogPath());

    engine_ = Connect("engine:engine-pw");
    ASSERT_TRUE(engine_);
    auto js = nats::JetStream::New(engine_);
    ASSERT_TRUE(js) << js.error().Message();
    engine_js_ = *js;
    for (auto [name, subject] : {std::pair<const char*, const char*>{"BRANNOW_COMMANDS", kSubject},
                                 {"WF_RESPONSES", "wf.resp.>"}}) {
      auto s = engine_js_->AddOrUpdateStream(Context::Background(), {name, {subject}, "memory"});
      ASSERT_TRUE(s) << s.error().Message();
    }
    // Keyed by subject, so a second answer for an instance replaces the first: the map tells
    // whether one came, not how many.
    auto sub = engine_->Subscribe("wf.resp.>", "", [this](nats::Message m) {
      std::lock_guard lk(mu_);
      responses_[m.subject] = m.data;
    });
    ASSERT_TRUE(sub) << sub.error().Message();
    response_sub_ = *sub;
    // A plain subscription sees only what is published after the server has it; the flush waits
    // for that before the consumer can answer anything.
    ASSERT_FALSE(engine_->Flush(Context::Background()));

    NATSClientOptions client;
    // Has to match the inbox space that accounts.conf grants the service's user; the push test
    // expects the delivery subject under it.
    client.connect.inbox_prefix = "_INBOX_brannow";
    client.mode = Mode();
    auto c = NewConsumer(URL("brannow:service-pw"), kSubject, "brannow", handler_,
                         Logger([this](std::string_view line) {
                           std::lock_guard lk(mu_);
                           log_ += std::string(line) + "\n";
                         }),
                         {}, std::move(client));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    consumer_ = std::move(*c);
    // Start is expected to return without error once Close is called, so it gets a thread. The
    // thread holds a raw pointer: consumer_ must live until the join in TearDown.
    start_ = std::thread([c = consumer_.get()] { EXPECT_FALSE(c->Start(Context::Background())); });
    ASSERT_TRUE(consumer_->Ready().WaitFor(10s)) << Log();
  }

  virtual ConsumerMode Mode() const { return ConsumerMode::kPush; }

  // Also runs when an assertion ended SetUp early, hence the null checks. Close comes before join
  // because it is what ends Start, and destroying a joinable std::thread would terminate the
  // process.
  void TearDown() override {
    if (consumer_) std::ignore = consumer_->Close();  // teardown
    if (start_.joinable()) start_.join();
    response_sub_.reset();
    if (engine_) engine_->Close();
  }

  std::string URL(const std::string& user) const {
    return "nats://" + user + "@127.0.0.1:" + std::to_string(server_->Port());
  }
  std::shared_ptr<nats::Connection> Connect(const std::string& user) {
    auto c = nats::Connection::Connect(URL(user));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  bool Answered(const std::string& instance) {
    std::lock_guard lk(mu_);
    return responses_.count("wf.resp." + instance) > 0;
  }
  // Command("x1") gives command_id "c-x1" and instance_id "x1", and its answer is looked up at
  // wf.resp.x1. The name is pasted in unescaped, so it must hold no quotes or backslashes.
  static std::string Command(const std::string& instance) {
    return R"({"command_id":"c-)" + instance + R"(","instance_id":")" + instance +
           R"(","operation":"health_check"})";
  }

  // Members are built before SetUp, so both variables are set when the server starts; the values
  // match the passwords in the URLs.
  KubeScopedEnv service_password_{"BRANNOW_NATS_PASSWORD", "service-pw"};
  KubeScopedEnv engine_password_{"ENGINE_NATS_PASSWORD", "engine-pw"};
  KubeTempDir dir_;
  std::unique_ptr<testing::NATSServer> server_;
  std::shared_ptr<nats::Connection> engine_;
  std::shared_ptr<nats::JetStream> engine_js_;
  std::shared_ptr<nats::Subscription> response_sub_;
  std::shared_ptr<CountingHandler> handler_ = std::make_shared<CountingHandler>();
  std::unique_ptr<Consumer> consumer_;
  std::thread start_;
  std::mutex mu_;
  std::map<std::string, std::string> responses_;
  std::string log_;
};

TEST_F(NATSPermissionsTest, OnlyTheEnginesCommandsReachTheService) {
  // The service's delivery subject lies in its own inbox space.
  auto info = engine_js_->GetConsumerInfo(Context::Background(), "BRANNOW_COMMANDS", "brannow");
  ASSERT_TRUE(info) << info.error().Message();
  const std::string deliver = info->config.deliver_subject;
  EXPECT_EQ(deliver.rfind("_INBOX_brannow.", 0), 0u) << deliver;

  // A command of the engine is taken, answered and acknowledged.
  auto ack = engine_js_->Publish(Context::Background(), "wf.cmd.service.brannow.run",
                                 Command("from-engine"));
  ASSERT_TRUE(ack) << ack.error().Message();
  ASSERT_TRUE(WaitFor([&] { return Answered("from-engine"); }, 20s)) << Log();
  EXPECT_EQ(handler_->handled.load(), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = engine_js_->GetConsumerInfo(Context::Background(), "BRANNOW_COMMANDS", "brannow");
        // Zero pending acknowledgements would also hold before the first delivery; the floor at
        // consumer sequence 1 shows that one message was delivered and acknowledged.
        return i && i->num_ack_pending == 0 && i->ack_floor_consumer_seq == 1;
      },
      10s));

  // Straight to the delivery subject: the server refuses the engine's
  // publication, nothing is handled.
  ASSERT_FALSE(engine_->Publish(deliver, Command("forged"), nullptr, "_INBOX.forged"));
  // A refused core publish is reported asynchronously, so Publish succeeding proves nothing; after
  // the flush the server has dealt with the message.
  ASSERT_FALSE(engine_->Flush(Context::Background()));
  // The service's own user may not publish commands.
  auto self = Connect("brannow:service-pw");
  ASSERT_TRUE(self);
  ASSERT_FALSE(self->Publish("wf.cmd.service.brannow.run", Command("from-service")));
  ASSERT_FALSE(self->Publish(deliver, Command("self-forged")));
  ASSERT_FALSE(self->Flush(Context::Background()));
  self->Close();
  EXPECT_TRUE(HoldsFor([&] { return handler_->handled.load() == 1; }, 1s));

  EXPECT_FALSE(Answered("forged") || Answered("from-service") || Answered("self-forged"));
  auto stream = engine_js_->GetStreamInfo(Context::Background(), "BRANNOW_COMMANDS");
  ASSERT_TRUE(stream) << stream.error().Message();
  // Acknowledged messages stay in the stream, so the engine's command still counts and a second
  // one would make this 2.
  EXPECT_EQ(stream->messages, 1u);

  // Nothing the service did needed more than its permissions.
  EXPECT_EQ(Log().find("ermissions"), std::string::npos) << Log();
}

class NATSPermissionsPullTest : public NATSPermissionsTest {
 protected:
  ConsumerMode Mode() const override { return ConsumerMode::kPull; }
};

TEST_F(NATSPermissionsPullTest, PullModeNeedsNoMoreThanTheAccountAllows) {
  auto info = engine_js_->GetConsumerInfo(Context::Background(), "BRANNOW_COMMANDS", "brannow");
  ASSERT_TRUE(info) << info.error().Message();
  // A pull consumer has no delivery subject; an empty one shows that Mode() reached the server.
  EXPECT_TRUE(info->config.deliver_subject.empty());
  for (int i = 0; i < 3; ++i) {
    auto ack = engine_js_->Publish(Context::Background(), "wf.cmd.service.brannow.run",
                                  Command("pulled-" + std::to_string(i)));
    ASSERT_TRUE(ack) << ack.error().Message();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(WaitFor([&] { return Answered("pulled-" + std::to_string(i)); }, 20s)) << Log();
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        auto i = engine_js_->GetConsumerInfo(Context::Background(), "BRANNOW_COMMANDS", "brannow");
        return i && i->num_ack_pending == 0 && i->ack_floor_consumer_seq == 3;
      },
      10s));
  EXPECT_EQ(handler_->handled.load(), 3);
  // The first letter is left out so that both "Permissions" and "permissions" match.
  EXPECT_EQ(Log().find("ermissions"), std::string::npos) << Log();
}

}  // namespace
}  // namespace brannow::service
