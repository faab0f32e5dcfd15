// "/metrics" of the service binary: a real nats-server, the fake kubectl, real
// commands through brannowctl, and scrapes over loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "core/context.h"
#include "core/version.h"
#include "testing/fake_kubectl.h"
#include "testing/http_client.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The value of the sample whose line starts with `series` followed by a
// blank; nullopt when there is no such line.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The size test comes first so that the index below it stays inside the line. The blank after
    // the name rules out longer names: "process_open_fds" matches "process_open_fds 12" and gives
    // 12, while a histogram's base name does not match its "_count{...}" line. Labels are part of
    // `series` and must be spelled in the order they are written.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// Each test gets its own NATS server, registry, fake kubectl and port. The service process is a
// local of the test body, so it is destroyed before the servers it talks to.
class MetricsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error value that is true on failure, hence ASSERT_FALSE. A fatal failure
    // here makes gtest skip the test body.
    ASSERT_FALSE(nats_.Start());
    registry_.Respond(CannedResponse::Status(200));
    port_ = FreePort();
    // The fake kubectl's directory stands first in PATH, so a lookup finds it before an installed
    // kubectl. Tests may still change this map until they construct a process from it.
    env_ = {
        {"NATS_URL", nats_.URL()},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(port_)},
        {"ENGINE_URL", registry_.URL()},
        {"CONFIG_PATH", "/nonexistent/config.yaml"},
        {"PATH", kubectl_.Dir() + ":" + std::getenv("PATH")},
        {"NATS_SUBJECT_PREFIX", std::nullopt},
        {"NATS_QUEUE_GROUP", std::nullopt},
        {"NATS_CREDS", std::nullopt},
        {"NATS_NKEY", std::nullopt},
        {"NATS_CERT", std::nullopt},
        {"NATS_KEY", std::nullopt},
        {"NATS_CA", std::nullopt},
    };
    // Runs to its end before any test body starts the service or publishes a command.
    ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env_);
    ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  }

  // Returns the exit code of brannowctl; the tests expect 0 for a success answer and 1 for an
  // error answer. The 30s limit exceeds the --timeout=10s that callers pass, so the command's own
  // timeout ends first.
  int Call(std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    ServiceProcess call(ProgramPath("brannowctl"), args, env_);
    return call.RunToEnd(30s);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed request gives
  // an empty text, in which Sample finds nothing, and also fails the test, even inside a WaitFor
  // that would try again.
  std::string Scrape() {
    auto r = HTTPGet(port_, "/metrics");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_EQ((*r)[http::bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    return r->body();
  }

  NATSServer nats_;
  RecordingHTTPServer registry_;
  FakeKubectl kubectl_;
  uint16_t port_ = 0;
  Env env_;
};

TEST_F(MetricsBinaryTest, ScrapeShowsCommandsKubectlRunsAndTheConnection) {
  // Two identical create-sa calls below get different answers: the first run succeeds, the second
  // is forbidden.
  kubectl_.SetReply(1, FakeKubectl::Ok());
  kubectl_.SetReply(2, FakeKubectl::Forbidden());
  // Must be set before the process is constructed; the log line counts at the end depend on debug
  // output.
  env_["LOG_LEVEL"] = "debug";
  ServiceProcess svc(ProgramPath("brannow"), {}, env_);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  // Wait with a plain request first: Scrape would record a test failure while the port is not yet
  // open.
  ASSERT_TRUE(WaitFor([&] { return HTTPGet(port_, "/live").ok(); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return Sample(Scrape(), "brannow_registry_registered") == 1; }, 15s));

  // Before any command: the series known in advance are there at zero.
  std::string before = Scrape();
  // Sample returns an optional, and nullopt == 0 is false, so a missing series fails here instead
  // of passing as zero.
  EXPECT_EQ(Sample(before, "brannow_response_publish_failures_total"), 0);
  EXPECT_EQ(Sample(before, R"(brannow_kubectl_runs_total{result="success"})"), 0);
  for (const char* series : {"brannow_command_redeliveries_total", "brannow_bad_payloads_total",
                             R"(brannow_registry_heartbeat_failures_total{reason="status"})",
                             R"(brannow_registry_heartbeat_failures_total{reason="unreachable"})",
                             "brannow_spans_dropped_total"}) {
    EXPECT_EQ(Sample(before, series), 0) << series;
  }
  EXPECT_EQ(before.find("brannow_commands_total{"), std::string::npos) << before;

  // A message that is no command: counted, not answered.
  {
    auto client = ConnectJetStream(nats_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    // The ack only says that the stream stored the message, so the counter has to be polled
    // afterwards.
    auto ack = client->js->Publish(Context::Background(), "wf.cmd.service.brannow.x", "{");
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
    client->conn->Close();
  }
  ASSERT_TRUE(WaitFor([&] { return Sample(Scrape(), "brannow_bad_payloads_total") == 1; }, 10s));

  // Copied raw into a label, this name would close the label early and add a second line claiming
  // that the connection is down.
  const std::string evil = "Create-SA\"} 1e9\nbrannow_nats_connected 0";
  EXPECT_EQ(Call({"health_check", "--timeout=10s"}), 0);
  EXPECT_EQ(Call({"create-sa", "name=vault-auth", "namespace=vault", "--timeout=10s"}), 0);
  EXPECT_EQ(Call({"create-sa", "name=vault-auth", "namespace=vault", "--timeout=10s"}), 1);
  EXPECT_EQ(Call({"no-such-op", "--timeout=10s"}), 1);
  EXPECT_EQ(Call({evil, "--timeout=10s"}), 1);
  EXPECT_EQ(Call({"create-sa", "--timeout=10s"}), 1);  // no name: invalid input

  std::string text = Scrape();
  // The create-sa duration count is 3 (success, forbidden, invalid input), but kubectl ran only
  // twice, since the call without a name is refused before any run. A "+Inf" bucket must equal its
  // histogram's count.
  const std::pair<std::string, double> expected[] = {
      {R"(brannow_commands_total{operation="health_check",status="success",error_code=""})", 1},
      {R"(brannow_commands_total{operation="create-sa",status="success",error_code=""})", 1},
      {R"(brannow_commands_total{operation="create-sa",status="error",error_code="kubectl_forbidden"})",
       1},
      {R"(brannow_commands_total{operation="create-sa",status="error",error_code="invalid_input"})",
       1},
      // Both operations the service does not know, under one label.
      {R"(brannow_commands_total{operation="unknown",status="error",error_code="unknown_operation"})",
       2},
      {R"(brannow_command_duration_seconds_count{operation="create-sa"})", 3},
      {R"(brannow_command_duration_seconds_bucket{operation="create-sa",le="+Inf"})", 3},
      {R"(brannow_command_duration_seconds_count{operation="health_check"})", 1},
      {R"(brannow_kubectl_runs_total{result="success"})", 1},
      {R"(brannow_kubectl_runs_total{result="forbidden"})", 1},
      {R"(brannow_kubectl_runs_total{result="not_found"})", 0},
      {R"(brannow_kubectl_duration_seconds_count{operation="create-sa"})", 2},
      {R"(brannow_kubectl_duration_seconds_bucket{operation="create-sa",le="+Inf"})", 2},
      {"brannow_bad_payloads_total", 1},
      {"brannow_registry_registered", 1},
      {"brannow_response_publish_failures_total", 0},
      {"brannow_nats_connected", 1},
      {"brannow_nats_reconnects_total", 0},
      {std::string(R"(brannow_build_info{version=")") + Version() + R"(",commit=")" + Commit() +
           R"("})",
       1},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(Sample(text, series), value) << series << "\n" << text;
  }
  // The capitals matter: the search is case-sensitive, so the legitimate "create-sa" label does
  // not match.
  EXPECT_EQ(text.find("Create-SA"), std::string::npos) << "outside input reached a label";
  EXPECT_EQ(text.find("no-such-op"), std::string::npos);

  // At debug level: one line per command and one per kubectl run.
  int handled = 0, runs = 0;
  for (const auto& line : svc.StderrLines()) {
    if (line.find("\"message\":\"Command handled\"") != std::string::npos) ++handled;
    if (line.find("\"message\":\"kubectl run\"") != std::string::npos) {
      ++runs;
      EXPECT_NE(line.find("\"operation\":\"create-sa\""), std::string::npos) << line;
    }
  }
  // Seven messages went in: the bad payload and the six calls.
  EXPECT_EQ(handled, 7) << svc.Stderr();
  EXPECT_EQ(runs, 2) << svc.Stderr();

  auto rss = Sample(text, "process_resident_memory_bytes");
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1e6);
  EXPECT_LT(*rss, 1e9);
  auto fds = Sample(text, "process_open_fds");
  ASSERT_TRUE(fds);
  EXPECT_GT(*fds, 3);
  auto start = Sample(text, "process_start_time_seconds");
  ASSERT_TRUE(start);
  EXPECT_LT(std::abs(*start - static_cast<double>(std::time(nullptr))), 120);
  // Checks presence only, as the value may be very small.
  EXPECT_TRUE(Sample(text, "process_cpu_seconds_total"));

  // Every sample line is "name{labels} value" or "name value".
  static const std::regex kLine(
      R"(^(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*|[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? [-+0-9.eEInfa]+)$)");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;

  // Only "/metrics" itself is the route.
  for (const char* path : {"/metrics/", "/metricsx", "/Metrics"}) {
    auto r = HTTPGet(port_, path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result_int(), 404u) << path;
  }

  // The connection is read at scrape time.
  nats_.Stop();
  ASSERT_TRUE(WaitFor([&] { return Sample(Scrape(), "brannow_nats_connected") == 0; }, 10s));
  ASSERT_FALSE(nats_.Restart());
  ASSERT_TRUE(WaitFor(
      [&] {
        // Both values come from one scrape, so they describe the same moment. The process was
        // never restarted, so its reconnect counter goes from 0 to 1.
        std::string t = Scrape();
        return Sample(t, "brannow_nats_connected") == 1 &&
               Sample(t, "brannow_nats_reconnects_total") == 1;
      },
      20s));
}

TEST_F(MetricsBinaryTest, ResponsesThatCannotBePublishedAreCounted) {
  ServiceProcess svc(ProgramPath("brannow"), {}, env_);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  ASSERT_TRUE(WaitFor([&] { return HTTPGet(port_, "/live").ok(); }, 10s));
  // A response stream that stores nothing over 10 bytes: the answer, and
  // the "response_too_large" put in its place, cannot be published.
  auto client = ConnectJetStream(nats_.URL());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_FALSE(client->js->DeleteStream(Context::Background(), "WF_RESPONSES"));
  nats::StreamConfig tiny{"WF_RESPONSES", {"wf.resp.>"}, "memory"};
  tiny.max_msg_size = 10;
  ASSERT_TRUE(client->js->AddOrUpdateStream(Context::Background(), tiny).ok());
  // Published directly rather than through Call, which would wait for an answer that cannot
  // arrive.
  auto ack =
      client->js->Publish(Context::Background(), "wf.cmd.service.brannow.test",
                          R"({"command_id":"c1","instance_id":"i1","operation":"health_check"})");
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  ASSERT_TRUE(svc.WaitForStderr("\"Failed to send response\"", 15s)) << svc.Stderr();
  // One command adds 1, although both the answer and its replacement fail to publish.
  ASSERT_TRUE(WaitFor(
      [&] { return Sample(Scrape(), "brannow_response_publish_failures_total") == 1; }, 10s));
  // The command counter records the outcome of the operation, so it stays a success even though
  // the answer was lost.
  EXPECT_EQ(
      Sample(Scrape(),
             R"(brannow_commands_total{operation="health_check",status="success",error_code=""})"),
      1);
}

}  // namespace
}  // namespace brannow::testing
