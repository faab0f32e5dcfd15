#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/strings.h"
#include "ops/handler.h"
#include "testing/fake_kubectl.h"

namespace brannow::ops {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubectl;
using testing::KubeScopedEnv;
using testing::KubeTempDir;
using testing::ScopedPathPrepend;
using Args = std::vector<std::string>;

// A clock that only the pauses move forward.
struct FakeTime {
  SteadyClock::time_point now = SteadyClock::time_point(1000h);
  std::vector<Duration> pauses;
};

const std::string kFilled =
    R"({"kind":"Secret","data":{"ca.crt":"Y2EtYnl0ZXM=","token":"and0LXRva2Vu"}})";
const std::string kDoc =
    R"({"kubernetes_ca_cert":"Y2EtYnl0ZXM=","token_reviewer_jwt":"jwt-token"})";

class WaitSecretTest : public ::testing::Test {
 protected:
  WaitSecretTest() {
    Handler::Options o;
    o.workspace_root = workspace.Path();
    o.now = [t = time] { return t->now; };
    o.pause = [t = time](const Context&, Duration d) {
      t->pauses.push_back(d);
      t->now += d;
      return false;
    };
    o.logger = Logger([l = logLines](std::string_view line) { l->emplace_back(line); });
    fakeClock = Handler("brannow", o);
  }

  ServiceResponse Wait(const Handler& h, json::Object vars,
                       const Context& ctx = Context::Background()) {
    WorkflowCommand cmd;
    cmd.InputVariables = std::move(vars);
    ServiceResponse prepared;
    prepared.CommandID = "c";
    return h.handleWaitSASecret(ctx, cmd, prepared);
  }
  ServiceResponse Wait(json::Object vars) { return Wait(fakeClock, std::move(vars)); }

  static json::Object Base() {
    return {{"secret_name", "vault-auth-token"}, {"namespace", "vault"}};
  }
  static json::Object With(json::Object extra) {
    json::Object o = Base();
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  }

  testing::KubeTempDir workspace;
  FakeKubectl fake;
  ScopedPathPrepend path{fake.Dir()};
  KubeScopedEnv noHost{"KUBERNETES_HOST", std::nullopt};
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<std::vector<std::string>> logLines = std::make_shared<std::vector<std::string>>();
  Handler fakeClock{"brannow"};
};

TEST_F(WaitSecretTest, SucceedsOnTheThirdAttemptAfterTwoPauses) {
  fake.SetReply(1, FakeKubectl::SecretNotFound("vault-auth-token"));
  fake.SetReply(2, FakeKubectl::SecretNotFound("vault-auth-token"));
  fake.SetReply(3, FakeKubectl::Ok(kFilled));
  auto r = Wait(With({{"poll_interval", "1s"}}));
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(r.OutputVariables.value(), (json::Object{{"token_and_ca", kDoc}}));
  EXPECT_EQ(fake.Calls(), 3);
  EXPECT_EQ(time->pauses, (std::vector<Duration>{1s, 1s}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(fake.Args(i),
              (Args{"-n", "vault", "get", "secret", "vault-auth-token", "-o", "json"}));
    EXPECT_TRUE(fake.StdinWasNull(i));
  }
}

TEST_F(WaitSecretTest, KubeconfigPrefix) {
  fake.SetDefault(FakeKubectl::Ok(kFilled));
  const std::string kubeconfig = workspace.Write("kubeconfig", "apiVersion: v1\n");
  auto r = Wait(With({{"k8s_config_path", kubeconfig}}));
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(fake.Args(1), (Args{"--kubeconfig", kubeconfig, "-n", "vault", "get", "secret",
                                "vault-auth-token", "-o", "json"}));
}

// A secret outside the allowed namespaces is never read (a token of any
// account could be had that way), and the kubeconfig must be a workspace file.
TEST_F(WaitSecretTest, OtherNamespacesAndOutsideKubeconfigsAreRefusedBeforeAnyRun) {
  fake.SetDefault(FakeKubectl::Ok(kFilled));
  Handler::Options o;
  o.workspace_root = workspace.Path();
  o.allowed_namespaces = {"vault"};
  Handler h("brannow", o);
  auto other = Wait(h, {{"secret_name", "default-token"}, {"namespace", "kube-system"}});
  EXPECT_EQ(other.ErrorCode, "invalid_input");
  EXPECT_EQ(
      other.ErrorMessage,
      "namespace \"kube-system\" is not a namespace this service may act in (allowed: vault)");
  auto outside = Wait(h, With({{"k8s_config_path", "/proc/self/environ"}}));
  EXPECT_EQ(outside.ErrorCode, "invalid_input");
  EXPECT_EQ(outside.ErrorMessage,
            "k8s_config_path must be inside " + workspace.Path() + " directory");
  EXPECT_EQ(fake.Calls(), 0);
  auto allowed = Wait(h, Base());
  EXPECT_EQ(allowed.Status, "success") << allowed.ErrorMessage;
}

TEST_F(WaitSecretTest, TimeoutNamesTheLastFailure) {
  fake.SetDefault(FakeKubectl::Ok(R"({"data":{"ca.crt":"YQ=="}})"));
  auto r = Wait(With({{"timeout", "5s"}, {"poll_interval", "1s"}}));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: secret token field is empty");
  EXPECT_FALSE(r.OutputVariables.has_value());
  // Attempts at 0..5 s: the deadline itself still counts as in time.
  EXPECT_EQ(fake.Calls(), 6);
}

TEST_F(WaitSecretTest, OnlyTheLatestFailureIsRemembered) {
  fake.SetReply(1, FakeKubectl::Ok(R"({"data":{"ca.crt":"YQ=="}})"));
  fake.SetDefault(FakeKubectl::SecretNotFound("s"));
  auto r = Wait(With({{"timeout", "2s"}, {"poll_interval", "1s"}}));
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: Error from server (NotFound): "
            "secrets \"s\" not found");
}

TEST_F(WaitSecretTest, RetriedUntilTheDeadline) {
  struct Case {
    std::string out;
    std::string tail;
  } cases[] = {
      {R"({"data":{"token":"dA==","ca.crt":"  "}})", ": secret ca.crt field is empty"},
      {R"({"data":{"token":"not*base64","ca.crt":"YQ=="}})",
       ": invalid base64 token in secret: illegal base64 data at input byte 3"},
      {"not json", ": invalid secret payload: "},
  };
  for (const auto& c : cases) {
    FakeKubectl f;
    ScopedPathPrepend p(f.Dir());
    f.SetDefault(FakeKubectl::Ok(c.out));
    auto r = Wait(With({{"timeout", "3s"}, {"poll_interval", "1s"}}));
    EXPECT_EQ(r.ErrorCode, "timeout") << c.out;
    EXPECT_NE(r.ErrorMessage.find(c.tail), std::string::npos) << r.ErrorMessage;
    EXPECT_EQ(f.Calls(), 4) << c.out;
  }
}

TEST_F(WaitSecretTest, NegativeTimeoutEndsBeforeAnyRun) {
  auto r = Wait(With({{"timeout", "-1s"}}));
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage, "timeout waiting for secret vault/vault-auth-token");
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(WaitSecretTest, PollIntervalOfZeroOrLessPausesTwoSeconds) {
  for (std::string interval : {"0", "0s", "-3s"}) {
    time->pauses.clear();
    fake.SetDefault(FakeKubectl::SecretNotFound("s"));
    auto r = Wait(With({{"timeout", "3s"}, {"poll_interval", interval}}));
    EXPECT_EQ(r.ErrorCode, "timeout");
    EXPECT_EQ(time->pauses, (std::vector<Duration>{2s, 2s})) << interval;
  }
}

TEST_F(WaitSecretTest, DefaultsApplyToAbsentOrNonTextDurations) {
  fake.SetDefault(FakeKubectl::SecretNotFound("s"));
  auto r = Wait(With({{"timeout", 5}, {"poll_interval", "  "}}));
  EXPECT_EQ(r.ErrorCode, "timeout");
  // 30 s of 2 s pauses: attempts at 0, 2, ..., 30.
  EXPECT_EQ(fake.Calls(), 16);
  EXPECT_EQ(time->pauses.front(), 2s);
}

TEST_F(WaitSecretTest, InputFailuresInReadingOrder) {
  struct Case {
    json::Object vars;
    std::string message;
  } cases[] = {
      {{}, "secret_name is required"},
      {{{"secret_name", 1}}, "secret_name must be a string"},
      {{{"secret_name", "s"}}, "namespace is required"},
      {{{"secret_name", "s"}, {"namespace", "n"}, {"timeout", "30"}, {"poll_interval", "x"}},
       "timeout must be a valid duration: time: missing unit in duration \"30\""},
      {{{"secret_name", "s"}, {"namespace", "n"}, {"poll_interval", "2d"}},
       "poll_interval must be a valid duration: time: unknown unit \"d\" in duration \"2d\""},
  };
  for (const auto& c : cases) {
    auto r = Wait(c.vars);
    EXPECT_EQ(r.ErrorCode, "invalid_input");
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(WaitSecretTest, SecretNameThatLooksLikeAnOptionIsRefused) {
  auto r = Wait({{"secret_name", " --all-namespaces"}, {"namespace", "n"}});
  EXPECT_EQ(r.ErrorCode, "invalid_input");
  EXPECT_NE(r.ErrorMessage.find("secret_name"), std::string::npos);
  EXPECT_EQ(fake.Calls(), 0);
}

// kubectl would read the name only up to the NUL: another secret than the
// one asked for.
TEST_F(WaitSecretTest, NULInAnArgumentIsRefused) {
  struct Case {
    json::Object vars;
    std::string message;
  } cases[] = {
      {With({{"secret_name", std::string("real\0-other", 11)}}),
       "secret_name must not contain NUL bytes"},
      {With({{"namespace", std::string("vault\0x", 7)}}), "namespace must not contain NUL bytes"},
      {With({{"k8s_config_path", std::string("/workspace/kc\0.bak", 18)}}),
       "k8s_config_path must not contain NUL bytes"},
  };
  for (const auto& c : cases) {
    auto r = Wait(c.vars);
    EXPECT_EQ(r.ErrorCode, "invalid_input");
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(WaitSecretTest, OtherToolFailuresEndAtOnce) {
  struct Case {
    FakeKubectl::Reply reply;
    std::string code;
  } cases[] = {
      {FakeKubectl::Forbidden(), "kubectl_forbidden"},
      {FakeKubectl::Unauthorized(), "kubectl_unauthorized"},
      {{1, "", "error: couldn't get current server API group list\n", 0}, "kubectl_error"},
  };
  for (const auto& c : cases) {
    FakeKubectl f;
    ScopedPathPrepend p(f.Dir());
    f.SetDefault(c.reply);
    auto r = Wait(Base());
    EXPECT_EQ(r.ErrorCode, c.code);
    std::string err = c.reply.err.substr(0, c.reply.err.size() - 1);
    EXPECT_EQ(r.ErrorMessage, "failed to read service account secret: " + err);
    EXPECT_EQ(f.Calls(), 1);
  }
  EXPECT_TRUE(time->pauses.empty());
}

TEST_F(WaitSecretTest, HostInputWinsOverTheEnvironment) {
  fake.SetDefault(FakeKubectl::Ok(kFilled));
  const std::string withHost = [](std::string h) {
    return R"({"kubernetes_ca_cert":"Y2EtYnl0ZXM=","kubernetes_host":")" + h +
           R"(","token_reviewer_jwt":"jwt-token"})";
  }("X");
  auto expect = [&](const std::string& host) {
    std::string d = withHost;
    return d.replace(d.find("\"X\""), 3, "\"" + host + "\"");
  };
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> input;
    std::string doc;
  } cases[] = {
      {"https://env:6443", " https://input:6443 ", expect("https://input:6443")},
      {"https://env:6443", "   ", expect("https://env:6443")},
      {" https://env:6443\n", std::nullopt, expect("https://env:6443")},
      {"  ", " ", kDoc},
      {std::nullopt, std::nullopt, kDoc},
  };
  for (const auto& c : cases) {
    KubeScopedEnv env("KUBERNETES_HOST", c.env);
    json::Object vars = Base();
    if (c.input) vars["kubernetes_host"] = *c.input;
    auto r = Wait(vars);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
    EXPECT_EQ(r.OutputVariables->at("token_and_ca"), json::Value(c.doc));
  }
}

TEST_F(WaitSecretTest, ToolMissingFromPathIsRetriedUntilTheDeadline) {
  KubeTempDir empty;
  KubeScopedEnv onlyEmpty("PATH", empty.Path());
  auto r = Wait(With({{"timeout", "4s"}, {"poll_interval", "2s"}}));
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: exec: \"kubectl\": executable "
            "file not found in $PATH");
  EXPECT_EQ(time->pauses.size(), 3u);
}

// The real pause, ended by a cancellation (the service shutting down).
TEST_F(WaitSecretTest, CancelDuringAPauseIsCancelled) {
  Handler real("brannow");
  for (std::string interval : {"20s", "2562047h"}) {  // the longest too: no overflow
    FakeKubectl f;
    ScopedPathPrepend p(f.Dir());
    f.SetDefault(FakeKubectl::SecretNotFound("s"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto r = Wait(real, With({{"poll_interval", interval}}), ctx);
    t.join();
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, "cancelled") << r.ErrorMessage;
    EXPECT_EQ(r.ErrorMessage, "context canceled");
    EXPECT_EQ(f.Calls(), 1) << interval;
  }
}

// The default timeout outlasts the handler's deadline: the wait stops while
// one more pause and one more run still fit, and says why it failed instead
// of being cut off with "context deadline exceeded".
TEST_F(WaitSecretTest, WaitEndsWithItsReasonInsideTheHandlerDeadline) {
  fake.SetDefault(FakeKubectl::Ok(R"({"data":{"ca.crt":"YQ=="}})"));
  // Half a second off the grid of attempts, so that the real time the test
  // takes cannot move the last one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 29500ms);
  const auto start = time->now;
  auto r = Wait(fakeClock, Base(), ctx);
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: secret token field is empty");
  // Attempts at 0, 2, ..., 28 s: after the one at 28 s a pause of 2 s and a
  // run (1 s at least) would end past 29.5 s.
  EXPECT_EQ(fake.Calls(), 15);
  EXPECT_EQ(time->pauses.size(), 14u);
  EXPECT_LE(time->now - start, 28s);
}

// A pause that would outlast the handler's deadline is not begun.
TEST_F(WaitSecretTest, PauseLongerThanWhatIsLeftEndsTheWait) {
  fake.SetDefault(FakeKubectl::SecretNotFound("s"));
  Handler real("brannow");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto started = SteadyClock::now();
  auto r = Wait(real, With({{"poll_interval", "2562047h"}, {"timeout", "1000h"}}), ctx);
  EXPECT_LT(SteadyClock::now() - started, 15s);
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: Error from server (NotFound): "
            "secrets \"s\" not found");
  EXPECT_EQ(fake.Calls(), 1);
}

// A poll interval below 100 ms would have kubectl hammer the API server; it
// is raised to 100 ms with a warning, once a minute at most.
TEST_F(WaitSecretTest, PollIntervalHasAFloor) {
  struct Case {
    std::string interval;
    Duration pause;
    bool warned;
  } cases[] = {{"1ns", 100ms, true},
               {"99ms", 100ms, true},
               {"100ms", 100ms, false},
               {"150ms", 150ms, false}};
  for (const auto& c : cases) {
    time->pauses.clear();
    logLines->clear();
    Handler h = [&] {
      Handler::Options o;
      o.now = [t = time] { return t->now; };
      o.pause = [t = time](const Context&, Duration d) {
        t->pauses.push_back(d);
        t->now += d;
        return false;
      };
      o.logger = Logger([l = logLines](std::string_view line) { l->emplace_back(line); });
      return Handler("brannow", o);
    }();
    fake.SetDefault(FakeKubectl::SecretNotFound("s"));
    for (int i = 0; i < 2; ++i) {
      auto r = Wait(h, With({{"timeout", "250ms"}, {"poll_interval", c.interval}}));
      EXPECT_EQ(r.ErrorCode, "timeout") << c.interval;
    }
    ASSERT_FALSE(time->pauses.empty());
    for (Duration d : time->pauses) EXPECT_EQ(d, c.pause) << c.interval;
    ASSERT_EQ(logLines->size(), c.warned ? 1u : 0u) << c.interval;
    if (c.warned) {
      EXPECT_NE(logLines->front().find("\"level\":\"warn\""), std::string::npos);
      EXPECT_NE(logLines->front().find("poll_interval raised to its floor"), std::string::npos)
          << logLines->front();
    }
  }
}

// A Secret too large for any answer is not read to its end, nor retried.
TEST_F(WaitSecretTest, SecretTooLargeForAnAnswerEndsAtOnce) {
  const std::string token = EncodeBase64(std::string(10 << 20, 't'));
  fake.SetDefault(FakeKubectl::Ok(R"({"data":{"ca.crt":"YQ==","token":")" + token + "\"}}"));
  auto r = Wait(Base());
  EXPECT_EQ(r.ErrorCode, "kubectl_error");
  EXPECT_EQ(r.ErrorMessage,
            "failed to read service account secret: standard output exceeds the limit of 4 MiB; "
            "the program was killed");
  EXPECT_EQ(fake.Calls(), 1);
}

TEST_F(WaitSecretTest, DeadlineDuringARunKillsTheTool) {
  fake.SetDefault({0, "", "", 30});
  Handler real("brannow");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto r = Wait(real, Base(), ctx);
  EXPECT_EQ(r.ErrorCode, "kubectl_error");
  EXPECT_EQ(r.ErrorMessage, "failed to read service account secret: signal: killed");
}

TEST_F(WaitSecretTest, CancelledBeforeTheRunFailsWithTheContextError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = Wait(fakeClock, Base(), ctx);
  EXPECT_EQ(r.ErrorCode, "kubectl_error");
  EXPECT_EQ(r.ErrorMessage, "failed to read service account secret: context canceled");
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(WaitSecretTest, LongestTimeoutDoesNotOverflowTheDeadline) {
  fake.SetReply(1, FakeKubectl::SecretNotFound("s"));
  fake.SetDefault(FakeKubectl::Ok(kFilled));
  auto r = Wait(With({{"timeout", "2562047h"}, {"poll_interval", "1h"}}));
  EXPECT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(fake.Calls(), 2);
}

}  // namespace
}  // namespace brannow::ops
