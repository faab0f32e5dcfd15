// The Kubernetes deployment in deploy/kubernetes, rendered by the real
// `kubectl kustomize`: the Role (in the one namespace the service may act
// in) and the ClusterRole grant exactly the requests the real kubectl makes
// while the service's own handlers run against a loopback API stand-in
// (plus "bind" on the role of the applied binding), and the Deployment, its
// configuration, the Service, the disruption budget and the network policy
// fit the program and each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/process.h"
#include "core/strings.h"
#include "ops/handler.h"
#include "ops/manifests.h"
#include "service/config.h"
#include "testing/fake_kubectl.h"
#include "testing/files.h"
#include "testing/recording_http_server.h"
#include "testing/yaml_json.h"
#include "yaml/tree.h"

namespace brannow::testing {
namespace {

using service::SplitNameList;

using namespace std::chrono_literals;
namespace bj = boost::json;

std::string Str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

const bj::value* At(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

std::string StrAt(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* p = At(v, path);
  return p ? Str(*p) : "";
}

// One permission: API group, resource, verb, resource name ("" for any).
using Grant = std::tuple<std::string, std::string, std::string, std::string>;

std::string Show(const std::set<Grant>& grants) {
  std::string out;
  for (const auto& [group, resource, verb, name] : grants) {
    out += "  " + (group.empty() ? std::string("core") : group) + "/" + resource + " " + verb +
           (name.empty() ? "" : " (" + name + ")") + "\n";
  }
  return out;
}

CannedResponse JSON(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A loopback stand-in for the Kubernetes API, just enough for the real
// kubectl's apply and get: discovery and OpenAPI v3 for the three kinds the
// service applies, objects kept in a map. It records which resource
// requests kubectl makes, as RBAC sees them (group, resource, verb).
class RecordingKubeAPI {
 public:
  RecordingKubeAPI() {
    server_.RespondWith([this](const RecordedRequest& req) { return Answer(req); });
  }
  std::string URL() const { return server_.URL(); }
  void Put(const std::string& path, std::string object) {
    std::lock_guard lk(mu_);
    objects_[path] = std::move(object);
  }

  // Every request for a resource that was answered, with its namespace
  // ("" for a cluster-scoped one); discovery and OpenAPI reads, which every
  // authenticated account may make, are left out, and so are the refused
  // namespace reads.
  std::set<std::pair<std::string, Grant>> ResourceRequests() const {
    static const std::regex core(R"(^/api/v1/namespaces/([^/]+)/([^/]+)(/[^/]+)?$)");
    static const std::regex grouped(R"(^/apis/([^/]+)/v1/([^/]+)(/[^/]+)?$)");
    std::set<std::pair<std::string, Grant>> out;
    for (const auto& req : server_.Requests()) {
      std::string path = req.target.substr(0, req.target.find('?'));
      std::smatch m;
      std::string ns, group, resource;
      bool named = false;
      if (std::regex_match(path, m, core)) {
        ns = m[1];
        resource = m[2];
        named = m[3].matched;
      } else if (std::regex_match(path, m, grouped)) {
        group = m[1];
        resource = m[2];
        named = m[3].matched;
      } else {
        continue;
      }
      static const std::map<std::string, std::string> verbs = {
          {"POST", "create"}, {"PATCH", "patch"}, {"PUT", "update"}, {"DELETE", "delete"}};
      std::string verb = req.method == "GET" ? (named ? "get" : "list") : verbs.at(req.method);
      out.insert({ns, {group, resource, verb, ""}});
    }
    return out;
  }
  std::string Log() const {
    std::string out;
    for (const auto& r : server_.Requests()) out += "  " + r.method + " " + r.target + "\n";
    return out;
  }

 private:
  CannedResponse Answer(const RecordedRequest& req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::lock_guard lk(mu_);
    if (path == "/version")
      return JSON(200, R"({"major":"1","minor":"32","gitVersion":"v1.32.0"})");
    if (path == "/api") {
      return JSON(200, R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":)"
                       R"([{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})");
    }
    if (path == "/apis") {
      return JSON(200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":)"
                       R"("rbac.authorization.k8s.io","versions":[{"groupVersion":)"
                       R"("rbac.authorization.k8s.io/v1","version":"v1"}],"preferredVersion":)"
                       R"({"groupVersion":"rbac.authorization.k8s.io/v1","version":"v1"}}]})");
    }
    if (path == "/api/v1") {
      return JSON(200, ResourceList("v1", {{"secrets", "Secret", true},
                                           {"serviceaccounts", "ServiceAccount", true}}));
    }
    if (path == "/apis/rbac.authorization.k8s.io/v1") {
      return JSON(200, ResourceList("rbac.authorization.k8s.io/v1",
                                    {{"clusterrolebindings", "ClusterRoleBinding", false}}));
    }
    if (path == "/openapi/v3") {
      return JSON(200, R"({"paths":{"api/v1":{"serverRelativeURL":"/openapi/v3/api/v1?hash=1"},)"
                       R"("apis/rbac.authorization.k8s.io/v1":{"serverRelativeURL":)"
                       R"("/openapi/v3/apis/rbac.authorization.k8s.io/v1?hash=2"}}})");
    }
    if (path == "/openapi/v3/api/v1") {
      return JSON(200,
                  OpenAPI({{"", "ServiceAccount", "/api/v1/namespaces/{namespace}/serviceaccounts",
                            "io.k8s.api.core.v1.ServiceAccount"},
                           {"", "Secret", "/api/v1/namespaces/{namespace}/secrets",
                            "io.k8s.api.core.v1.Secret"}}));
    }
    if (path == "/openapi/v3/apis/rbac.authorization.k8s.io/v1") {
      return JSON(200, OpenAPI({{"rbac.authorization.k8s.io", "ClusterRoleBinding",
                                 "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
                                 "io.k8s.api.rbac.v1.ClusterRoleBinding"}}));
    }
    // Before creating a namespaced object, apply reads its namespace, only to
    // word a missing namespace's error; it goes on when refused. Refused here
    // as under the service's ClusterRole, which does not grant it: the
    // operations must succeed all the same.
    if (path.rfind("/api/v1/namespaces/", 0) == 0 && path.find('/', 19) == std::string::npos) {
      std::string ns = path.substr(19);
      return JSON(403, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                       R"("message":"namespaces \")" +
                           ns + R"(\" is forbidden","reason":"Forbidden","details":{"name":")" +
                           ns + R"(","kind":"namespaces"},"code":403})");
    }
    if (req.method == "GET") {
      if (auto it = objects_.find(path); it != objects_.end()) return JSON(200, it->second);
      return NotFound(path);
    }
    if (req.method == "POST") {
      bj::value obj = bj::parse(req.body);
      auto& meta = obj.as_object()["metadata"].as_object();
      meta["uid"] = "0b2c3a1e-0000-4000-8000-000000000001";
      meta["resourceVersion"] = "1";
      std::string body = bj::serialize(obj);
      objects_[path + "/" + std::string(meta["name"].as_string())] = body;
      return JSON(201, body);
    }
    if (req.method == "PATCH") {
      if (auto it = objects_.find(path); it != objects_.end()) return JSON(200, it->second);
      return NotFound(path);
    }
    return JSON(405, R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":405})");
  }

  static CannedResponse NotFound(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    return JSON(404, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                     R"("message":"not found","reason":"NotFound","details":{"name":")" +
                         name + R"("},"code":404})");
  }

  struct Res {
    const char* name;
    const char* kind;
    bool namespaced;
  };
  static std::string ResourceList(const std::string& gv, std::initializer_list<Res> rs) {
    std::string out = R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":")" + gv +
                      R"(","resources":[)";
    bool first = true;
    for (const auto& r : rs) {
      out += std::string(first ? "" : ",") + R"({"name":")" + r.name + R"(","singularName":"",)" +
             R"("namespaced":)" + (r.namespaced ? "true" : "false") + R"(,"kind":")" + r.kind +
             R"(","verbs":["create","delete","get","list","patch","update","watch"]})";
      first = false;
    }
    return out + "]}";
  }

  struct API {
    const char* group;
    const char* kind;
    const char* collection;
    const char* schema;
  };
  // POST on the collection and PATCH on an object, both taking
  // fieldValidation (so kubectl leaves validation to the server), and an
  // open schema per kind.
  static std::string OpenAPI(std::initializer_list<API> apis) {
    std::string paths, schemas;
    for (const auto& a : apis) {
      std::string gvk = std::string(R"({"group":")") + a.group + R"(","kind":")" + a.kind +
                        R"(","version":"v1"})";
      std::string param = R"("parameters":[{"name":"fieldValidation","in":"query",)"
                          R"("schema":{"type":"string"}}])";
      paths += std::string(paths.empty() ? "" : ",") + "\"" + a.collection + R"(":{"post":{)" +
               param + R"(,"responses":{"201":{"description":"Created"}},)" +
               R"("x-kubernetes-action":"post","x-kubernetes-group-version-kind":)" + gvk +
               "}},\"" + a.collection + R"(/{name}":{"patch":{)" + param +
               R"(,"responses":{"200":{"description":"OK"}},"x-kubernetes-action":"patch",)" +
               R"("x-kubernetes-group-version-kind":)" + gvk + "}}";
      schemas += std::string(schemas.empty() ? "" : ",") + "\"" + a.schema +
                 R"(":{"type":"object","x-kubernetes-group-version-kind":[)" + gvk +
                 R"(],"additionalProperties":true})";
    }
    return R"({"openapi":"3.0.0","info":{"title":"Kubernetes","version":"v1.32.0"},"paths":{)" +
           paths + R"(},"components":{"schemas":{)" + schemas + "}}}";
  }

  RecordingHTTPServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

// The rights the operations need, in namespace ns and cluster-wide: every
// resource request the real kubectl makes while the service's own handlers,
// allowed to act in ns only, create each object (new, and present already)
// and read a filled token secret, plus "bind" on the role that the applied
// binding refers to, which the API server checks on creating or patching a
// binding to a role whose rights the account does not hold itself.
struct Needs {
  std::set<Grant> namespaced;  // all in ns
  std::set<Grant> cluster;
};
Needs NeededGrants(const std::string& kubectl, const std::string& ns) {
  Needs need;
  RecordingKubeAPI api;
  KubeTempDir home;
  KubeScopedEnv homeEnv{"HOME", home.Path()};
  KubeScopedEnv cacheEnv{"KUBECACHEDIR", home.Path() + "/cache"};
  KubeScopedEnv noConfig{"KUBECONFIG", std::nullopt};
  const std::string kubeconfig = home.Write(
      "kubeconfig",
      "apiVersion: v1\nkind: Config\nclusters:\n- name: t\n  cluster:\n    server: " + api.URL() +
          "\ncontexts:\n- name: t\n  context:\n    cluster: t\n    user: t\n"
          "users:\n- name: t\n  user:\n    token: t\ncurrent-context: t\n");
  ops::Handler::Options opts;
  opts.kubectlPath = kubectl;
  opts.workspace_root = home.Path();  // where the kubeconfig is
  opts.allowed_namespaces = {ns};
  ops::Handler handler("brannow", opts);
  auto answer = [&](const std::string& op, json::Object vars) {
    vars["k8s_config_path"] = kubeconfig;
    WorkflowCommand cmd;
    cmd.Operation = op;
    cmd.InputVariables = std::move(vars);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    return handler.HandleCommand(ctx, cmd);
  };
  auto run = [&](const std::string& op, json::Object vars) {
    ServiceResponse r = answer(op, std::move(vars));
    EXPECT_EQ(r.Status, "success") << op << ": " << r.ErrorMessage << "\n" << api.Log();
  };

  // Objects made by someone else before: apply reads, then patches them.
  api.Put("/api/v1/namespaces/" + ns + "/serviceaccounts/old",
          R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"old",)"
          R"("namespace":")" +
              ns + R"(","uid":"u1","resourceVersion":"7"}})");
  api.Put("/api/v1/namespaces/" + ns + "/secrets/old-token",
          R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"old-token","namespace":")" +
              ns +
              R"(","uid":"u2","resourceVersion":"7","annotations":{)"
              R"("kubernetes.io/service-account.name":"old"}},"type":)"
              R"("kubernetes.io/service-account-token","data":{"ca.crt":"Y2E=","token":"dA=="}})");
  api.Put("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/old",
          R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding",)"
          R"("metadata":{"name":"old","uid":"u3","resourceVersion":"7"},"roleRef":{"apiGroup":)"
          R"("rbac.authorization.k8s.io","kind":"ClusterRole","name":"system:auth-delegator"},)"
          R"("subjects":[{"kind":"ServiceAccount","name":"old","namespace":")" +
              ns + R"("}]})");
  for (const std::string name : {"new", "old"}) {
    run("create-sa", {{"name", name}, {"namespace", ns}});
    run("create-sa-secret", {{"sa_name", name}, {"namespace", ns}});
    run("create-crb", {{"binding_name", name}, {"sa_name", name}, {"sa_namespace", ns}});
  }
  run("wait-sa-secret",
      {{"secret_name", "old-token"}, {"namespace", ns}, {"kubernetes_host", "https://10.0.0.1"}});
  // Another namespace is refused before any request.
  const size_t made = api.ResourceRequests().size();
  for (auto [op, vars] :
       {std::pair<std::string, json::Object>{"create-sa",
                                             {{"name", "x"}, {"namespace", "kube-system"}}},
        {"create-sa-secret", {{"sa_name", "default"}, {"namespace", "kube-system"}}},
        {"create-crb",
         {{"binding_name", "x"}, {"sa_name", "default"}, {"sa_namespace", "kube-system"}}},
        {"wait-sa-secret", {{"secret_name", "default-token"}, {"namespace", "kube-system"}}}}) {
    EXPECT_EQ(answer(op, vars).ErrorCode, "invalid_input") << op;
  }
  EXPECT_EQ(api.ResourceRequests().size(), made) << api.Log();
  for (const auto& [where, grant] : api.ResourceRequests()) {
    if (where.empty()) {
      need.cluster.insert(grant);
    } else {
      EXPECT_EQ(where, ns) << Show({grant});
      need.namespaced.insert(grant);
    }
  }
  EXPECT_FALSE(need.namespaced.empty() || need.cluster.empty()) << api.Log();

  auto docs = YAMLDocuments(ops::AuthDelegatorBindingManifest("b", "vault-auth", "vault"));
  EXPECT_EQ(docs.size(), 1u);
  if (docs.size() == 1) {
    const bj::value* ref = At(docs[0], {"roleRef"});
    EXPECT_NE(ref, nullptr);
    if (ref != nullptr) {
      const std::string kind = AsciiLower(StrAt(*ref, {"kind"}));
      need.cluster.insert({StrAt(*ref, {"apiGroup"}), kind + "s", "bind", StrAt(*ref, {"name"})});
    }
  }
  return need;
}

std::set<Grant> GrantedBy(const bj::value& role) {
  std::set<Grant> granted;
  const bj::value* rules = At(role, {"rules"});
  if (rules == nullptr || !rules->is_array()) return granted;
  auto list = [](const bj::value& rule, const char* key) {
    std::vector<std::string> out;
    if (const bj::value* v = At(rule, {key}); v && v->is_array()) {
      for (const auto& e : v->as_array()) out.push_back(Str(e));
    }
    return out;
  };
  for (const auto& rule : rules->as_array()) {
    EXPECT_EQ(At(rule, {"nonResourceURLs"}), nullptr) << bj::serialize(rule);
    auto names = list(rule, "resourceNames");
    if (names.empty()) names.push_back("");
    for (const auto& g : list(rule, "apiGroups")) {
      for (const auto& r : list(rule, "resources")) {
        for (const auto& v : list(rule, "verbs")) {
          for (const auto& n : names) granted.insert({g, r, v, n});
        }
      }
    }
  }
  return granted;
}

class KubernetesManifestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kubectl = LookPath("kubectl");
    if (!kubectl.ok()) GTEST_SKIP() << "kubectl is not installed";
    kubectl_ = *kubectl;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    ProcessSpec spec;
    spec.program = *kubectl;
    spec.args = {"kustomize", std::string(BRANNOW_SOURCE_DIR) + "/deploy/kubernetes"};
    ProcessResult r = RunProcess(ctx, spec);
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.stderr_text;
    for (auto& doc : YAMLDocuments(r.stdout_text)) {
      std::string key = StrAt(doc, {"kind"}) + "/" + StrAt(doc, {"metadata", "name"});
      ASSERT_EQ(objects_.count(key), 0u) << "twice: " << key;
      objects_[key] = std::move(doc);
    }
  }

  // The one object of this kind; fails the test when there is none or more.
  const bj::value& One(const std::string& kind) {
    const bj::value* found = nullptr;
    int n = 0;
    for (const auto& [key, obj] : objects_) {
      if (key.rfind(kind + "/", 0) == 0) {
        found = &obj;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << kind;
    static const bj::value empty = bj::object{};
    return found ? *found : empty;
  }

  const bj::value& Container() {
    const bj::value* c = At(One("Deployment"), {"spec", "template", "spec", "containers"});
    static const bj::value empty = bj::object{};
    if (c == nullptr || !c->is_array() || c->as_array().size() != 1) {
      ADD_FAILURE() << "the Deployment needs exactly one container";
      return empty;
    }
    return c->as_array()[0];
  }

  // The container's environment variables with a plain value.
  std::map<std::string, std::string> ContainerEnv() {
    std::map<std::string, std::string> env;
    if (const bj::value* list = At(Container(), {"env"}); list && list->is_array()) {
      for (const auto& e : list->as_array()) env[StrAt(e, {"name"})] = StrAt(e, {"value"});
    }
    return env;
  }

  // The ConfigMap behind the pod's volume of that name.
  const bj::value& ConfigMapOf(const std::string& volume) {
    const auto& pod = *At(One("Deployment"), {"spec", "template", "spec"});
    std::string name;
    for (const auto& v : At(pod, {"volumes"})->as_array()) {
      if (StrAt(v, {"name"}) == volume) name = StrAt(v, {"configMap", "name"});
    }
    static const bj::value empty = bj::object{};
    auto it = objects_.find("ConfigMap/" + name);
    EXPECT_NE(it, objects_.end()) << volume;
    return it == objects_.end() ? empty : it->second;
  }

  std::map<std::string, bj::value> objects_;
  std::string kubectl_;
};

// The difference of two grant sets, for a message; empty when they agree.
std::string Compare(const std::set<Grant>& need, const std::set<Grant>& granted) {
  std::set<Grant> missing, extra;
  std::set_difference(need.begin(), need.end(), granted.begin(), granted.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(granted.begin(), granted.end(), need.begin(), need.end(),
                      std::inserter(extra, extra.end()));
  std::string out;
  if (!missing.empty()) out += "missing:\n" + Show(missing);
  if (!extra.empty()) out += "more than needed:\n" + Show(extra);
  return out;
}

TEST_F(KubernetesManifestsTest, RolesGrantExactlyWhatTheOperationsUse) {
  // The one namespace the service may act in, as the pods get it.
  const std::string ns = ContainerEnv()["KUBERNETES_ALLOWED_NAMESPACES"];
  ASSERT_FALSE(ns.empty()) << "the Deployment must restrict the namespaces";
  ASSERT_EQ(ns.find(','), std::string::npos) << ns;
  Needs need = NeededGrants(kubectl_, ns);

  // Namespaced rights through a Role in that namespace, nothing else.
  const auto& role = One("Role");
  EXPECT_EQ(StrAt(role, {"metadata", "namespace"}), ns);
  EXPECT_EQ(Compare(need.namespaced, GrantedBy(role)), "");
  // Cluster-wide rights: the binding ones only.
  EXPECT_EQ(Compare(need.cluster, GrantedBy(One("ClusterRole"))), "");
  // Guard the derivation itself: the three kinds and the bind were seen.
  EXPECT_EQ(need.namespaced.size(), 6u) << Show(need.namespaced);
  EXPECT_EQ(need.cluster.size(), 4u) << Show(need.cluster);
  EXPECT_TRUE(need.cluster.count(
      {"rbac.authorization.k8s.io", "clusterroles", "bind", "system:auth-delegator"}));
}

TEST_F(KubernetesManifestsTest, RolesAreBoundToTheAccountThePodsRunAs) {
  const auto& account = One("ServiceAccount");
  const auto& deployment = One("Deployment");
  struct Binding {
    const char* kind;
    const char* role_kind;
  } bindings[] = {{"ClusterRoleBinding", "ClusterRole"}, {"RoleBinding", "Role"}};
  for (const auto& b : bindings) {
    const auto& binding = One(b.kind);
    const auto& role = One(b.role_kind);
    EXPECT_EQ(StrAt(binding, {"roleRef", "kind"}), b.role_kind);
    EXPECT_EQ(StrAt(binding, {"roleRef", "name"}), StrAt(role, {"metadata", "name"}));
    EXPECT_EQ(StrAt(binding, {"metadata", "namespace"}), StrAt(role, {"metadata", "namespace"}))
        << b.kind;
    const bj::value* subjects = At(binding, {"subjects"});
    ASSERT_TRUE(subjects && subjects->is_array() && subjects->as_array().size() == 1) << b.kind;
    const auto& subject = subjects->as_array()[0];
    EXPECT_EQ(StrAt(subject, {"kind"}), "ServiceAccount");
    EXPECT_EQ(StrAt(subject, {"name"}), StrAt(account, {"metadata", "name"}));
    EXPECT_EQ(StrAt(subject, {"namespace"}), StrAt(account, {"metadata", "namespace"})) << b.kind;
  }
  EXPECT_EQ(StrAt(deployment, {"spec", "template", "spec", "serviceAccountName"}),
            StrAt(account, {"metadata", "name"}));
  EXPECT_EQ(StrAt(deployment, {"metadata", "namespace"}),
            StrAt(account, {"metadata", "namespace"}));
}

// The network policy lets in what the probes and scrapes use and lets out
// what the configuration names: NATS, the engine, DNS and the API server.
TEST_F(KubernetesManifestsTest, NetworkPolicyFitsTheConfiguration) {
  const auto& policy = One("NetworkPolicy");
  const auto& labels = *At(One("Deployment"), {"spec", "template", "metadata", "labels"});
  const bj::value* selector = At(policy, {"spec", "podSelector", "matchLabels"});
  ASSERT_TRUE(selector && selector->is_object() && !selector->as_object().empty());
  for (const auto& [k, v] : selector->as_object()) {
    const bj::value* have = labels.as_object().if_contains(k);
    EXPECT_TRUE(have && *have == v) << k;
  }
  const bj::value* types = At(policy, {"spec", "policyTypes"});
  ASSERT_TRUE(types && types->is_array());
  EXPECT_EQ(*types, (bj::array{"Ingress", "Egress"}));

  // Ingress: the container's HTTP port, by name, and nothing else.
  const bj::value* ingress = At(policy, {"spec", "ingress"});
  ASSERT_TRUE(ingress && ingress->is_array() && ingress->as_array().size() == 1);
  EXPECT_EQ(At(ingress->as_array()[0], {"from"}), nullptr);
  EXPECT_EQ(*At(ingress->as_array()[0], {"ports"}),
            (bj::array{bj::object{{"port", "http"}, {"protocol", "TCP"}}}));

  // Egress: (namespace, or "" for any destination; port; protocol) allowed.
  std::set<std::tuple<std::string, int64_t, std::string>> allowed;
  for (const auto& rule : At(policy, {"spec", "egress"})->as_array()) {
    std::vector<std::string> namespaces;
    if (const bj::value* to = At(rule, {"to"})) {
      for (const auto& peer : to->as_array()) {
        namespaces.push_back(
            StrAt(peer, {"namespaceSelector", "matchLabels", "kubernetes.io/metadata.name"}));
      }
    } else {
      namespaces.push_back("");
    }
    for (const auto& port : At(rule, {"ports"})->as_array()) {
      for (const auto& n : namespaces) {
        allowed.insert({n, At(port, {"port"})->as_int64(), StrAt(port, {"protocol"})});
      }
    }
  }
  // The configuration the pods load names "<service>.<namespace>.svc:<port>" hosts.
  service::Config cfg;
  ASSERT_FALSE(service::ParseYAML(cfg, StrAt(ConfigMapOf("config"), {"data", "config.yaml"}),
                                  "config.yaml"));
  std::vector<std::string> urls = SplitNameList(cfg.NATS.URL);
  urls.push_back(cfg.Registry.EngineURL);
  static const std::regex hostPort(R"(^[a-z]+://(?:[^/.]+\.)+?([^/.]+)\.svc:(\d+)(/.*)?$)");
  for (const auto& url : urls) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, hostPort)) << url;
    EXPECT_TRUE(allowed.count({m[1], std::stoll(m[2]), "TCP"})) << url;
  }
  EXPECT_TRUE(allowed.count({"", 443, "TCP"}));  // the API server
  // DNS, to the cluster's resolver in any namespace.
  EXPECT_TRUE(allowed.count({"", 53, "UDP"}) && allowed.count({"", 53, "TCP"}));
}

TEST_F(KubernetesManifestsTest, PodIsLockedDownAndProbed) {
  const auto& deployment = One("Deployment");
  EXPECT_EQ(At(deployment, {"spec", "replicas"})->as_int64(), 2);
  const auto& pod = *At(deployment, {"spec", "template", "spec"});
  const auto& c = Container();
  struct Expect {
    const bj::value& obj;
    std::vector<const char*> path;
    bj::value want;
  };
  const Expect expects[] = {
      {pod, {"securityContext", "runAsNonRoot"}, true},
      {pod, {"securityContext", "seccompProfile", "type"}, "RuntimeDefault"},
      {c, {"securityContext", "runAsNonRoot"}, true},
      {c, {"securityContext", "readOnlyRootFilesystem"}, true},
      {c, {"securityContext", "allowPrivilegeEscalation"}, false},
      {c, {"securityContext", "capabilities", "drop"}, bj::array{"ALL"}},
      {c, {"livenessProbe", "httpGet", "path"}, "/live"},
      {c, {"readinessProbe", "httpGet", "path"}, "/ready"},
  };
  for (const auto& e : expects) {
    const bj::value* cur = &e.obj;
    std::string where;
    for (const char* key : e.path) {
      where += std::string("/") + key;
      cur = cur && cur->is_object() ? cur->as_object().if_contains(key) : nullptr;
    }
    ASSERT_NE(cur, nullptr) << where;
    EXPECT_EQ(*cur, e.want) << where;
  }
  // A uid is needed for runAsNonRoot to be checkable, and it must not be 0.
  const bj::value* uid = At(pod, {"securityContext", "runAsUser"});
  ASSERT_TRUE(uid && uid->is_int64());
  EXPECT_GT(uid->as_int64(), 0);
  for (const char* kind : {"requests", "limits"}) {
    EXPECT_FALSE(StrAt(c, {"resources", kind, "memory"}).empty()) << kind;
  }
  EXPECT_NE(At(c, {"startupProbe"}), nullptr);

  // The probes' port is the container's "http" port.
  const bj::value* ports = At(c, {"ports"});
  ASSERT_TRUE(ports && ports->is_array() && ports->as_array().size() == 1);
  EXPECT_EQ(StrAt(ports->as_array()[0], {"name"}), "http");
  for (const char* probe : {"startupProbe", "livenessProbe", "readinessProbe"}) {
    EXPECT_EQ(StrAt(c, {probe, "httpGet", "port"}), "http") << probe;
  }

  // Every mount has its volume; /workspace is one of them, and everything the
  // process writes (kubectl's cache) goes to a volume, not the image.
  std::set<std::string> volumes;
  for (const auto& v : At(pod, {"volumes"})->as_array()) volumes.insert(StrAt(v, {"name"}));
  std::set<std::string> mountPaths;
  for (const auto& m : At(c, {"volumeMounts"})->as_array()) {
    EXPECT_TRUE(volumes.count(StrAt(m, {"name"}))) << StrAt(m, {"name"});
    mountPaths.insert(StrAt(m, {"mountPath"}));
  }
  EXPECT_TRUE(mountPaths.count("/workspace"));
  EXPECT_TRUE(mountPaths.count("/tmp"));
}

TEST_F(KubernetesManifestsTest, ConfigurationLoadsAndMatchesTheServiceAndProbes) {
  const auto& c = Container();
  const auto& pod = *At(One("Deployment"), {"spec", "template", "spec"});
  std::map<std::string, std::string> env;
  for (const auto& e : At(c, {"env"})->as_array()) env[StrAt(e, {"name"})] = StrAt(e, {"value"});
  ASSERT_TRUE(env.count("CONFIG_PATH"));

  // CONFIG_PATH names config.yaml inside the mount of the generated ConfigMap.
  std::string configMapName;
  for (const auto& v : At(pod, {"volumes"})->as_array()) {
    if (StrAt(v, {"name"}) == "config") configMapName = StrAt(v, {"configMap", "name"});
  }
  ASSERT_TRUE(objects_.count("ConfigMap/" + configMapName)) << configMapName;
  const auto& configMap = objects_["ConfigMap/" + configMapName];
  std::string mountPath;
  for (const auto& m : At(c, {"volumeMounts"})->as_array()) {
    if (StrAt(m, {"name"}) == "config") mountPath = StrAt(m, {"mountPath"});
  }
  EXPECT_EQ(env["CONFIG_PATH"], mountPath + "/config.yaml");

  // The file and the pod's environment, read the way the service reads them.
  service::Config cfg;
  ASSERT_FALSE(service::ParseYAML(cfg, StrAt(configMap, {"data", "config.yaml"}), "config.yaml"));
  service::ApplyEnvOverrides(cfg, [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  });
  const bj::value* ports = At(c, {"ports"});
  ASSERT_TRUE(ports && ports->is_array() && !ports->as_array().empty());
  EXPECT_EQ(At(ports->as_array()[0], {"containerPort"})->as_int64(), cfg.Server.Port);
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_FALSE(cfg.NATS.Subscriber.QueueGroup.empty());

  // The registered endpoint names this Service in this namespace, at its port.
  const auto& service = One("Service");
  const auto& svcPort = At(service, {"spec", "ports"})->as_array()[0];
  EXPECT_EQ(StrAt(svcPort, {"targetPort"}), "http");
  std::string endpoint = "http://" + StrAt(service, {"metadata", "name"}) + "." +
                         StrAt(service, {"metadata", "namespace"}) +
                         ".svc:" + std::to_string(At(svcPort, {"port"})->as_int64());
  EXPECT_EQ(cfg.Service.Endpoint, endpoint);
}

// The pod runs the image as it is built: the same user, the port it
// exposes, and kubectl's cache on a writable volume under the read-only root.
TEST_F(KubernetesManifestsTest, PodAndImageAgree) {
  const std::string dockerfile = ReadFileContents(std::string(BRANNOW_SOURCE_DIR) + "/Dockerfile");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dockerfile, m, std::regex(R"(\nUSER (\d+):(\d+)\n)")));
  const auto& pod = *At(One("Deployment"), {"spec", "template", "spec"});
  EXPECT_EQ(At(pod, {"securityContext", "runAsUser"})->as_int64(), std::stoll(m[1]));
  EXPECT_EQ(At(pod, {"securityContext", "runAsGroup"})->as_int64(), std::stoll(m[2]));
  ASSERT_TRUE(std::regex_search(dockerfile, m, std::regex(R"(\nEXPOSE (\d+)\n)")));
  const auto& c = Container();
  EXPECT_EQ(At(c, {"ports"})->as_array()[0].as_object().at("containerPort").as_int64(),
            std::stoll(m[1]));

  std::string cacheDir;
  for (const auto& e : At(c, {"env"})->as_array()) {
    if (StrAt(e, {"name"}) == "KUBECACHEDIR") cacheDir = StrAt(e, {"value"});
  }
  ASSERT_FALSE(cacheDir.empty());
  bool writable = false;
  for (const auto& mount : At(c, {"volumeMounts"})->as_array()) {
    const bj::value* ro = At(mount, {"readOnly"});
    if (cacheDir.rfind(StrAt(mount, {"mountPath"}) + "/", 0) == 0 && !(ro && ro->as_bool())) {
      writable = true;
    }
  }
  EXPECT_TRUE(writable) << cacheDir << " is on no writable volume";
}

TEST_F(KubernetesManifestsTest, ServiceAndBudgetSelectThePods) {
  const auto& labels = *At(One("Deployment"), {"spec", "template", "metadata", "labels"});
  auto selects = [&](const bj::value* selector) {
    if (selector == nullptr || !selector->is_object() || selector->as_object().empty()) {
      return false;
    }
    for (const auto& [k, v] : selector->as_object()) {
      const bj::value* have = labels.as_object().if_contains(k);
      if (have == nullptr || *have != v) return false;
    }
    return true;
  };
  EXPECT_TRUE(selects(At(One("Service"), {"spec", "selector"})));
  EXPECT_TRUE(selects(At(One("PodDisruptionBudget"), {"spec", "selector", "matchLabels"})));
  EXPECT_TRUE(selects(At(One("Deployment"), {"spec", "selector", "matchLabels"})));
  // With two replicas, a budget of one keeps a replica through a drain and
  // still lets the drain go on.
  EXPECT_EQ(At(One("PodDisruptionBudget"), {"spec", "minAvailable"})->as_int64(), 1);
  // Pods that are all unready at once (no command stream, a NATS outage) do
  // not block a drain.
  EXPECT_EQ(StrAt(One("PodDisruptionBudget"), {"spec", "unhealthyPodEvictionPolicy"}),
            "AlwaysAllow");
}

}  // namespace
}  // namespace brannow::testing
