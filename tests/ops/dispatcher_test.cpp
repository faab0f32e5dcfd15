/*
 * Sends workflow commands through Handler and checks the ServiceResponse that comes back.
 * HandleCommand picks the operation by its exact name, copies the command's identifiers into the
 * response and stamps the time. Success carries output variables, while the failures tested here
 * carry an error code and message and no outputs. The last test calls invalidInput directly, the
 * helper that turns a response into an invalid_input error.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "ops/handler.h"

namespace brannow::ops {
namespace {

// The four identifiers differ from each other, so a response that mixes them up is caught.
// ExpectIdentifiers repeats the values, so change both together.
WorkflowCommand Command(std::string operation) {
  WorkflowCommand cmd;
  cmd.CommandID = "cmd-1";
  cmd.InstanceID = "inst-1";
  cmd.TokenID = "tok-1";
  cmd.NodeID = "node-1";
  cmd.Operation = std::move(operation);
  return cmd;
}

void ExpectIdentifiers(const ServiceResponse& r) {
  EXPECT_EQ(r.CommandID, "cmd-1");
  EXPECT_EQ(r.InstanceID, "inst-1");
  EXPECT_EQ(r.TokenID, "tok-1");
  EXPECT_EQ(r.NodeID, "node-1");
}

TEST(DispatcherTest, HealthCheck) {
  Handler h = NewHandler("brannow");
  // The clock is read on both sides of the call, and the response must fall between the two
  // readings, ends included, as all may lie in the same second.
  const int64_t before = Timestamp::Now().Unix();
  ServiceResponse r = h.HandleCommand(Context::Background(), Command("health_check"));
  const int64_t after = Timestamp::Now().Unix();

  ExpectIdentifiers(r);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_EQ(r.ErrorMessage, "");
  // This must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(r.OutputVariables.has_value());
  const json::Object& out = *r.OutputVariables;
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("status"), json::Value("healthy"));
  EXPECT_EQ(out.at("service_name"), json::Value("brannow"));
  ASSERT_TRUE(out.at("timestamp").is_int64());  // an integer, not a text
  EXPECT_GE(out.at("timestamp").get_int64(), before);
  EXPECT_LE(out.at("timestamp").get_int64(), after);
  EXPECT_GE(r.ProcessedAt.Unix(), before);
  EXPECT_LE(r.ProcessedAt.Unix(), after);
}

TEST(DispatcherTest, HealthCheckReportsTheConfiguredNameAndIgnoresInputs) {
  Handler h("vault-bootstrap");
  WorkflowCommand cmd = Command("health_check");
  // The number under "name" would be the wrong type for an operation that reads a name, but a
  // health check must succeed whatever it is given.
  cmd.InputVariables = boost::json::parse(R"({"name": 5, "x": [1]})").as_object();
  ServiceResponse r = h.HandleCommand(Context::Background(), cmd);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.OutputVariables->at("service_name"), json::Value("vault-bootstrap"));
  // Empty error fields are left out of the encoded response, not written as empty strings.
  EXPECT_EQ(EncodeServiceResponse(r).find("error_"), std::string::npos);
}

TEST(DispatcherTest, UnknownOperations) {
  // Names match byte for byte: case, outer spaces, a trailing newline and a hyphen in place of an
  // underscore each make a name unknown.
  const std::string cases[] = {
      "",
      "Create-SA",
      " create-sa",
      "create-sa ",
      "health-check",
      "HEALTH_CHECK",
      "health_check\n",
      "read_local_file",
      "unknown",
  };
  Handler h = NewHandler("brannow");
  for (const auto& op : cases) {
    const Timestamp before = Timestamp::Now();
    ServiceResponse r = h.HandleCommand(Context::Background(), Command(op));
    ExpectIdentifiers(r);
    EXPECT_EQ(r.Status, "error") << op;
    EXPECT_EQ(r.ErrorCode, "unknown_operation") << op;
    // The name is echoed unchanged, so " create-sa" leaves two spaces after the colon.
    EXPECT_EQ(r.ErrorMessage, "unsupported operation: " + op);
    EXPECT_FALSE(r.OutputVariables.has_value());
    EXPECT_GE(r.ProcessedAt.Unix(), before.Unix());
  }
}

TEST(DispatcherTest, RoutesEveryOperationOfTheTable) {
  // Without input variables each operation fails its first read: proof that
  // the command reached it rather than the unknown-operation answer.
  Handler h("brannow", Handler::Options{"/nonexistent/kubectl", "/nonexistent/workspace"});
  for (const char* op :
       {"create-sa", "create-sa-secret", "create-crb", "wait-sa-secret", "read-local-file"}) {
    const int64_t before = Timestamp::Now().Unix();
    ServiceResponse r = h.HandleCommand(Context::Background(), Command(op));
    const int64_t after = Timestamp::Now().Unix();
    ExpectIdentifiers(r);
    EXPECT_GE(r.ProcessedAt.Unix(), before) << op;
    EXPECT_LE(r.ProcessedAt.Unix(), after) << op;
    EXPECT_EQ(r.Status, "error") << op;
    EXPECT_EQ(r.ErrorCode, "invalid_input") << op;
    EXPECT_NE(r.ErrorMessage.find("is required"), std::string::npos)
        << op << ": " << r.ErrorMessage;
  }
}

TEST(DispatcherTest, EmptyCommandGetsUnknownOperationWithEmptyIdentifiers) {
  ServiceResponse r = NewHandler("brannow").HandleCommand(Context::Background(), WorkflowCommand{});
  EXPECT_EQ(r.ErrorCode, "unknown_operation");
  EXPECT_EQ(r.ErrorMessage, "unsupported operation: ");
  EXPECT_EQ(r.InstanceID, "");
  // Even an entirely empty command gets a processing time.
  EXPECT_FALSE(r.ProcessedAt.IsZero());
}

TEST(InvalidInputTest, FillsTheErrorAndDropsOutputs) {
  ServiceResponse r;
  r.CommandID = "c";
  // Outputs set before the failure must not remain beside the error, while the identifiers stay.
  r.OutputVariables = json::Object{{"a", "b"}};
  invalidInput(r, MakeError("name is required"));
  EXPECT_EQ(r.CommandID, "c");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.ErrorCode, "invalid_input");
  EXPECT_EQ(r.ErrorMessage, "name is required");
  EXPECT_FALSE(r.OutputVariables.has_value());
}

}  // namespace
}  // namespace brannow::ops
