#include <gtest/gtest.h>
#include <unistd.h>

#include "ops/handler.h"
#include "ops/manifests.h"
#include "testing/fake_kubectl.h"
#include "yaml/tree.h"

namespace brannow::ops {
namespace {

using testing::FakeKubectl;
using testing::KubeScopedEnv;
using testing::KubeTempDir;
using testing::ScopedPathPrepend;
using Args = std::vector<std::string>;

const Args kApply = {"apply", "-f", "-"};

std::string TrimmedErr(const FakeKubectl::Reply& r) {
  std::string s = r.err;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class CreateOpsTest : public ::testing::Test {
 protected:
  using Op = ServiceResponse (Handler::*)(const Context&, const WorkflowCommand&,
                                          ServiceResponse) const;

  ServiceResponse Run(Op op, json::Object vars) {
    WorkflowCommand cmd;
    cmd.CommandID = "cmd-1";
    cmd.InputVariables = std::move(vars);
    ServiceResponse prepared;
    prepared.CommandID = "cmd-1";
    return (handler.*op)(Context::Background(), cmd, prepared);
  }

  static json::Object Outputs(const ServiceResponse& r) {
    return r.OutputVariables.value_or(json::Object{});
  }

  FakeKubectl fake;
  ScopedPathPrepend path{fake.Dir()};
  Handler handler{"brannow"};
};

TEST_F(CreateOpsTest, CreateSAAppliesTheServiceAccountManifest) {
  auto r = Run(&Handler::handleCreateSA, {{"name", "  vault-auth "}, {"namespace", "vault\t"}});
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(r.CommandID, "cmd-1");
  EXPECT_EQ(Outputs(r), (json::Object{{"sa_name", "vault-auth"}, {"namespace", "vault"}}));
  EXPECT_EQ(fake.Args(1), kApply);
  EXPECT_EQ(fake.Stdin(1),
            "apiVersion: v1\n"
            "kind: ServiceAccount\n"
            "metadata:\n"
            "  name: vault-auth\n"
            "  namespace: vault\n"
            "automountServiceAccountToken: true\n");
}

TEST_F(CreateOpsTest, CreateSASecretAppliesTheTokenSecretManifest) {
  struct Case {
    json::Object vars;
    std::string secret_name;
  } cases[] = {
      {{{"sa_name", " vault-auth "}, {"namespace", "vault"}}, "vault-auth-token"},
      {{{"sa_name", "vault-auth"}, {"namespace", "vault"}, {"secret_name", "  "}},
       "vault-auth-token"},
      {{{"sa_name", "vault-auth"}, {"namespace", "vault"}, {"secret_name", 7}}, "vault-auth-token"},
      {{{"sa_name", "vault-auth"}, {"namespace", "vault"}, {"secret_name", " reviewer "}},
       "reviewer"},
  };
  int call = 0;
  for (const auto& c : cases) {
    auto r = Run(&Handler::handleCreateSASecret, c.vars);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
    EXPECT_EQ(Outputs(r), (json::Object{{"secret_name", c.secret_name}}));
    ++call;
    EXPECT_EQ(fake.Args(call), kApply);
    EXPECT_EQ(fake.Stdin(call),
              "apiVersion: v1\n"
              "kind: Secret\n"
              "metadata:\n"
              "  name: " +
                  c.secret_name +
                  "\n"
                  "  namespace: vault\n"
                  "  annotations:\n"
                  "    kubernetes.io/service-account.name: vault-auth\n"
                  "type: kubernetes.io/service-account-token\n");
  }
}

TEST_F(CreateOpsTest, CreateCRBBindsTheAuthDelegatorRole) {
  struct Case {
    json::Object vars;
    std::string binding;
  } cases[] = {
      {{{"binding_name", " vault-tokenreview "},
        {"sa_name", "vault-auth"},
        {"sa_namespace", "vault"}},
       "vault-tokenreview"},
      {{{"name", "from-name"}, {"sa_name", "vault-auth"}, {"sa_namespace", "vault"}}, "from-name"},
      {{{"binding_name", " "},
        {"name", "from-name"},
        {"sa_name", "vault-auth"},
        {"sa_namespace", "vault"}},
       "from-name"},
      {{{"binding_name", 12},
        {"name", "from-name"},
        {"sa_name", "vault-auth"},
        {"sa_namespace", "vault"}},
       "from-name"},
      {{{"binding_name", "b"},
        {"name", "ignored"},
        {"sa_name", "vault-auth"},
        {"sa_namespace", "vault"}},
       "b"},
  };
  int call = 0;
  for (const auto& c : cases) {
    auto r = Run(&Handler::handleCreateCRB, c.vars);
    ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
    EXPECT_EQ(Outputs(r), (json::Object{{"binding_name", c.binding}}));
    ++call;
    EXPECT_EQ(fake.Args(call), kApply);
    EXPECT_EQ(fake.Stdin(call),
              "apiVersion: rbac.authorization.k8s.io/v1\n"
              "kind: ClusterRoleBinding\n"
              "metadata:\n"
              "  name: " +
                  c.binding +
                  "\n"
                  "roleRef:\n"
                  "  apiGroup: rbac.authorization.k8s.io\n"
                  "  kind: ClusterRole\n"
                  "  name: system:auth-delegator\n"
                  "subjects:\n"
                  "  - kind: ServiceAccount\n"
                  "    name: vault-auth\n"
                  "    namespace: vault\n");
  }
}

TEST_F(CreateOpsTest, KubeconfigPathComesBeforeApply) {
  KubeTempDir workspace;
  const std::string kubeconfig = workspace.Write("kubeconfig", "apiVersion: v1\n");
  Handler::Options o;
  o.workspace_root = workspace.Path();
  handler = Handler("brannow", o);
  auto r = Run(&Handler::handleCreateSA,
               {{"name", "a"}, {"namespace", "b"}, {"k8s_config_path", " " + kubeconfig + " "}});
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(fake.Args(1), (Args{"--kubeconfig", kubeconfig, "apply", "-f", "-"}));
}

// The kubeconfig names the API server, the credentials and possibly a
// program to run for them (an exec credential plugin): it must be one of the
// workspace's files, as read-local-file's are, and links may not lead out.
TEST_F(CreateOpsTest, KubeconfigPathIsConfinedToTheWorkspace) {
  KubeTempDir tmp;
  const std::string root = tmp.Path() + "/workspace";
  tmp.Write("outside/kubeconfig", "apiVersion: v1\n");
  tmp.Write("workspace/kubeconfig", "apiVersion: v1\n");
  tmp.Write("workspace/v2/kubeconfig", "apiVersion: v1\n");
  ASSERT_EQ(::symlink((tmp.Path() + "/outside/kubeconfig").c_str(), (root + "/abs-out").c_str()),
            0);
  ASSERT_EQ(::symlink("../outside/kubeconfig", (root + "/rel-out").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/environ", (root + "/environ").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("v2/kubeconfig", (root + "/current").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/v2").c_str(), (root + "/v2-abs").c_str()), 0);
  Handler::Options o;
  o.workspace_root = root;
  handler = Handler("brannow", o);
  const std::string outside = "k8s_config_path must be inside " + root + " directory";
  const std::string escapes = outside + ": a link leads out of it";
  struct Case {
    std::string path;
    std::string refusal;  // empty: passed to the tool
  } cases[] = {
      {root + "/kubeconfig", ""},        {root + "//v2/./kubeconfig", ""},
      {root + "/current", ""},            // a link that stays inside
      {root + "/v2-abs/kubeconfig", ""},  // an absolute one naming the workspace
      {root + "/missing", ""},            // the tool reports a missing file
      {"/proc/self/environ", outside},   {tmp.Path() + "/outside/kubeconfig", outside},
      {root + "x/kubeconfig", outside},  {root + "/../outside/kubeconfig", outside},
      {"relative/kubeconfig", outside},  // the working directory is not the workspace
      {root + "/abs-out", escapes},      {root + "/rel-out", escapes},
      {root + "/environ", escapes},      {root + "/up/outside/kubeconfig", escapes},
  };
  for (const auto& c : cases) {
    const int before = fake.Calls();
    for (auto [op, vars] :
         {std::pair<Op, json::Object>{&Handler::handleCreateSA,
                                      {{"name", "a"}, {"namespace", "ns"}}},
          {&Handler::handleCreateSASecret, {{"sa_name", "a"}, {"namespace", "ns"}}},
          {&Handler::handleCreateCRB, {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "ns"}}}}) {
      vars["k8s_config_path"] = c.path;
      auto r = Run(op, vars);
      if (c.refusal.empty()) {
        EXPECT_EQ(r.Status, "success") << c.path << ": " << r.ErrorMessage;
      } else {
        EXPECT_EQ(r.ErrorCode, "invalid_input") << c.path;
        EXPECT_EQ(r.ErrorMessage, c.refusal) << c.path;
      }
    }
    EXPECT_EQ(fake.Calls() - before, c.refusal.empty() ? 3 : 0) << c.path;
  }
}

// With allowed namespaces set, every operation refuses any other namespace,
// naming it; for "create-crb" that is the namespace of the account bound.
TEST_F(CreateOpsTest, OnlyAllowedNamespacesAreTouched) {
  Handler::Options o;
  o.allowed_namespaces = {"vault", "vault-2"};
  handler = Handler("brannow", o);
  const std::string allowed =
      " is not a namespace this service may act in (allowed: vault, vault-2)";
  struct Case {
    Op op;
    json::Object vars;
    std::string refusal;  // empty: created
  } cases[] = {
      {&Handler::handleCreateSA, {{"name", "a"}, {"namespace", "vault"}}, ""},
      {&Handler::handleCreateSA, {{"name", "a"}, {"namespace", " vault-2 "}}, ""},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "kube-system"}},
       "namespace \"kube-system\"" + allowed},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "Vault"}},
       "namespace \"Vault\"" + allowed},
      {&Handler::handleCreateSASecret, {{"sa_name", "a"}, {"namespace", "vault"}}, ""},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "default"}, {"namespace", "kube-system"}},
       "namespace \"kube-system\"" + allowed},
      {&Handler::handleCreateCRB, {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "vault"}}, ""},
      {&Handler::handleCreateCRB,
       {{"name", "b"}, {"sa_name", "default"}, {"sa_namespace", "kube-system"}},
       "sa_namespace \"kube-system\"" + allowed},
  };
  for (const auto& c : cases) {
    const int before = fake.Calls();
    auto r = Run(c.op, c.vars);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.Status, "success") << r.ErrorMessage;
      EXPECT_EQ(fake.Calls(), before + 1);
    } else {
      EXPECT_EQ(r.ErrorCode, "invalid_input");
      EXPECT_EQ(r.ErrorMessage, c.refusal);
      EXPECT_EQ(fake.Calls(), before);
    }
  }
}

TEST_F(CreateOpsTest, InputFailuresInReadingOrder) {
  struct Case {
    Op op;
    json::Object vars;
    std::string message;
  } cases[] = {
      {&Handler::handleCreateSA, {}, "name is required"},
      {&Handler::handleCreateSA, {{"name", 5}}, "name must be a string"},
      {&Handler::handleCreateSA, {{"name", "   "}, {"namespace", 5}}, "name is required"},
      {&Handler::handleCreateSA, {{"name", "a"}}, "namespace is required"},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", true}},
       "namespace must be a string"},
      {&Handler::handleCreateSASecret, {{"namespace", "ns"}}, "sa_name is required"},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a"}, {"namespace", nullptr}},
       "namespace must be a string"},
      {&Handler::handleCreateCRB,
       {{"sa_name", "a"}, {"sa_namespace", "ns"}},
       "binding_name is required"},
      {&Handler::handleCreateCRB,
       {{"binding_name", 1}, {"sa_name", "a"}, {"sa_namespace", "ns"}},
       "binding_name must be a string"},
      {&Handler::handleCreateCRB,
       {{"binding_name", 1}, {"name", 2}},
       "binding_name must be a string"},
      {&Handler::handleCreateCRB, {{"name", " "}}, "binding_name is required"},
      {&Handler::handleCreateCRB, {{"binding_name", "b"}}, "sa_name is required"},
      {&Handler::handleCreateCRB, {{"name", "b"}, {"sa_name", "a"}}, "sa_namespace is required"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.op, c.vars);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, "invalid_input");
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_FALSE(r.OutputVariables.has_value());
    EXPECT_EQ(r.CommandID, "cmd-1");
  }
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(CreateOpsTest, ValuesThatWouldLeaveTheirLineAreRefusedBeforeAnyRun) {
  struct Case {
    Op op;
    json::Object vars;
    std::string variable;
  } cases[] = {
      {&Handler::handleCreateSA, {{"name", "a\nkind: Secret"}, {"namespace", "ns"}}, "name"},
      {&Handler::handleCreateSA, {{"name", "a"}, {"namespace", "n\rx"}}, "namespace"},
      {&Handler::handleCreateSA, {{"name", "a\x7f"}, {"namespace", "n\n"}}, "name"},
      {&Handler::handleCreateSA, {{"name", "a"}, {"namespace", "n\u0085x"}}, "namespace"},
      {&Handler::handleCreateSA, {{"name", "a\u2028b"}, {"namespace", "ns"}}, "name"},
      {&Handler::handleCreateSA, {{"name", "a\u2029b"}, {"namespace", "ns"}}, "name"},
      {&Handler::handleCreateSA, {{"name", std::string("a\0b", 3)}, {"namespace", "ns"}}, "name"},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a"}, {"namespace", "ns"}, {"secret_name", "s\tx"}},
       "secret_name"},
      {&Handler::handleCreateSASecret, {{"sa_name", "a\x1b"}, {"namespace", "ns"}}, "sa_name"},
      {&Handler::handleCreateCRB,
       {{"binding_name", "b\nc"}, {"sa_name", "a"}, {"sa_namespace", "ns"}},
       "binding_name"},
      {&Handler::handleCreateCRB,
       {{"name", "b\nc"}, {"sa_name", "a"}, {"sa_namespace", "ns"}},
       "name"},
      {&Handler::handleCreateCRB,
       {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "n\u009f"}},
       "sa_namespace"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.op, c.vars);
    EXPECT_EQ(r.ErrorCode, "invalid_input") << c.variable;
    EXPECT_EQ(r.ErrorMessage,
              c.variable + " must not contain control characters or line separators");
  }
  EXPECT_EQ(fake.Calls(), 0);
  // Other non-ASCII text is fine.
  auto r = Run(&Handler::handleCreateSA, {{"name", "имя\u00a0x"}, {"namespace", "ns"}});
  EXPECT_EQ(r.Status, "success") << r.ErrorMessage;
}

// A value that YAML would read as something else (null, a boolean, a number,
// a quoted text or a flow collection that may run on over the next lines, a
// comment) is still a name Kubernetes accepts: it is written in double
// quotes, reads back as exactly that text, and the object is created. Plain
// values stay as they always were.
TEST_F(CreateOpsTest, ValuesYAMLWouldMisreadAreWrittenQuotedAndCreated) {
  struct Case {
    std::string value;
    std::string written;  // as it stands after "name: "
  } cases[] = {
      {"n", R"("n")"},
      {"no", R"("no")"},
      {"on", R"("on")"},
      {"y", R"("y")"},
      {"null", R"("null")"},
      {"~", R"("~")"},
      {"true", R"("true")"},
      {"123", R"("123")"},
      {"0123", R"("0123")"},
      {"1_000", R"("1_000")"},
      {"2001-12-14", R"("2001-12-14")"},
      {"<<", R"("<<")"},
      {"\"a", R"("\"a")"},
      {"'b", R"("'b")"},
      {"[a,", R"("[a,")"},
      {"{a: b}", R"("{a: b}")"},
      {"!t {a,", R"("!t {a,")"},
      {"&x [a,", R"("&x [a,")"},
      {"#x", R"("#x")"},
      {"- a", R"("- a")"},
      {"a: b", R"("a: b")"},
      {"a:", R"("a:")"},
      {"vault #x", R"("vault #x")"},
      {"back\\slash: x", R"("back\\slash: x")"},
      {"a\xEF\xBB\xBF", R"("a\uFEFF")"},
  };
  for (const auto& c : cases) {
    const int before = fake.Calls();
    auto r = Run(&Handler::handleCreateSA, {{"name", c.value}, {"namespace", c.value}});
    ASSERT_EQ(r.Status, "success") << c.value << ": " << r.ErrorMessage;
    EXPECT_EQ(Outputs(r), (json::Object{{"sa_name", c.value}, {"namespace", c.value}}));
    ASSERT_EQ(fake.Calls(), before + 1);
    const std::string manifest = fake.Stdin(fake.Calls());
    EXPECT_NE(manifest.find("\n  name: " + c.written + "\n  namespace: " + c.written + "\n"),
              std::string::npos)
        << manifest;
    // Read back by a YAML reader: strings of exactly the value, on their lines.
    auto tree = yaml::ParseTree(manifest);
    ASSERT_TRUE(tree.ok() && *tree) << manifest;
    ASSERT_EQ((*tree)->entries.size(), 4u) << manifest;
    const auto& metadata = (*tree)->entries[2].second;
    ASSERT_EQ(metadata->entries.size(), 2u) << manifest;
    for (const auto& [key, value] : metadata->entries) {
      EXPECT_EQ(value->text, c.value) << key->text << " in\n" << manifest;
      EXPECT_FALSE(value->plain) << manifest;
    }
  }
  // The same in every template and every value.
  auto secret = Run(&Handler::handleCreateSASecret,
                    {{"sa_name", "yes"}, {"namespace", "0"}, {"secret_name", "null"}});
  ASSERT_EQ(secret.Status, "success") << secret.ErrorMessage;
  EXPECT_NE(fake.Stdin(fake.Calls())
                .find("  name: \"null\"\n  namespace: \"0\"\n"
                      "  annotations:\n"
                      "    kubernetes.io/service-account.name: \"yes\"\n"),
            std::string::npos)
      << fake.Stdin(fake.Calls());
  auto binding =
      Run(&Handler::handleCreateCRB, {{"name", "~"}, {"sa_name", "off"}, {"sa_namespace", "1e3"}});
  ASSERT_EQ(binding.Status, "success") << binding.ErrorMessage;
  EXPECT_EQ(binding.OutputVariables->at("binding_name"), "~");
  EXPECT_NE(fake.Stdin(fake.Calls()).find("  name: \"~\"\nroleRef:"), std::string::npos);
  EXPECT_NE(fake.Stdin(fake.Calls()).find("    name: \"off\"\n    namespace: \"1e3\"\n"),
            std::string::npos)
      << fake.Stdin(fake.Calls());

  // Ordinary Kubernetes names, and texts that only look close to the forms
  // above, are written as they are.
  for (std::string ok : {"vault",
                         "vault-auth",
                         "kube-system",
                         "a.b.c",
                         "system:auth-delegator",
                         "sa-1",
                         "1password",
                         "3scale",
                         "v1.2",
                         "1.2.3",
                         "null-ns",
                         "yes-please",
                         "on-call",
                         "0x1g",
                         "1e",
                         "2001-12-14-backup",
                         "-a",
                         "a-",
                         "a:b",
                         "a#b",
                         "a\"b'[c]{d}!&#",
                         "nameless",
                         "tilde~",
                         "nully"}) {
    auto r = Run(&Handler::handleCreateSA, {{"name", ok}, {"namespace", ok}});
    EXPECT_EQ(r.Status, "success") << ok << ": " << r.ErrorMessage;
    EXPECT_NE(fake.Stdin(fake.Calls()).find("\n  name: " + ok + "\n  namespace: " + ok + "\n"),
              std::string::npos)
        << fake.Stdin(fake.Calls());
  }
}

// What no Kubernetes object can be named is refused before any run: the
// tool would also build another request path from it.
TEST_F(CreateOpsTest, ValuesThatAreNoObjectNameAreRefused) {
  struct Case {
    Op op;
    json::Object vars;
    std::string message;
  } cases[] = {
      {&Handler::handleCreateSA,
       {{"name", "."}, {"namespace", "ns"}},
       R"(name may not be "." or "..")"},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", ".."}},
       R"(namespace may not be "." or "..")"},
      {&Handler::handleCreateSA,
       {{"name", "../secrets/x"}, {"namespace", "ns"}},
       R"(name may not contain "/" or "%")"},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a"}, {"namespace", "ns"}, {"secret_name", "s%2Fx"}},
       R"(secret_name may not contain "/" or "%")"},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a/b"}, {"namespace", "ns"}},
       R"(sa_name may not contain "/" or "%")"},
      {&Handler::handleCreateCRB,
       {{"binding_name", "b/c"}, {"sa_name", "a"}, {"sa_namespace", "ns"}},
       R"(binding_name may not contain "/" or "%")"},
      {&Handler::handleCreateCRB,
       {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "kube-system/x"}},
       R"(sa_namespace may not contain "/" or "%")"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.op, c.vars);
    EXPECT_EQ(r.ErrorCode, "invalid_input") << c.message;
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
  EXPECT_EQ(fake.Calls(), 0);
}

// NUL would cut a text short wherever it becomes a program argument or a
// file name; the kubeconfig path is refused before any run.
TEST_F(CreateOpsTest, NULInTheKubeconfigPathIsRefused) {
  const std::string path("/workspace/kubeconfig\0.bak", 26);
  struct Case {
    Op op;
    json::Object vars;
  } cases[] = {
      {&Handler::handleCreateSA, {{"name", "a"}, {"namespace", "ns"}, {"k8s_config_path", path}}},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a"}, {"namespace", "ns"}, {"k8s_config_path", path}}},
      {&Handler::handleCreateCRB,
       {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "ns"}, {"k8s_config_path", path}}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.op, c.vars);
    EXPECT_EQ(r.ErrorCode, "invalid_input");
    EXPECT_EQ(r.ErrorMessage, "k8s_config_path must not contain NUL bytes");
  }
  EXPECT_EQ(fake.Calls(), 0);
}

TEST_F(CreateOpsTest, ExistingObjectCountsAsCreated) {
  fake.SetDefault(FakeKubectl::AlreadyExists());
  auto r = Run(&Handler::handleCreateSA, {{"name", "vault-auth"}, {"namespace", "vault"}});
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(Outputs(r), (json::Object{{"sa_name", "vault-auth"}, {"namespace", "vault"}}));
  r = Run(&Handler::handleCreateSASecret, {{"sa_name", "vault-auth"}, {"namespace", "vault"}});
  EXPECT_EQ(Outputs(r), (json::Object{{"secret_name", "vault-auth-token"}}));
  r = Run(&Handler::handleCreateCRB, {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "ns"}});
  EXPECT_EQ(Outputs(r), (json::Object{{"binding_name", "b"}}));
}

TEST_F(CreateOpsTest, ApplyFailuresAreClassified) {
  struct Case {
    Op op;
    json::Object vars;
    FakeKubectl::Reply reply;
    std::string code;
    std::string message;
  } cases[] = {
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "ns"}},
       FakeKubectl::Forbidden(),
       "kubectl_forbidden",
       "failed to create service account: " + TrimmedErr(FakeKubectl::Forbidden())},
      {&Handler::handleCreateSASecret,
       {{"sa_name", "a"}, {"namespace", "ns"}},
       FakeKubectl::Unauthorized(),
       "kubectl_unauthorized",
       "failed to create service account token secret: error: You must be logged in to the "
       "server (Unauthorized)"},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "ns"}},
       {1, "",
        "error: You must be logged in to the server (the server has asked for the client to "
        "provide credentials)\n",
        0},
       "kubectl_unauthorized",
       "failed to create service account: error: You must be logged in to the server (the server "
       "has asked for the client to provide credentials)"},
      {&Handler::handleCreateCRB,
       {{"name", "b"}, {"sa_name", "a"}, {"sa_namespace", "ns"}},
       {1, "", "Error from server (NotFound): namespaces \"ns\" not found\n", 0},
       "kubectl_not_found",
       "failed to create cluster role binding: Error from server (NotFound): namespaces \"ns\" "
       "not found"},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "ns"}},
       {1, "", "error: unable to recognize \"STDIN\"\n", 0},
       "kubectl_error",
       "failed to create service account: error: unable to recognize \"STDIN\""},
      {&Handler::handleCreateSA,
       {{"name", "a"}, {"namespace", "ns"}},
       {3, "", " \n", 0},
       "kubectl_error",
       "failed to create service account: exit status 3"},
  };
  for (const auto& c : cases) {
    fake.SetDefault(c.reply);
    auto r = Run(c.op, c.vars);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_FALSE(r.OutputVariables.has_value());
  }
}

TEST_F(CreateOpsTest, ToolMissingFromPath) {
  KubeTempDir empty;
  KubeScopedEnv onlyEmpty("PATH", empty.Path());
  auto r = Run(&Handler::handleCreateSA, {{"name", "a"}, {"namespace", "ns"}});
  EXPECT_EQ(r.ErrorCode, "kubectl_not_found");
  EXPECT_EQ(r.ErrorMessage,
            "failed to create service account: exec: \"kubectl\": executable file not found in "
            "$PATH");
}

}  // namespace
}  // namespace brannow::ops
