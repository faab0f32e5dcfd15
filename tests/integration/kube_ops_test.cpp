// The Kubernetes operations end to end: a command published through
// JetStream, the consumer and the dispatcher, a fake kubectl, and the
// response read back from the response subject.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <tuple>

#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/fake_kubectl.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubectl;
using testing::KubeTempDir;
using testing::ScopedPathPrepend;
using testing::WaitFor;

constexpr const char* kPrefix = "wf.cmd.service.brannow";
// The trailing ">" matches one or more further tokens, so this filter takes in the ".run" subject
// that Call publishes to.
constexpr const char* kSubject = "wf.cmd.service.brannow.>";
constexpr const char* kQueue = "brannow-workers";

// Call publishes to JetStream, the consumer on start_ passes the command to its handler, and the
// handler runs whichever kubectl PATH finds first, here the fake. The answer comes back through
// the "wf.resp.>" subscription into responses_, where Call polls for it. Each test gets its own
// server, workspace and fake, so kubectl call numbers begin at 1 in every test.
class KubeOpsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    auto client = testing::ConnectJetStream(server_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    conn_ = client->conn;
    js_ = client->js;
    Error streams = testing::AddCommandStreams(*js_);
    ASSERT_FALSE(streams) << streams.Message();
    // The callback runs on a thread of the NATS client, hence the lock. Responses are keyed by
    // subject, so a second one for the same instance would replace the first.
    auto sub = conn_->Subscribe("wf.resp.>", "", [this](nats::Message m) {
      std::lock_guard lk(mu_);
      responses_[m.subject] = m.data;
    });
    ASSERT_TRUE(sub.ok());
    sub_ = *sub;
    // A plain NATS subscription gets no earlier messages. The flush waits for the server's reply,
    // so the subscription is in place before any command can be answered.
    ASSERT_FALSE(conn_->Flush(Context::Background()));

    workspace_.Write("kubeconfig", "apiVersion: v1\nkind: Config\n");
    ops::Handler::Options opts;
    opts.workspace_root = workspace_.Path();
    StartConsumer(ops::Handler("brannow", opts));
  }

  // Assigning to a std::thread that is still joinable terminates the process, so before a second
  // call the old consumer must be closed and start_ joined.
  void StartConsumer(ops::Handler h) {
    auto c = NewConsumer(server_.URL(), kSubject, kQueue,
                         std::make_shared<DispatcherHandler>(std::move(h)),
                         Logger([](std::string_view) {}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    consumer_ = std::move(*c);
    // The thread holds only a raw pointer, so consumer_ must stay alive until start_ is joined.
    start_ = std::thread([c = consumer_.get()] { EXPECT_FALSE(c->Start(Context::Background())); });
    ASSERT_TRUE(consumer_->Ready().WaitFor(10s));
  }

  // This also runs when SetUp stopped at a failed assertion, so each member may still be unset.
  // Close comes before the join because it is what makes Start return.
  void TearDown() override {
    if (consumer_) std::ignore = consumer_->Close();  // teardown
    if (start_.joinable()) start_.join();
    sub_.reset();
    if (conn_) conn_->Close();
  }

  // Publishes one command and returns its parsed response.
  boost::json::object Call(const std::string& op, json::Object vars) {
    // A fresh number per call keeps an earlier response from being taken for this one: the first
    // call uses "cmd-1" and waits on "wf.resp.inst-1".
    std::string instance = "inst-" + std::to_string(++n_);
    json::Object cmd{{"command_id", "cmd-" + std::to_string(n_)},
                     {"instance_id", instance},
                     {"operation", op},
                     {"input_variables", std::move(vars)}};
    // Every operation goes to the same subject; only the "operation" field tells them apart.
    auto ack =
        js_->Publish(Context::Background(), std::string(kPrefix) + ".run", json::Serialize(cmd));
    EXPECT_TRUE(ack.ok()) << ack.error().Message();
    std::string subject = "wf.resp." + instance;
    bool got = WaitFor(
        [&] {
          std::lock_guard lk(mu_);
          return responses_.count(subject) > 0;
        },
        20s);
    EXPECT_TRUE(got) << "no response for " << op;
    if (!got) return {};
    std::lock_guard lk(mu_);
    auto v = boost::json::parse(responses_[subject]).as_object();
    EXPECT_EQ(std::string(v["command_id"].as_string()), "cmd-" + std::to_string(n_));
    EXPECT_EQ(std::string(v["instance_id"].as_string()), instance);
    return v;
  }

  // Uses if_contains because operator[] on a mutable object would insert a null member.
  static json::Object Outputs(boost::json::object& r) {
    auto* o = r.if_contains("output_variables");
    return o ? o->as_object() : json::Object{};
  }

  FakeKubectl fake_;
  // Reads fake_ while being built, so it must be declared after it. Destruction runs in reverse,
  // so this goes before the fake does.
  ScopedPathPrepend path_{fake_.Dir()};
  KubeTempDir workspace_;
  testing::NATSServer server_;
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  std::shared_ptr<nats::Subscription> sub_;
  std::unique_ptr<Consumer> consumer_;
  std::thread start_;
  // Guards responses_, which the subscription callback writes and Call reads.
  std::mutex mu_;
  std::map<std::string, std::string> responses_;
  int n_ = 0;
};

// SetReply, Stdin and Args count kubectl runs across the whole test, so each reply is set before
// the command that will use it.
TEST_F(KubeOpsE2ETest, CreateOperations) {
  auto r = Call("create-sa", {{"name", "vault-auth"}, {"namespace", "vault"}});
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(Outputs(r), (json::Object{{"sa_name", "vault-auth"}, {"namespace", "vault"}}));
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(fake_.Stdin(1).rfind("apiVersion: v1\nkind: ServiceAccount\n", 0), 0u);

  // An object that is already there counts as success, with the same outputs as a new one.
  fake_.SetReply(2, FakeKubectl::AlreadyExists());
  const std::string kubeconfig = workspace_.Path() + "/kubeconfig";
  r = Call("create-sa-secret",
           {{"sa_name", "vault-auth"}, {"namespace", "vault"}, {"k8s_config_path", kubeconfig}});
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(Outputs(r), (json::Object{{"secret_name", "vault-auth-token"}}));
  EXPECT_EQ(fake_.Args(2),
            (std::vector<std::string>{"--kubeconfig", kubeconfig, "apply", "-f", "-"}));

  fake_.SetReply(3, FakeKubectl::Forbidden());
  r = Call("create-crb",
           {{"name", "vault-tokenreview"}, {"sa_name", "vault-auth"}, {"sa_namespace", "vault"}});
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error_code"], "kubectl_forbidden");
  EXPECT_EQ(std::string(r["error_message"].as_string())
                .rfind("failed to create cluster role binding: Error from server (Forbidden): ", 0),
            0u);
  EXPECT_EQ(r.if_contains("output_variables"), nullptr);

  // The line break in the name is refused before kubectl runs, so the count below stays at 3.
  r = Call("create-sa", {{"name", "a\nb"}, {"namespace", "vault"}});
  EXPECT_EQ(r["error_code"], "invalid_input");
  EXPECT_EQ(fake_.Calls(), 3);
}

// Runs 1 and 2 find no secret and run 3 gets the default reply, so the operation polls three
// times, with short 50ms pauses to stay well inside Call's 20s limit.
TEST_F(KubeOpsE2ETest, WaitForSecret) {
  fake_.SetReply(1, FakeKubectl::SecretNotFound("vault-auth-token"));
  fake_.SetReply(2, FakeKubectl::SecretNotFound("vault-auth-token"));
  fake_.SetDefault(FakeKubectl::Ok(R"({"data":{"ca.crt":"Y2E=","token":"dG9r"}})"));
  auto r = Call("wait-sa-secret", {{"secret_name", "vault-auth-token"},
                                   {"namespace", "vault"},
                                   {"poll_interval", "50ms"},
                                   {"kubernetes_host", "https://k8s:443"}});
  ASSERT_EQ(r["status"], "success") << boost::json::serialize(r);
  // The token comes back decoded ("dG9r" becomes "tok"), while the certificate keeps the base64
  // form it has in the secret.
  EXPECT_EQ(
      Outputs(r)["token_and_ca"],
      R"({"kubernetes_ca_cert":"Y2E=","kubernetes_host":"https://k8s:443","token_reviewer_jwt":"tok"})");
  EXPECT_EQ(fake_.Calls(), 3);

  // Unlike a missing secret, refused credentials must end in an error response before Call gives
  // up.
  fake_.SetDefault(FakeKubectl::Unauthorized());
  r = Call("wait-sa-secret", {{"secret_name", "s"}, {"namespace", "vault"}});
  EXPECT_EQ(r["error_code"], "kubectl_unauthorized");
}

TEST_F(KubeOpsE2ETest, ReadLocalFile) {
  auto r = Call("read-local-file", {{"path", workspace_.Path() + "/kubeconfig"}});
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(Outputs(r), (json::Object{{"kubeconfig_content", "apiVersion: v1\nkind: Config\n"}}));
  r = Call("read-local-file", {{"path", "/etc/passwd"}});
  EXPECT_EQ(r["error_code"], "path_outside_allowed_directory");

  // A FIFO in the workspace gets a read failure, and later commands are served.
  const std::string fifo = workspace_.Path() + "/pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. The
  // health check afterwards shows that the consumer was not held up.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = Call("read-local-file", {{"path", fifo}});
  EXPECT_EQ(r["error_code"], "read_file_failed");
  r = Call("health_check", {});
  EXPECT_EQ(r["status"], "success");
  if (r.empty()) {
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // free a blocked read
    if (w >= 0) ::close(w);
  }
}

TEST_F(KubeOpsE2ETest, ToolMissing) {
  std::ignore = consumer_->Close();  // never fails; it is started again below
  start_.join();
  ops::Handler::Options opts;
  // A bare name is looked up on PATH. The fake's directory is there too, but holds no program of
  // this name.
  opts.kubectlPath = "kubectl-not-installed";
  StartConsumer(ops::Handler("brannow", opts));
  auto r = Call("create-sa", {{"name", "a"}, {"namespace", "b"}});
  EXPECT_EQ(r["error_code"], "kubectl_not_found");
  EXPECT_EQ(r["error_message"],
            "failed to create service account: exec: \"kubectl-not-installed\": executable file "
            "not found in $PATH");
}

}  // namespace
}  // namespace brannow::service
