// The operations against the real kubectl tool, which talks plain HTTP to a
// small Kubernetes API stand-in on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "core/process.h"
#include "ops/handler.h"
#include "testing/fake_kubectl.h"
#include "testing/recording_http_server.h"

namespace brannow::ops {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::KubeScopedEnv;
using testing::KubeTempDir;
using testing::RecordedRequest;
using testing::RecordingHTTPServer;

CannedResponse JSON(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

CannedResponse Status(int code, const std::string& reason, const std::string& kind,
                      const std::string& name, const std::string& message) {
  return JSON(code, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                    R"("message":")" +
                        message + R"(","reason":")" + reason + R"(","details":{"name":")" + name +
                        R"(","kind":")" + kind + R"("},"code":)" + std::to_string(code) + "}");
}

// Legacy (non-aggregated) discovery for core v1, an OpenAPI v3 document just
// large enough for kubectl's apply to pick server-side field validation, and
// objects kept in a map.
class FakeKubeAPI {
 public:
  FakeKubeAPI() {
    server_.RespondWith([this](const RecordedRequest& req) { return Answer(req); });
  }
  std::string URL() const { return server_.URL(); }

  void Put(const std::string& path, std::string object) {
    std::lock_guard lk(mu_);
    objects_[path] = std::move(object);
  }
  void Refuse(const std::string& path, CannedResponse r) {
    std::lock_guard lk(mu_);
    refusals_[path] = std::move(r);
  }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  CannedResponse Answer(const RecordedRequest& req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::lock_guard lk(mu_);
    if (auto it = refusals_.find(req.method + " " + path); it != refusals_.end()) return it->second;
    if (path == "/version")
      return JSON(200, R"({"major":"1","minor":"32","gitVersion":"v1.32.0"})");
    if (path == "/api") {
      return JSON(200, R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":)"
                       R"([{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})");
    }
    if (path == "/apis")
      return JSON(200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
    if (path == "/api/v1") return JSON(200, kResources);
    if (path == "/openapi/v3") {
      return JSON(200, R"({"paths":{"api/v1":{"serverRelativeURL":"/openapi/v3/api/v1?hash=1"}}})");
    }
    if (path == "/openapi/v3/api/v1") return JSON(200, kOpenAPI);
    if (path.rfind("/api/v1/namespaces/", 0) == 0 && path.find('/', 19) == std::string::npos) {
      std::string ns = path.substr(19);
      return JSON(200,
                  R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":")" + ns + "\"}}");
    }
    if (req.method == "GET") {
      if (auto it = objects_.find(path); it != objects_.end()) return JSON(200, it->second);
      std::string name = path.substr(path.rfind('/') + 1);
      std::string kind = path.substr(0, path.rfind('/'));
      kind = kind.substr(kind.rfind('/') + 1);
      return Status(404, "NotFound", kind, name, kind + " \\\"" + name + "\\\" not found");
    }
    if (req.method == "POST") {
      // Creation: the object comes back with server fields added.
      boost::json::value obj = boost::json::parse(req.body);
      auto& meta = obj.as_object()["metadata"].as_object();
      meta["uid"] = "0b2c3a1e-0000-4000-8000-000000000001";
      meta["resourceVersion"] = "1";
      std::string name(meta["name"].as_string());
      std::string body = boost::json::serialize(obj);
      objects_[path + "/" + name] = body;
      return JSON(201, body);
    }
    return Status(405, "MethodNotAllowed", "", "", "method not allowed");
  }

  static constexpr const char* kResources =
      R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[)"
      R"({"name":"secrets","singularName":"secret","namespaced":true,"kind":"Secret",)"
      R"("verbs":["create","delete","get","list","patch","update","watch"]},)"
      R"({"name":"serviceaccounts","singularName":"serviceaccount","namespaced":true,)"
      R"("kind":"ServiceAccount","verbs":["create","delete","get","list","patch","update","watch"],)"
      R"("shortNames":["sa"]}]})";

  static constexpr const char* kOpenAPI = R"({"openapi":"3.0.0",
    "info":{"title":"Kubernetes","version":"v1.32.0"},
    "paths":{
      "/api/v1/namespaces/{namespace}/serviceaccounts":{
        "post":{"parameters":[{"name":"fieldValidation","in":"query","schema":{"type":"string"}}],
          "responses":{"201":{"description":"Created"}},"x-kubernetes-action":"post",
          "x-kubernetes-group-version-kind":{"group":"","kind":"ServiceAccount","version":"v1"}}},
      "/api/v1/namespaces/{namespace}/serviceaccounts/{name}":{
        "patch":{"parameters":[{"name":"fieldValidation","in":"query","schema":{"type":"string"}}],
          "responses":{"200":{"description":"OK"}},"x-kubernetes-action":"patch",
          "x-kubernetes-group-version-kind":{"group":"","kind":"ServiceAccount","version":"v1"}}}},
    "components":{"schemas":{
      "io.k8s.api.core.v1.ServiceAccount":{"type":"object",
        "x-kubernetes-group-version-kind":[{"group":"","kind":"ServiceAccount","version":"v1"}],
        "properties":{"apiVersion":{"type":"string"},"kind":{"type":"string"},
          "metadata":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}],"default":{}},
          "automountServiceAccountToken":{"type":"boolean"}}},
      "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta":{"type":"object",
        "properties":{"name":{"type":"string"},"namespace":{"type":"string"},
          "annotations":{"type":"object","additionalProperties":{"type":"string","default":""}}}}}}})";

  RecordingHTTPServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, CannedResponse> refusals_;
};

class RealKubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("kubectl").ok()) GTEST_SKIP() << "no kubectl on PATH";
    kubeconfig = home.Write("kubeconfig",
                            "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n"
                            "    server: " +
                                api.URL() +
                                "\ncontexts:\n- name: test\n  context:\n"
                                "    cluster: test\n    user: test\nusers:\n- name: test\n  user:\n"
                                "    token: test-token\ncurrent-context: test\n");
    Handler::Options o;
    o.workspace_root = home.Path();  // where the kubeconfig is
    o.now = [t = clock] { return *t; };
    o.pause = [t = clock](const Context&, Duration d) {
      *t += d;
      return false;
    };
    handler = Handler("brannow", o);
  }

  ServiceResponse Run(const std::string& op, json::Object vars) {
    vars["k8s_config_path"] = kubeconfig;
    WorkflowCommand cmd;
    cmd.Operation = op;
    cmd.InputVariables = std::move(vars);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    return handler.HandleCommand(ctx, cmd);
  }

  FakeKubeAPI api;
  KubeTempDir home;
  // kubectl keeps its discovery cache under $HOME; give it a fresh one.
  KubeScopedEnv homeEnv{"HOME", home.Path()};
  KubeScopedEnv noConfig{"KUBECONFIG", std::nullopt};
  KubeScopedEnv noHost{"KUBERNETES_HOST", std::nullopt};
  std::string kubeconfig;
  std::shared_ptr<SteadyClock::time_point> clock =
      std::make_shared<SteadyClock::time_point>(SteadyClock::time_point(1000h));
  Handler handler{"brannow"};
};

TEST_F(RealKubectlTest, MissingSecretIsNotFoundAndRetried) {
  auto r = Run("wait-sa-secret", {{"secret_name", "vault-auth-token"},
                                  {"namespace", "vault"},
                                  {"timeout", "1s"},
                                  {"poll_interval", "1s"}});
  EXPECT_EQ(r.ErrorCode, "timeout");
  EXPECT_EQ(r.ErrorMessage,
            "timeout waiting for secret vault/vault-auth-token: Error from server (NotFound): "
            "secrets \"vault-auth-token\" not found");
  int reads = 0;
  for (const auto& req : api.Requests()) {
    if (req.target == "/api/v1/namespaces/vault/secrets/vault-auth-token") ++reads;
  }
  EXPECT_EQ(reads, 2);
}

TEST_F(RealKubectlTest, FilledSecretGivesTheDocument) {
  api.Put("/api/v1/namespaces/vault/secrets/vault-auth-token",
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"vault-auth-token",)"
          R"("namespace":"vault"},"type":"kubernetes.io/service-account-token",)"
          R"("data":{"ca.crt":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==","namespace":"dmF1bHQ=",)"
          R"("token":"ZXlKaGJHY2lPaUpTVXpJMU5pSjkueA=="}})");
  auto r = Run("wait-sa-secret", {{"secret_name", "vault-auth-token"},
                                  {"namespace", "vault"},
                                  {"kubernetes_host", "https://10.0.0.1:443"}});
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(r.OutputVariables->at("token_and_ca"),
            json::Value(R"({"kubernetes_ca_cert":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==",)"
                        R"("kubernetes_host":"https://10.0.0.1:443",)"
                        R"("token_reviewer_jwt":"eyJhbGciOiJSUzI1NiJ9.x"})"));
}

TEST_F(RealKubectlTest, ForbiddenReadEndsAtOnce) {
  api.Refuse(
      "GET /api/v1/namespaces/vault/secrets/s",
      Status(403, "Forbidden", "secrets", "s",
             "secrets \\\"s\\\" is forbidden: User \\\"system:anonymous\\\" cannot get "
             "resource \\\"secrets\\\" in API group \\\"\\\" in the namespace \\\"vault\\\""));
  auto r = Run("wait-sa-secret", {{"secret_name", "s"}, {"namespace", "vault"}});
  EXPECT_EQ(r.ErrorCode, "kubectl_forbidden");
  EXPECT_EQ(r.ErrorMessage,
            "failed to read service account secret: Error from server (Forbidden): secrets \"s\" "
            "is forbidden: User \"system:anonymous\" cannot get resource \"secrets\" in API group "
            "\"\" in the namespace \"vault\"");
}

TEST_F(RealKubectlTest, CreateServiceAccountThroughApply) {
  auto r = Run("create-sa", {{"name", "vault-auth"}, {"namespace", "vault"}});
  ASSERT_EQ(r.Status, "success") << r.ErrorMessage;
  bool created = false;
  for (const auto& req : api.Requests()) {
    if (req.method != "POST") continue;
    EXPECT_EQ(req.target.substr(0, req.target.find('?')),
              "/api/v1/namespaces/vault/serviceaccounts");
    auto body = boost::json::parse(req.body).as_object();
    EXPECT_EQ(body["kind"], "ServiceAccount");
    EXPECT_EQ(body["metadata"].as_object()["name"], "vault-auth");
    EXPECT_EQ(body["automountServiceAccountToken"], true);
    created = true;
  }
  EXPECT_TRUE(created);
}

TEST_F(RealKubectlTest, CreateThatMeetsAnExistingObjectCountsAsCreated) {
  api.Refuse("POST /api/v1/namespaces/vault/serviceaccounts",
             Status(409, "AlreadyExists", "serviceaccounts", "vault-auth",
                    "serviceaccounts \\\"vault-auth\\\" already exists"));
  auto r = Run("create-sa", {{"name", "vault-auth"}, {"namespace", "vault"}});
  EXPECT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(r.OutputVariables.value(),
            (json::Object{{"sa_name", "vault-auth"}, {"namespace", "vault"}}));
}

// Why manifest values must read back as themselves: the tool reads a plain
// namespace of null as no namespace and creates the object in its default
// namespace; the YAML 1.1 boolean "n" fails only with a decoding error. The
// operations write such values quoted, and they reach the server as given,
// as do values close to those forms that are plain texts.
TEST_F(RealKubectlTest, ManifestValuesReachTheServerAsWritten) {
  // The tool itself, given the values unquoted.
  auto plain = [](const std::string& name, const std::string& ns) {
    return "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: " + name +
           "\n  namespace: " + ns + "\n";
  };
  json::Object vars{{"k8s_config_path", kubeconfig}};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  for (const char* ns : {"null", "~"}) {
    size_t before = api.Requests().size();
    // A name of its own each time, so each apply creates.
    Error applied = handler.applyManifest(ctx, vars, plain(std::string("sa-") + ns[0], ns));
    EXPECT_FALSE(applied) << ns << ": " << applied.Message();
    bool posted = false;
    auto requests = api.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& req = requests[i];
      if (req.method != "POST") continue;
      posted = true;
      EXPECT_EQ(req.target.substr(0, req.target.find('?')),
                "/api/v1/namespaces/default/serviceaccounts")
          << ns;
    }
    EXPECT_TRUE(posted) << ns;
  }
  Error boolean = handler.applyManifest(ctx, vars, plain("vault-auth", "n"));
  ASSERT_TRUE(boolean);
  EXPECT_NE(boolean.Message().find("cannot unmarshal bool"), std::string::npos)
      << boolean.Message();

  for (const char* value : {"n", "no", "on", "y", "null", "~", "123", "0123", "on-call",
                            "1password", "null-ns", "0x1g", "v1.2", "1.2.3", "yes-no"}) {
    size_t before = api.Requests().size();
    auto r = Run("create-sa", {{"name", value}, {"namespace", value}});
    ASSERT_EQ(r.Status, "success") << value << ": " << r.ErrorMessage;
    bool posted = false;
    auto requests = api.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& req = requests[i];
      if (req.method != "POST") continue;
      posted = true;
      EXPECT_EQ(req.target.substr(0, req.target.find('?')),
                std::string("/api/v1/namespaces/") + value + "/serviceaccounts");
      auto body = boost::json::parse(req.body).as_object();
      EXPECT_EQ(body["metadata"].as_object()["name"], value);
      EXPECT_EQ(body["metadata"].as_object()["namespace"], value);
    }
    EXPECT_TRUE(posted) << value;
  }
}

}  // namespace
}  // namespace brannow::ops
