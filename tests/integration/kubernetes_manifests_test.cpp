// The Kubernetes deployment in deploy/kubernetes, rendered by the real
// `kubectl kustomize`: the ClusterRole grants exactly what the operations'
// kubectl calls need, and the Deployment, its configuration, the Service and
// the disruption budget fit the program and each other.
#include <gtest/gtest.h>
#include <libfyaml.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/process.h"
#include "service/config.h"
#include "service/manifests.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Every YAML document of text, as JSON.
std::vector<bj::value> YamlDocuments(const std::string& text) {
  std::vector<bj::value> docs;
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg),
                                                                  fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return docs;
  while (fy_document* doc = fy_parse_load_document(parser.get())) {
    char* json = fy_emit_document_to_string(doc, FYECF_MODE_JSON_ONELINE);
    if (json != nullptr) {
      boost::system::error_code ec;
      auto v = bj::parse(json, ec);
      if (!ec) docs.push_back(std::move(v));
      std::free(json);
    }
    fy_parse_document_destroy(parser.get(), doc);
  }
  return docs;
}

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

// The resource an object of this kind lives at, as the API server's discovery
// names it for the kinds the service applies (lower case, plural).
std::string ResourceOf(const std::string& kind) {
  std::string r = kind;
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r + "s";
}

std::string GroupOf(const std::string& apiVersion) {
  auto slash = apiVersion.find('/');
  return slash == std::string::npos ? "" : apiVersion.substr(0, slash);
}

// The rights the operations need, derived from the manifests the service
// applies and the kubectl calls it makes.
std::set<Grant> NeededGrants() {
  // What a client-side `kubectl apply -f -` does with each object: read it,
  // then create it when missing or patch it when present.
  const std::vector<std::string> applyVerbs = {"get", "create", "patch"};
  std::set<Grant> need;
  const std::vector<std::string> applied = {
      service::ServiceAccountManifest("vault-auth", "vault"),
      service::TokenSecretManifest("vault-auth-token", "vault", "vault-auth"),
      service::AuthDelegatorBindingManifest("vault-auth-delegator", "vault-auth", "vault"),
  };
  for (const auto& manifest : applied) {
    auto docs = YamlDocuments(manifest);
    EXPECT_EQ(docs.size(), 1u) << manifest;
    if (docs.size() != 1) continue;
    const auto& obj = docs[0];
    for (const auto& verb : applyVerbs) {
      need.insert(
          {GroupOf(StrAt(obj, {"apiVersion"})), ResourceOf(StrAt(obj, {"kind"})), verb, ""});
    }
    // Creating or patching a binding to a role whose rights the account does
    // not hold itself needs "bind" on that very role.
    if (const bj::value* ref = At(obj, {"roleRef"})) {
      need.insert({StrAt(*ref, {"apiGroup"}), ResourceOf(StrAt(*ref, {"kind"})), "bind",
                   StrAt(*ref, {"name"})});
    }
  }
  // wait-sa-secret: `kubectl -n NS get secret NAME -o json`.
  need.insert({"", ResourceOf("Secret"), "get", ""});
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
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    ProcessSpec spec;
    spec.program = *kubectl;
    spec.args = {"kustomize", std::string(BRANNOW_SOURCE_DIR) + "/deploy/kubernetes"};
    ProcessResult r = RunProcess(ctx, spec);
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.stderrText;
    for (auto& doc : YamlDocuments(r.stdoutText)) {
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

  std::map<std::string, bj::value> objects_;
};

TEST_F(KubernetesManifestsTest, ClusterRoleGrantsExactlyWhatTheOperationsUse) {
  std::set<Grant> need = NeededGrants();
  std::set<Grant> granted = GrantedBy(One("ClusterRole"));
  std::set<Grant> missing, extra;
  std::set_difference(need.begin(), need.end(), granted.begin(), granted.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(granted.begin(), granted.end(), need.begin(), need.end(),
                      std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "missing:\n" << Show(missing);
  EXPECT_TRUE(extra.empty()) << "more than needed:\n" << Show(extra);
  // Guard the derivation itself: the three object kinds and the bind.
  EXPECT_EQ(need.size(), 10u) << Show(need);
  EXPECT_TRUE(
      need.count({"rbac.authorization.k8s.io", "clusterroles", "bind", "system:auth-delegator"}));
}

TEST_F(KubernetesManifestsTest, RoleIsBoundToTheAccountThePodsRunAs) {
  const auto& role = One("ClusterRole");
  const auto& binding = One("ClusterRoleBinding");
  const auto& account = One("ServiceAccount");
  const auto& deployment = One("Deployment");
  EXPECT_EQ(StrAt(binding, {"roleRef", "kind"}), "ClusterRole");
  EXPECT_EQ(StrAt(binding, {"roleRef", "name"}), StrAt(role, {"metadata", "name"}));
  const bj::value* subjects = At(binding, {"subjects"});
  ASSERT_TRUE(subjects && subjects->is_array() && subjects->as_array().size() == 1);
  const auto& subject = subjects->as_array()[0];
  EXPECT_EQ(StrAt(subject, {"kind"}), "ServiceAccount");
  EXPECT_EQ(StrAt(subject, {"name"}), StrAt(account, {"metadata", "name"}));
  EXPECT_EQ(StrAt(subject, {"namespace"}), StrAt(account, {"metadata", "namespace"}));
  EXPECT_EQ(StrAt(deployment, {"spec", "template", "spec", "serviceAccountName"}),
            StrAt(account, {"metadata", "name"}));
  EXPECT_EQ(StrAt(deployment, {"metadata", "namespace"}),
            StrAt(account, {"metadata", "namespace"}));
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
  config::Config cfg;
  ASSERT_FALSE(config::ParseYAML(cfg, StrAt(configMap, {"data", "config.yaml"}), "config.yaml"));
  config::ApplyEnvOverrides(cfg, [&](const std::string& name) -> std::optional<std::string> {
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
}

}  // namespace
}  // namespace brannow::testing
