// The service's metric labels: closed sets, whatever text arrives.
#include "service/metrics.h"

#include <gtest/gtest.h>

namespace brannow::service {
namespace {

TEST(MetricLabelsTest, OutsideTextsAreCountedAsUnknown) {
  // Matching is exact: a capital letter, a leading space or a hyphen in place of an underscore
  // gives "unknown". The last input has 11 bytes with a NUL after "create-sa", which a comparison
  // ending at the NUL would accept.
  const std::pair<std::string, std::string_view> ops[] = {
      {"health_check", "health_check"},
      {"create-sa", "create-sa"},
      {"create-sa-secret", "create-sa-secret"},
      {"create-crb", "create-crb"},
      {"wait-sa-secret", "wait-sa-secret"},
      {"read-local-file", "read-local-file"},
      {"Create-SA", "unknown"},
      {" create-sa", "unknown"},
      {"health-check", "unknown"},
      {"", "unknown"},
      {std::string("create-sa\0x", 11), "unknown"},
  };
  for (const auto& [in, out] : ops) EXPECT_EQ(OperationLabel(in), out) << in;
  EXPECT_EQ(StatusLabel("success"), "success");
  EXPECT_EQ(StatusLabel("error"), "error");
  EXPECT_EQ(StatusLabel(""), "unknown");
  EXPECT_EQ(StatusLabel("SUCCESS"), "unknown");
  // An empty code means no error and stays empty, whereas an empty operation or status becomes
  // "unknown".
  EXPECT_EQ(ErrorCodeLabel(""), "");
  EXPECT_EQ(ErrorCodeLabel("kubectl_forbidden"), "kubectl_forbidden");
  EXPECT_EQ(ErrorCodeLabel("path_outside_allowed_directory"), "path_outside_allowed_directory");
  EXPECT_EQ(ErrorCodeLabel("made_up"), "unknown");
  EXPECT_EQ(KubectlResultLabel("already_exists"), "already_exists");
  EXPECT_EQ(KubectlResultLabel("boom"), "unknown");
}

// The value of the sample line that starts with `series`, 0 when absent.
double Value(const std::string& text, const std::string& series) {
  // The newline before and the space after make the whole series name match, not part of a longer
  // one. The number follows both: a 10-character series found at 100 has its value at 112.
  size_t at = text.find("\n" + series + " ");
  // Zero for an absent series lets before-and-after differences work when the series does not
  // exist yet.
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

TEST(MetricLabelsTest, ManyDifferentOperationsMakeOneSeries) {
  const std::string counter =
      R"(brannow_commands_total{operation="unknown",status="error",error_code="unknown_operation"})";
  const std::string bucket =
      R"(brannow_command_duration_seconds_bucket{operation="unknown",le="0.005"})";
  // The metrics are shared by the whole process, so the test compares differences rather than
  // absolute values.
  const std::string before = ServiceMetrics().WriteText();
  for (int i = 0; i < 1000; ++i) {
    RecordCommand("op-" + std::to_string(i), "error", "unknown_operation",
                  std::chrono::milliseconds(1));
  }
  const std::string text = ServiceMetrics().WriteText();
  EXPECT_EQ(Value(text, counter) - Value(before, counter), 1000) << text;
  // Each command took 1 ms, which falls within the 0.005 s bucket.
  EXPECT_EQ(Value(text, bucket) - Value(before, bucket), 1000) << text;
  EXPECT_EQ(text.find("op-1"), std::string::npos);
  // A thousand separate series would add far more than 2000 bytes.
  EXPECT_LT(text.size(), before.size() + 2000) << "one new series at most";
}

TEST(MetricLabelsTest, ReattachReasonsAndTheConsumerMode) {
  for (std::string_view r :
       {"stalled", "delivery_moved", "consumer_deleted", "heartbeat_missed", "leadership_change",
        "server_shutdown", "pull_refused", "reconnect", "recreate_failed"}) {
    EXPECT_EQ(ReattachReasonLabel(r), r);
  }
  // Free text from a server must not become a label value of its own.
  EXPECT_EQ(ReattachReasonLabel("409 Exceeded MaxWaiting"), "unknown");
  const std::string series = R"(brannow_consumer_reattach_total{reason="heartbeat_missed"})";
  const double before = Value(ServiceMetrics().WriteText(), series);
  RecordConsumerReattach("heartbeat_missed");
  EXPECT_EQ(Value(ServiceMetrics().WriteText(), series) - before, 1);

  struct Case {
    std::string set;
    double push, pull;
  };
  // Setting one mode clears the other. "pool" comes after "push", so its row also shows that an
  // unrecognised mode resets a gauge that stood at 1.
  for (const Case& c : {Case{"pull", 0, 1}, Case{"push", 1, 0}, Case{"pool", 0, 0}}) {
    SetConsumerModeMetric(c.set);
    const std::string text = ServiceMetrics().WriteText();
    EXPECT_NE(text.find("# TYPE brannow_consumer_mode gauge"), std::string::npos);
    EXPECT_EQ(Value(text, R"(brannow_consumer_mode{mode="push"})"), c.push) << c.set;
    EXPECT_EQ(Value(text, R"(brannow_consumer_mode{mode="pull"})"), c.pull) << c.set;
  }
}

}  // namespace
}  // namespace brannow::service
