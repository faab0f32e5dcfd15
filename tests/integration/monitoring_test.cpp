// What operators monitor the service with: the PodMonitor and alert rules of
// the optional kustomize component, the same examples in docs/operations.md,
// and the Grafana dashboard. Every metric a rule or a panel queries is one
// that /metrics writes (or one of the few from outside, named below), the
// PodMonitor selects the Deployment's pods, and promtool, where installed,
// accepts the rules and their unit tests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "core/context.h"
#include "core/process.h"
#include "service/metrics.h"
#include "testing/files.h"
#include "testing/yaml_json.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string kSource = BRANNOW_SOURCE_DIR;
const std::string kComponent = kSource + "/deploy/kubernetes/components/monitoring";

// Metrics that come from elsewhere than the service's /metrics: the
// Prometheus server itself, the kubelet (cAdvisor), kube-state-metrics and
// the NATS servers' exporter (prometheus-nats-exporter -jsz=all).
const std::set<std::string> kExternalMetrics = {
    "container_memory_working_set_bytes",       "container_spec_memory_limit_bytes",
    "kube_pod_container_status_restarts_total", "jetstream_consumer_num_pending",
    "jetstream_consumer_num_ack_pending",
};

// The text of the first fenced yaml block after the heading.
std::string DocsBlock(const std::string& heading) {
  const std::string docs = ReadFileContents(kSource + "/docs/operations.md");
  size_t at = docs.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  at = docs.find("```yaml\n", at);
  if (at == std::string::npos) return "";
  at += 8;
  return docs.substr(at, docs.find("```", at) - at);
}

bj::value OneDocument(const std::string& text) {
  auto docs = YAMLDocuments(text);
  EXPECT_EQ(docs.size(), 1u) << text;
  return docs.empty() ? bj::value() : docs[0];
}

// The metric names a PromQL expression reads: every identifier that is no
// function, keyword, label name, label value, duration or Grafana variable.
std::set<std::string> MetricNames(std::string expr) {
  static const std::regex strings(R"("(\\.|[^"\\])*")");
  static const std::regex matchers(R"(\{[^}]*\})");
  static const std::regex ranges(R"(\[[^\]]*\])");
  static const std::regex grouping(
      R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))");
  static const std::regex variables(R"(\$\w+)");
  // Grafana's label_values(metric, label): only the first argument is a
  // metric.
  static const std::regex labelValues(R"(label_values\(([^,)]*)(,[^)]*)?\))");
  static const std::regex identifier(R"([a-zA-Z_:][a-zA-Z0-9_:]*)");
  static const std::set<std::string> keywords = {
      "and", "or", "unless", "bool", "offset", "by", "without", "group_left", "group_right"};
  expr = std::regex_replace(expr, strings, "\"\"");
  expr = std::regex_replace(expr, matchers, " ");
  expr = std::regex_replace(expr, labelValues, " $1 ");
  expr = std::regex_replace(expr, ranges, " ");
  expr = std::regex_replace(expr, grouping, " ");
  expr = std::regex_replace(expr, variables, " ");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), identifier);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str();
    const size_t end = static_cast<size_t>(it->position()) + name.size();
    size_t next = expr.find_first_not_of(" \t\n", end);
    if (next != std::string::npos && expr[next] == '(') continue;  // a function
    if (keywords.count(name) || std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A number such as 1e9 or 0.85 is no identifier start; the regex never
    // starts one inside a number only after a digit or a dot.
    if (it->position() > 0) {
      const char before = expr[static_cast<size_t>(it->position()) - 1];
      if (std::isdigit(static_cast<unsigned char>(before)) || before == '.') continue;
    }
    names.insert(name);
  }
  return names;
}

// Every sample name /metrics can write: the families, with a histogram's
// _bucket, _count and _sum.
std::set<std::string> WrittenMetrics() {
  std::set<std::string> names;
  std::istringstream in(service::ServiceMetrics().WriteText());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (!(words >> hash >> type >> name >> kind) || hash != "#" || type != "TYPE") continue;
    names.insert(name);
    if (kind == "histogram") {
      for (const char* suffix : {"_bucket", "_count", "_sum"}) names.insert(name + suffix);
    }
  }
  return names;
}

// The alert rules of the shipped PrometheusRule: its spec.
bj::value ShippedRules() {
  bj::value rule = OneDocument(ReadFileContents(kComponent + "/prometheusrule.yaml"));
  EXPECT_EQ(rule.at("kind"), "PrometheusRule");
  return rule.at("spec");
}

TEST(MonitoringTest, DocsShowTheShippedRulesAndPodMonitor) {
  EXPECT_EQ(OneDocument(DocsBlock("### Example alerts")), ShippedRules())
      << "the alerts in docs/operations.md and prometheusrule.yaml differ";
  EXPECT_EQ(OneDocument(DocsBlock("### Scraping")),
            OneDocument(ReadFileContents(kComponent + "/podmonitor.yaml")))
      << "the PodMonitor in docs/operations.md and podmonitor.yaml differ";
}

TEST(MonitoringTest, EveryQueriedMetricIsOneThatIsWritten) {
  std::vector<std::pair<std::string, std::string>> queries;  // where, expression
  const bj::value rules = ShippedRules();
  for (const auto& group : rules.at("groups").as_array()) {
    for (const auto& rule : group.at("rules").as_array()) {
      queries.emplace_back(std::string(rule.at("alert").as_string()),
                           std::string(rule.at("expr").as_string()));
    }
  }
  const bj::value dashboard = bj::parse(ReadFileContents(kSource + "/deploy/grafana/brannow.json"));
  for (const auto& panel : dashboard.at("panels").as_array()) {
    if (const auto* targets = panel.as_object().if_contains("targets")) {
      for (const auto& t : targets->as_array()) {
        queries.emplace_back(std::string(panel.at("title").as_string()),
                             std::string(t.at("expr").as_string()));
      }
    }
  }
  for (const auto& v : dashboard.at("templating").at("list").as_array()) {
    if (const auto* q = v.as_object().if_contains("definition")) {
      queries.emplace_back("variable " + std::string(v.at("name").as_string()),
                           std::string(q->as_string()));
    }
  }
  ASSERT_GT(queries.size(), 30u);

  const std::set<std::string> written = WrittenMetrics();
  ASSERT_TRUE(written.count("brannow_commands_total"));
  std::set<std::string> used;
  for (const auto& [where, expr] : queries) {
    const auto names = MetricNames(expr);
    EXPECT_FALSE(names.empty()) << where << ": " << expr;
    for (const auto& name : names) {
      used.insert(name);
      EXPECT_TRUE(written.count(name) || kExternalMetrics.count(name))
          << where << " queries " << name << ", which /metrics does not write:\n"
          << expr;
    }
  }
  // The metrics operators asked for have a panel or a rule.
  for (const char* name :
       {"brannow_command_redeliveries_total", "brannow_bad_payloads_total",
        "brannow_registry_registered", "brannow_registry_heartbeat_failures_total",
        "brannow_kubectl_duration_seconds_bucket", "brannow_spans_dropped_total",
        "brannow_consumer_reattach_total", "brannow_consumer_subscribed",
        "brannow_nats_connected"}) {
    EXPECT_TRUE(used.count(name)) << name;
  }
}

TEST(MonitoringTest, MetricNamesAreFoundInExpressions) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {R"(sum by (operation, status) (rate(brannow_commands_total{status="error",x=~"a|b"}[5m])))",
       {"brannow_commands_total"}},
      {"a / ignoring(error_code) group_left b > 0.2", {"a", "b"}},
      {"histogram_quantile(0.95, sum by (le) (rate(x_bucket[$__rate_interval])))", {"x_bucket"}},
      {"up == 0 and on(pod) kube_x > 1e9", {"up", "kube_x"}},
      {R"(label_values(brannow_build_info{namespace=~"$namespace"}, pod))", {"brannow_build_info"}},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(MetricNames(expr), want) << expr;
}

// The component renders with the deployment; its PodMonitor selects the
// pods by their labels and a port they name.
TEST(MonitoringTest, PodMonitorSelectsTheDeploymentsPods) {
  auto kubectl = LookPath("kubectl");
  if (!kubectl.ok()) GTEST_SKIP() << "kubectl is not installed";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  ProcessSpec spec;
  spec.program = *kubectl;
  spec.args = {"kustomize", kSource + "/deploy/overlays/monitoring"};
  ProcessResult r = RunProcess(ctx, spec);
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.stderr_text;
  std::map<std::string, bj::value> objects;
  for (auto& doc : YAMLDocuments(r.stdout_text)) {
    objects[std::string(doc.at("kind").as_string())] = std::move(doc);
  }
  ASSERT_TRUE(objects.count("PodMonitor") && objects.count("PrometheusRule") &&
              objects.count("Deployment"));
  const bj::value& deployment = objects["Deployment"];
  const bj::value& pod = deployment.at("spec").at("template");
  const bj::value& monitor = objects["PodMonitor"];
  EXPECT_EQ(monitor.at("metadata").at("namespace"), deployment.at("metadata").at("namespace"));
  EXPECT_EQ(objects["PrometheusRule"].at("metadata").at("namespace"),
            deployment.at("metadata").at("namespace"));
  const auto& selector = monitor.at("spec").at("selector").at("matchLabels").as_object();
  ASSERT_FALSE(selector.empty());
  for (const auto& [k, v] : selector) {
    const auto* have = pod.at("metadata").at("labels").as_object().if_contains(k);
    EXPECT_TRUE(have && *have == v) << "the pods lack the label " << k << "=" << v;
  }
  std::set<std::string> ports;
  for (const auto& c : pod.at("spec").at("containers").as_array()) {
    for (const auto& p : c.at("ports").as_array())
      ports.insert(std::string(p.at("name").as_string()));
  }
  for (const auto& ep : monitor.at("spec").at("podMetricsEndpoints").as_array()) {
    EXPECT_TRUE(ports.count(std::string(ep.at("port").as_string()))) << ep.at("port");
    EXPECT_EQ(ep.at("path"), "/metrics");
  }
}

// The alert unit tests: the NATS alert fires while the process still
// retries (it gives up after about two minutes and exits), the memory alert
// measures the pod against its limit.
constexpr const char* kRuleTests = R"(rule_files:
  - RULES
evaluation_interval: 15s
tests:
  - interval: 15s
    input_series:
      - series: 'brannow_nats_connected{pod="p"}'
        values: '1 0x12'
    alert_rule_test:
      - eval_time: 30s
        alertname: BrannowNATSDisconnected
        exp_alerts: []
      - eval_time: 90s
        alertname: BrannowNATSDisconnected
        exp_alerts:
          - exp_labels: {severity: critical, pod: p}
            exp_annotations:
              summary: "brannow p has had no NATS connection for a minute"
              description: "After about two minutes without a server the process exits 1 and restarts; check NATS and the network policy."
  - interval: 1m
    input_series:
      - series: 'container_memory_working_set_bytes{namespace="brannow",pod="p",container="brannow"}'
        values: '150000000x20'
      - series: 'container_spec_memory_limit_bytes{namespace="brannow",pod="p",container="brannow"}'
        values: '167772160x20'
      - series: 'container_memory_working_set_bytes{namespace="brannow",pod="q",container="brannow"}'
        values: '100000000x20'
      - series: 'container_spec_memory_limit_bytes{namespace="brannow",pod="q",container="brannow"}'
        values: '167772160x20'
    alert_rule_test:
      - eval_time: 20m
        alertname: BrannowMemoryHigh
        exp_alerts:
          - exp_labels: {severity: warning, namespace: brannow, pod: p}
            exp_annotations:
              summary: "brannow p uses more than 85% of its memory limit, kubectl children included"
              description: "A kubectl killed by the limit shows as kubectl_error answers: raise the limit."
)";

TEST(MonitoringTest, PromtoolAcceptsTheRulesAndTheirTests) {
  auto promtool = LookPath("promtool");
  if (!promtool.ok()) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
  TempDir dir("monitoring");
  // A rule file is YAML, and JSON is YAML.
  const std::string rules = dir.Write("rules.json", bj::serialize(ShippedRules()));
  std::string testText = kRuleTests;
  testText.replace(testText.find("RULES"), 5, rules);
  const std::string tests = dir.Write("tests.yaml", testText);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "rules", rules},
                                               std::vector<std::string>{"test", "rules", tests}}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    ProcessSpec spec;
    spec.program = *promtool;
    spec.args = args;
    ProcessResult r = RunProcess(ctx, spec);
    EXPECT_FALSE(r.err) << args[0] << " " << args[1] << ": " << r.err.Message() << "\n"
                        << r.stdout_text << r.stderr_text;
  }
}

}  // namespace
}  // namespace brannow::testing
