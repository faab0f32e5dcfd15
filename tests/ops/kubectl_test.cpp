#include <gtest/gtest.h>

#include "core/strings.h"
#include "ops/handler.h"
#include "ops/kubectl_error.h"
#include "testing/fake_kubectl.h"

namespace brannow::ops {
namespace {

using testing::FakeKubectl;
using testing::KubeScopedEnv;
using testing::KubeTempDir;
using testing::ScopedPathPrepend;
using Args = std::vector<std::string>;

Variables Vars(json::Object o) { return Variables(std::move(o)); }

TEST(ClassifyKubectlError, Table) {
  Error exit1 = MakeError("exit status 1");
  struct Case {
    std::string stderr_text;
    Error err;
    std::string kind;
  } cases[] = {
      {"Error from server (AlreadyExists): secrets \"s\" already exists", exit1, "already_exists"},
      {"Error from server (NotFound): secrets \"s\" not found", exit1, "not_found"},
      {"Error from server (Forbidden): secrets is forbidden", exit1, "forbidden"},
      {"error: You must be logged in to the server (Unauthorized)", exit1, "unauthorized"},
      // kubectl's text when the kubeconfig gives no credentials: the phrase
      // alone says it, no "Unauthorized" in it
      {"error: You must be logged in to the server (the server has asked for the client to "
       "provide credentials)",
       exit1, "unauthorized"},
      {"error: the server doesn't have a resource type", exit1, "unknown"},
      // first row wins over later ones
      {"AlreadyExists ... NotFound", exit1, "already_exists"},
      {"forbidden and unauthorized", exit1, "forbidden"},
      {"UNAUTHORIZED", exit1, "unauthorized"},
      {"FORB\u0130DDEN", exit1, "forbidden"},     // capital I with dot lower-cases to i
      {"\u00c4lready exists", exit1, "unknown"},  // Ä is no a
      // " not found" needs its leading blank, and trimming removes one at the start
      {"not found", exit1, "unknown"},
      {"  not found  ", exit1, "unknown"},
      {"secret not found", exit1, "not_found"},
      // the failure's own text counts, after one blank
      {"", MakeError("exec: \"kubectl\": executable file not found in $PATH"), "not_found"},
      {"", MakeError("not found"), "unknown"},  // no blank added before it
      {"x", MakeError("not found"), "not_found"},
      {"", MakeError("signal: killed"), "unknown"},
      {"", Error(), "unknown"},
      {"oops", Error(), "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyKubectlError(c.stderr_text, c.err), c.kind)
        << "stderr=" << c.stderr_text << " err=" << c.err.Message();
  }
}

TEST(KubectlExecError, Text) {
  auto make = [](std::string err, Error cause) {
    return kubectlExecError({}, "", std::move(err), kinds::kUnknown, std::move(cause));
  };
  EXPECT_EQ(make("  Error from server: x \n", MakeError("exit status 1")).Message(),
            "Error from server: x");
  EXPECT_EQ(make(" \n\t", MakeError("exit status 1")).Message(), "exit status 1");
  EXPECT_EQ(make("", Error()).Message(), "kubectl execution failed");
  EXPECT_EQ(kubectlExecError::Text(nullptr), "kubectl execution failed");
}

TEST(KubectlExecError, FoundThroughAWrapAndSeesItsCause) {
  Error cause = Canceled();
  Error e = Wrap("step", NewError<kubectlExecError>(Args{"get"}, "", "", kinds::kUnknown, cause));
  const auto* ke = e.As<kubectlExecError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Args, Args{"get"});
  EXPECT_TRUE(e.Is(Canceled()));
  EXPECT_EQ(e.Message(), "step: context canceled");
}

TEST(WithKubeconfig, Table) {
  const Args base = {"apply", "-f", "-"};
  struct Case {
    Variables vars;
    Args want;
  } cases[] = {
      {std::nullopt, base},
      {Vars({}), base},
      {Vars({{"k8s_config_path", "/cfg/kube"}}), {"--kubeconfig", "/cfg/kube", "apply", "-f", "-"}},
      {Vars({{"k8s_config_path", "  /cfg/kube \t"}}),
       {"--kubeconfig", "/cfg/kube", "apply", "-f", "-"}},
      {Vars({{"k8s_config_path", "   "}}), base},
      {Vars({{"k8s_config_path", 5}}), base},
      {Vars({{"k8s_config_path", nullptr}}), base},
  };
  for (const auto& c : cases) EXPECT_EQ(withKubeconfig(c.vars, base), c.want);
}

ServiceResponse Prepared() {
  ServiceResponse r;
  r.CommandID = "c1";
  r.InstanceID = "i1";
  return r;
}

TEST(KubectlErrorResponse, CodeFollowsTheKind) {
  struct Case {
    std::string kind;
    std::string code;
  } cases[] = {
      {"forbidden", "kubectl_forbidden"},
      {"not_found", "kubectl_not_found"},
      {"unauthorized", "kubectl_unauthorized"},
      {"already_exists", "kubectl_error"},
      {"unknown", "kubectl_error"},
  };
  for (const auto& c : cases) {
    Error e =
        NewError<kubectlExecError>(Args{}, "", " reason \n", c.kind, MakeError("exit status 1"));
    ServiceResponse in = Prepared();
    in.OutputVariables = json::Object{{"stale", 1}};
    auto r = kubectlErrorResponse(in, "create service account", e);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, c.code) << c.kind;
    EXPECT_EQ(r.ErrorMessage, "failed to create service account: reason");
    EXPECT_FALSE(r.OutputVariables.has_value());
    EXPECT_EQ(r.CommandID, "c1");
  }
  // A failure that is no run failure keeps the general code.
  auto r = kubectlErrorResponse(Prepared(), "read service account secret", MakeError("forbidden"));
  EXPECT_EQ(r.ErrorCode, "kubectl_error");
  EXPECT_EQ(r.ErrorMessage, "failed to read service account secret: forbidden");
}

class RunKubectlTest : public ::testing::Test {
 protected:
  FakeKubectl fake;
  ScopedPathPrepend path{fake.Dir()};
  Handler handler{"brannow"};
};

TEST_F(RunKubectlTest, SuccessReturnsStandardOutputAndFindsTheToolOnPath) {
  fake.SetDefault(FakeKubectl::Ok("{\"kind\":\"Secret\"}\n"));
  auto out = handler.runKubectl(Context::Background(), std::nullopt, "", {"get", "ns"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "{\"kind\":\"Secret\"}\n");
  EXPECT_EQ(fake.Calls(), 1);
  EXPECT_EQ(fake.Args(1), (Args{"get", "ns"}));
  EXPECT_TRUE(fake.StdinWasNull(1));
}

TEST_F(RunKubectlTest, StandardInputOnlyWhenNotBlankAndNeverTrimmed) {
  const std::string manifest = "\n  apiVersion: v1\nkind: X  \n\n";
  ASSERT_TRUE(handler.runKubectl(Context::Background(), {}, manifest, {"apply"}).ok());
  ASSERT_TRUE(handler.runKubectl(Context::Background(), {}, " \n\t\u00a0", {"apply"}).ok());
  ASSERT_TRUE(handler.runKubectl(Context::Background(), {}, "", {"apply"}).ok());
  EXPECT_FALSE(fake.StdinWasNull(1));
  EXPECT_EQ(fake.Stdin(1), manifest);
  EXPECT_TRUE(fake.StdinWasNull(2));
  EXPECT_EQ(fake.Stdin(2), "");
  EXPECT_TRUE(fake.StdinWasNull(3));
}

TEST_F(RunKubectlTest, KubeconfigGoesInFront) {
  Variables vars = Vars({{"k8s_config_path", " /etc/kube/config "}});
  ASSERT_TRUE(handler.runKubectl(Context::Background(), vars, "", {"get", "pods"}).ok());
  EXPECT_EQ(fake.Args(1), (Args{"--kubeconfig", "/etc/kube/config", "get", "pods"}));
}

TEST_F(RunKubectlTest, FailureCarriesEverything) {
  fake.SetDefault({1, "partial out", "Error from server (Forbidden): nope\n", 0});
  Variables vars = Vars({{"k8s_config_path", "/k"}});
  auto out = handler.runKubectl(Context::Background(), vars, "", {"get", "secret"});
  ASSERT_FALSE(out.ok());
  const auto* ke = out.error().As<kubectlExecError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Args, (Args{"--kubeconfig", "/k", "get", "secret"}));
  EXPECT_EQ(ke->Stdout, "partial out");
  EXPECT_EQ(ke->Stderr, "Error from server (Forbidden): nope\n");
  EXPECT_EQ(ke->Kind, "forbidden");
  EXPECT_EQ(ke->Cause().Message(), "exit status 1");
  EXPECT_EQ(out.error().Message(), "Error from server (Forbidden): nope");
}

TEST_F(RunKubectlTest, ToolMissingFromPath) {
  KubeTempDir empty;
  KubeScopedEnv onlyEmpty("PATH", empty.Path());
  auto out = handler.runKubectl(Context::Background(), {}, "", {"version"});
  ASSERT_FALSE(out.ok());
  const auto* ke = out.error().As<kubectlExecError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Kind, "not_found");
  EXPECT_EQ(ke->Stdout, "");
  EXPECT_EQ(ke->Stderr, "");
  EXPECT_EQ(out.error().Message(), "exec: \"kubectl\": executable file not found in $PATH");
}

TEST_F(RunKubectlTest, KubectlPathOptionNamesTheProgram) {
  // The script's own tools stay reachable; only the name given is used.
  KubeScopedEnv plainPath("PATH", "/usr/bin:/bin");
  Handler::Options opts;
  opts.kubectlPath = fake.Path();
  Handler direct("brannow", opts);
  EXPECT_TRUE(direct.runKubectl(Context::Background(), {}, "", {"version"}).ok());
  EXPECT_EQ(fake.Calls(), 1);
}

TEST_F(RunKubectlTest, EndedContextFailsBeforeTheStart) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(-1));
  auto out = handler.runKubectl(ctx, {}, "", {"get"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(fake.Calls(), 0);
  const auto* ke = out.error().As<kubectlExecError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Kind, "unknown");
  EXPECT_TRUE(out.error().Is(DeadlineExceeded()));
  EXPECT_EQ(out.error().Message(), "context deadline exceeded");
}

TEST_F(RunKubectlTest, ContextEndingDuringTheRunKillsTheTool) {
  fake.SetDefault({0, "", "", 30});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto out = handler.runKubectl(ctx, {}, "", {"get"});
  ASSERT_FALSE(out.ok());
  const auto* ke = out.error().As<kubectlExecError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Kind, "unknown");
  EXPECT_EQ(out.error().Message(), "signal: killed");
}

TEST_F(RunKubectlTest, ApplyManifestCountsAlreadyExistsAsCreated) {
  struct Case {
    FakeKubectl::Reply reply;
    std::string err;
  } cases[] = {
      {FakeKubectl::Ok("serviceaccount/x created\n"), ""},
      {FakeKubectl::AlreadyExists(), ""},
      {FakeKubectl::Forbidden(), "Error from server (Forbidden)"},
      {FakeKubectl::Unauthorized(), "error: You must be logged in"},
  };
  int call = 0;
  for (const auto& c : cases) {
    fake.SetReply(++call, c.reply);
    Error err = handler.applyManifest(Context::Background(), {}, "kind: X\n");
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    }
    EXPECT_EQ(fake.Args(call), (Args{"apply", "-f", "-"}));
    EXPECT_EQ(fake.Stdin(call), "kind: X\n");
  }
}

// kubectl gets none of the service's own settings (the NATS URL with its
// password, the collector's token), and everything else as it is.
TEST_F(RunKubectlTest, EnvironmentLeavesOutTheServiceSettings) {
  const std::pair<const char*, const char*> removed[] = {
      {"NATS_URL", "nats://svc:secret@nats:4222"},
      {"NATS_CREDS", "/etc/brannow/nats.creds"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer collector-token"},
      {"SERVER_PORT", "8091"},
      {"ENGINE_URL", "http://engine:8080"},
      {"HEARTBEAT_INTERVAL", "30s"},
      {"SERVICE_NAME", "brannow"},
      {"CONFIG_PATH", "/etc/brannow/config.yaml"},
      {"KUBERNETES_HOST", "https://api.example:6443"},
      {"KUBERNETES_ALLOWED_NAMESPACES", "vault"},
      {"TRACING_ENABLED", "true"},
      {"LOG_LEVEL", "debug"},
      {"BRANNOW_COMMAND_STREAM", "CMDS"},
  };
  const std::pair<const char*, const char*> kept[] = {
      {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
      {"KUBERNETES_SERVICE_PORT", "443"},
      {"KUBECONFIG", "/workspace/kubeconfig"},
      {"HTTPS_PROXY", "http://proxy:3128"},
      {"NO_PROXY", "10.0.0.0/8"},
      {"AWS_PROFILE", "eks"},  // read by an exec credential plugin
      {"MY_NATS_URL", "kept"},
      {"NATSURL", "kept"},
      {"ENGINE_URLS", "kept"},
  };
  std::vector<std::unique_ptr<KubeScopedEnv>> env;
  for (auto [k, v] : removed) env.push_back(std::make_unique<KubeScopedEnv>(k, v));
  for (auto [k, v] : kept) env.push_back(std::make_unique<KubeScopedEnv>(k, v));
  ASSERT_TRUE(handler.runKubectl(Context::Background(), {}, "", {"get", "ns"}).ok());
  auto seen = fake.Environment(1);
  for (auto [k, v] : removed) EXPECT_EQ(seen.count(k), 0u) << k;
  for (auto [k, v] : kept) EXPECT_EQ(seen[k], v) << k;
  EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
  EXPECT_EQ(seen.count("HOME"), std::getenv("HOME") ? 1u : 0u);
}

// Standard error that a peer controls reaches the answer bounded and clean;
// the kind is found on the raw text first.
TEST_F(RunKubectlTest, StandardErrorIsCleanedAndBounded) {
  struct Case {
    std::string err;
    std::string kind;
    std::string message;  // exact, or the start when `cut`
    bool cut;
  } cases[] = {
      {"Error from server (NotFound): \x1b[1msecrets\x1b[0m \"s\"\x01 not found\x00\x7f\n",
       "not_found", "Error from server (NotFound): secrets \"s\" not found", false},
      {"\x1b]0;owned\x07\x1b[2J\x1b[31mError from server (Forbidden): no\xc2\x9b\n", "forbidden",
       "Error from server (Forbidden): no", false},
      {std::string(300000, '\0'), "unknown", "exit status 1", false},
      {"Error from server (Forbidden): " + std::string(2000000, 'x') + "\n", "forbidden",
       "Error from server (Forbidden): xxx", true},
  };
  for (const auto& c : cases) {
    FakeKubectl f;
    ScopedPathPrepend p(f.Dir());
    f.SetDefault({1, "", c.err, 0});
    auto out = handler.runKubectl(Context::Background(), {}, "", {"get", "secret"});
    ASSERT_FALSE(out.ok());
    const auto* ke = out.error().As<kubectlExecError>();
    ASSERT_NE(ke, nullptr);
    EXPECT_EQ(ke->Kind, c.kind) << c.message;
    std::string message = out.error().Message();
    EXPECT_LE(message.size(), kMaxPeerTextBytes);
    if (!c.cut) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message.substr(0, 80);
      // The marker names what the tool wrote, not what was kept.
      const std::string marker = " [cut: " + std::to_string(c.err.size()) + " bytes in all]";
      ASSERT_GT(message.size(), marker.size());
      EXPECT_EQ(message.substr(message.size() - marker.size()), marker);
      EXPECT_LE(ke->Stderr.size(), size_t{256} << 10);
    }
    auto resp = kubectlErrorResponse(Prepared(), "read service account secret", out.error());
    EXPECT_LE(resp.ErrorMessage.size(), kMaxErrorMessageBytes);
    EXPECT_EQ(resp.ErrorMessage, "failed to read service account secret: " + message);
  }
}

// Output that no answer could carry is not read to its end.
TEST_F(RunKubectlTest, StandardOutputOverItsLimitFailsTheRun) {
  fake.SetDefault(FakeKubectl::Ok(std::string((4 << 20) + 1, 'o')));
  auto out = handler.runKubectl(Context::Background(), {}, "", {"get", "secret"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "standard output exceeds the limit of 4 MiB; the program was killed");
  fake.SetDefault(FakeKubectl::Ok(std::string(4 << 20, 'o')));
  out = handler.runKubectl(Context::Background(), {}, "", {"get", "secret"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->size(), size_t{4} << 20);
}

TEST(KubectlErrorResponse, MessageIsBoundedWhateverTheError) {
  auto r = kubectlErrorResponse(Prepared(), "create service account",
                                MakeError(std::string(100000, 'e')));
  EXPECT_LE(r.ErrorMessage.size(), kMaxErrorMessageBytes);
  EXPECT_NE(r.ErrorMessage.find("[cut: "), std::string::npos);
}

}  // namespace
}  // namespace brannow::ops
