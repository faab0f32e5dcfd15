// kubectl's descendants (credential plugins, wrappers) against a real
// nats-server: a kubectl that hangs while a child holds its output is
// answered inside the command's deadline and its whole group is killed; one
// that exits leaving a child is answered and its group killed too; and in the
// image's arrangement, tini as process 1 of a PID namespace with the service
// under it, nothing is left running and no zombie stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/process.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/fake_kubectl.h"
#include "testing/files.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::KubeTempDir;
using testing::ScopedPathPrepend;
using testing::WaitFor;

constexpr const char* kPrefix = "wf.cmd.service.brannow";
constexpr const char* kSubject = "wf.cmd.service.brannow.>";
constexpr const char* kQueue = "brannow-workers";

// A process's state letter from /proc, or 0 when it is gone.
char ProcState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}
bool Dead(int pid) {
  char s = ProcState(pid);
  return s == 0 || s == 'Z';
}

int ParentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every process below root, by its parent links.
std::set<int> Descendants(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    children[ParentOf(pid)].push_back(pid);
  }
  std::set<int> out;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

std::vector<int> Pids(const std::string& file) {
  std::vector<int> out;
  std::ifstream in(file);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// A kubectl script that starts `sleep 300` holding its output, notes the
// sleeper's pid in DIR/children, then runs `tail`.
std::string KubectlWithChild(const std::string& dir, const std::string& tail) {
  return "#!/bin/sh\nsleep 300 &\necho $! >> " + dir + "/children\n" + tail + "\n";
}

class ChildProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    auto client = testing::ConnectJetStream(server_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    conn_ = client->conn;
    js_ = client->js;
    Error streams = testing::AddCommandStreams(*js_);
    ASSERT_FALSE(streams) << streams.Message();
    auto sub = conn_->Subscribe("wf.resp.>", "", [this](nats::Message m) {
      std::lock_guard lk(mu_);
      responses_[m.subject] = m.data;
    });
    ASSERT_TRUE(sub.ok());
    sub_ = *sub;
    ASSERT_FALSE(conn_->Flush(Context::Background()));
  }

  void TearDown() override {
    if (consumer_) std::ignore = consumer_->Close();  // teardown: the test has its verdict
    if (start_.joinable()) start_.join();
    sub_.reset();
    if (conn_) conn_->Close();
    for (int pid : Pids(bin_.Path() + "/children")) ::kill(pid, SIGKILL);  // whatever survived
  }

  void StartConsumer(ConsumerOptions opts) {
    auto c = NewConsumer(server_.URL(), kSubject, kQueue,
                         std::make_shared<DispatcherHandler>(ops::Handler("brannow")),
                         Logger([](std::string_view) {}), opts);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    consumer_ = std::move(*c);
    start_ = std::thread([c = consumer_.get()] { EXPECT_FALSE(c->Start(Context::Background())); });
    ASSERT_TRUE(consumer_->Ready().WaitFor(10s));
  }

  // Publishes a create-sa command and returns its response, if one came
  // within `wait`.
  std::optional<boost::json::object> CreateSA(std::chrono::milliseconds wait) {
    std::string instance = "inst-" + std::to_string(++n_);
    json::Object cmd{{"command_id", "cmd-" + std::to_string(n_)},
                     {"instance_id", instance},
                     {"operation", "create-sa"},
                     {"input_variables", json::Object{{"name", "sa"}, {"namespace", "vault"}}}};
    auto ack =
        js_->Publish(Context::Background(), std::string(kPrefix) + ".run", json::Serialize(cmd));
    EXPECT_TRUE(ack.ok()) << ack.error().Message();
    std::string subject = "wf.resp." + instance;
    bool got = WaitFor(
        [&] {
          std::lock_guard lk(mu_);
          return responses_.count(subject) > 0;
        },
        wait);
    if (!got) return std::nullopt;
    std::lock_guard lk(mu_);
    return boost::json::parse(responses_[subject]).as_object();
  }

  KubeTempDir bin_;
  ScopedPathPrepend path_{bin_.Path()};
  testing::NATSServer server_;
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  std::shared_ptr<nats::Subscription> sub_;
  std::unique_ptr<Consumer> consumer_;
  std::thread start_;
  std::mutex mu_;
  std::map<std::string, std::string> responses_;
  int n_ = 0;
};

// The tool hangs to the handler's deadline while its child holds the output:
// the group is killed and the error answer is published inside the command's
// deadline (the consumer publishes under that deadline, so an answer that
// came later would not arrive at all).
TEST_F(ChildProcessesTest, HangingKubectlWithAChildIsAnsweredInsideTheDeadline) {
  bin_.Write("kubectl", KubectlWithChild(bin_.Path(), "exec sleep 300"), 0755);
  ConsumerOptions opts;
  opts.command_timeout = 6s;  // the handler's deadline: 0.6 s earlier
  StartConsumer(opts);
  auto resp = CreateSA(30s);
  ASSERT_TRUE(resp) << "no answer: it came after the command's deadline";
  EXPECT_EQ((*resp)["status"], "error");
  EXPECT_EQ((*resp)["error_code"], "kubectl_error");
  EXPECT_EQ((*resp)["error_message"], "failed to create service account: signal: killed");
  auto children = Pids(bin_.Path() + "/children");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return Dead(children[0]); }, 10s)) << "the child was left running";
}

// The tool exits while its child holds the output: answered after the drain
// grace, and the child killed with the group.
TEST_F(ChildProcessesTest, KubectlThatExitsLeavingAChildIsAnsweredAndItsGroupKilled) {
  bin_.Write("kubectl", KubectlWithChild(bin_.Path(), "echo created; exit 0"), 0755);
  StartConsumer({});
  auto resp = CreateSA(20s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["status"], "success") << boost::json::serialize(*resp);
  auto children = Pids(bin_.Path() + "/children");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return Dead(children[0]); }, 10s)) << "the child was left running";
}

// The image's arrangement: tini is process 1 of a PID namespace and runs the
// service; kubectl leaves orphans (some holding its output, most not). After
// 20 commands nothing but tini and the service is left, and no zombie.
TEST(ChildProcessesPid1, TiniLeavesNoZombieAndNoOrphanAfterTwentyCommands) {
  std::string tini;
  for (const char* p : {"/usr/bin/tini-static", "/usr/bin/tini"}) {
    if (::access(p, X_OK) == 0) {
      tini = p;
      break;
    }
  }
  if (tini.empty()) GTEST_SKIP() << "tini is not installed (scripts/install-deps installs it)";
  {
    ProcessSpec probe;
    probe.program = "unshare";
    probe.args = {"--pid", "--fork", "--mount-proc", "true"};
    auto r = RunProcess(Context::Background(), probe);
    if (r.err) {
      GTEST_SKIP() << "this machine refuses a PID namespace (unshare --pid --fork --mount-proc: "
                   << r.err.Message() << ": " << r.stderr_text << ")";
    }
  }

  testing::NATSServer nats;
  ASSERT_FALSE(nats.Start());
  auto client = testing::ConnectJetStream(nats.URL());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_FALSE(testing::AddCommandStreams(*client->js));
  std::mutex mu;
  std::set<std::string> answered;
  auto sub = client->conn->Subscribe("wf.resp.>", "", [&](nats::Message m) {
    std::lock_guard lk(mu);
    answered.insert(m.subject);
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(client->conn->Flush(Context::Background()));
  testing::RecordingHTTPServer registry;
  registry.Respond(testing::CannedResponse::Status(200));

  // Every fourth call leaves a child on the output (answered after the 1 s
  // drain grace); the others leave a detached grandchild, an orphan at once.
  KubeTempDir bin;
  bin.Write("kubectl",
            "#!/bin/sh\n"
            "n=$(( $(cat " +
                bin.Path() +
                "/n 2>/dev/null || echo 0) + 1 ))\n"
                "echo $n > " +
                bin.Path() +
                "/n\n"
                "if [ $((n % 4)) -eq 0 ]; then sleep 300 & else (sleep 300 </dev/null >/dev/null "
                "2>&1 &); fi\n"
                "echo created\n",
            0755);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", bin.Path() + ":" + (path ? path : "/usr/bin:/bin")},
      {"NATS_URL", nats.URL()},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(testing::FreePort())},
      {"ENGINE_URL", registry.URL()},
      {"CONFIG_PATH", bin.Path() + "/missing.yaml"},
  };
  testing::ServiceProcess svc("/usr/bin/unshare",
                              {"--pid", "--fork", "--mount-proc", "--kill-child", tini, "--",
                               testing::ProgramPath("brannow")},
                              env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("Subscribed to NATS", 20s)) << svc.Stderr();

  constexpr int kCommands = 20;
  for (int i = 1; i <= kCommands; ++i) {
    json::Object cmd{{"command_id", "c" + std::to_string(i)},
                     {"instance_id", "i" + std::to_string(i)},
                     {"operation", "create-sa"},
                     {"input_variables", json::Object{{"name", "sa"}, {"namespace", "vault"}}}};
    auto ack = client->js->Publish(Context::Background(), std::string(kPrefix) + ".run",
                                   json::Serialize(cmd));
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return answered.size() == static_cast<size_t>(kCommands);
      },
      60s))
      << svc.Stderr();

  // Left below unshare: tini and the service, nothing else, none a zombie.
  std::set<int> left;
  auto settled = [&] {
    left = Descendants(svc.Pid());
    if (left.size() != 2) return false;
    for (int pid : left) {
      if (ProcState(pid) == 'Z') return false;
    }
    return true;
  };
  bool ok = WaitFor(settled, 10s);
  std::string listing;
  for (int pid : left) {
    listing += std::to_string(pid) + ":" + ProcState(pid) + " ";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    listing += name + "; ";
  }
  EXPECT_TRUE(ok) << "left: " << listing;

  // tini hands the terminate signal to the service, which stops in order.
  for (int pid : left) {
    if (ParentOf(pid) == svc.Pid()) ::kill(pid, SIGTERM);
  }
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status) << svc.Stderr();
  EXPECT_EQ(*status, 0) << svc.Stderr();
}

}  // namespace
}  // namespace brannow::service
