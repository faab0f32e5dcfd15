#include "servicekit/messages.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <ctime>
#include <string>

namespace brannow {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

Timestamp At(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Timestamp{};
}

TEST_F(MessagesTest, DecodesAFullCommand) {
  auto cmd = DecodeWorkflowCommand(R"({
    "command_id": "c-1", "command_type": "execute", "instance_id": "i-1",
    "token_id": "t-1", "node_id": "n-1", "service_name": "brannow",
    "operation": "create-sa",
    "input_variables": {"name": "vault", "n": 5, "ok": true, "list": [1, "a", null],
                        "obj": {"k": "v"}, "nil": null},
    "created_at": "2026-12-30T04:05:06.5+03:00", "expires_at": "2026-12-30T05:00:00Z",
    "retry_count": 2, "max_retries": -9223372036854775808, "extra": {"x": [1, 2, {"y": 3}]}
  })");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->CommandID, "c-1");
  EXPECT_EQ(cmd->CommandType, "execute");
  EXPECT_EQ(cmd->InstanceID, "i-1");
  EXPECT_EQ(cmd->TokenID, "t-1");
  EXPECT_EQ(cmd->NodeID, "n-1");
  EXPECT_EQ(cmd->ServiceName, "brannow");
  EXPECT_EQ(cmd->Operation, "create-sa");
  EXPECT_EQ(cmd->CreatedAt, At("2026-12-30T01:05:06.5Z"));
  EXPECT_EQ(cmd->ExpiresAt, At("2026-12-30T05:00:00Z"));
  EXPECT_EQ(cmd->RetryCount, 2);
  EXPECT_EQ(cmd->MaxRetries, INT64_MIN);
  ASSERT_TRUE(cmd->InputVariables.has_value());
  const json::Object& vars = *cmd->InputVariables;
  EXPECT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars.at("name"), json::Value("vault"));
  // Numbers in input variables are always floating point.
  ASSERT_TRUE(vars.at("n").is_double());
  EXPECT_EQ(vars.at("n").get_double(), 5.0);
  EXPECT_EQ(vars.at("ok"), json::Value(true));
  EXPECT_EQ(vars.at("list"), boost::json::parse(R"([1.0, "a", null])"));
  EXPECT_EQ(vars.at("obj"), boost::json::parse(R"({"k": "v"})"));
  ASSERT_TRUE(vars.contains("nil"));
  EXPECT_TRUE(vars.at("nil").is_null());
}

TEST_F(MessagesTest, AcceptedPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string operation;
    std::string instance;
  };
  const Case cases[] = {
      {"null", "null", "", ""},
      {"null with blanks", " \t\r\n null \n", "", ""},
      {"empty object", "{}", "", ""},
      {"capital keys", R"({"OPERATION":"health_check","INSTANCE_ID":"i"})", "health_check", "i"},
      {"mixed case keys", R"({"Operation":"x","Instance_Id":"i"})", "x", "i"},
      {"long s folds to s", "{\"in\xC5\xBFtance_id\":\"i\"}", "", "i"},
      {"kelvin sign folds to k",
       "{\"to\xE2\x84\xAA"
       "en_id\":\"t\",\"operation\":\"o\"}",
       "o", ""},
      {"last key wins", R"({"operation":"a","operation":"b"})", "b", ""},
      {"last of exact and folded wins", R"({"operation":"a","OPERATION":"b"})", "b", ""},
      {"folded then exact", R"({"OPERATION":"a","operation":"b"})", "b", ""},
      {"null empties a field set before",
       R"({"operation":"a","operation":null,"instance_id":null})", "", ""},
      {"a value after null wins", R"({"operation":null,"OPERATION":"b"})", "b", ""},
      {"unknown keys of any kind skipped",
       R"({"x":[1,{"y":[true,null,"s",1e400]}],"z":{},"operation":"o"})", "o", ""},
      {"escapes decoded", R"({"operation":"a\u0062\n\"\\\/"})", "ab\n\"\\/", ""},
      {"valid surrogate pair", R"({"operation":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},
      {"lone high surrogate", R"({"operation":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"lone low surrogate", R"({"operation":"\udc00"})", "\xEF\xBF\xBD", ""},
      {"high then non-low escape", R"({"operation":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       ""},
      {"two highs then low", R"({"operation":"\uD800\uD800\uDC00"})",
       "\xEF\xBF\xBD\xF0\x90\x80\x80", ""},
      {"high before an escaped backslash", R"({"operation":"\ud800\\udc00"})",
       "\xEF\xBF\xBD\\udc00", ""},
      {"escaped backslash before u", R"({"operation":"\\ud800"})", "\\ud800", ""},
      {"invalid UTF-8 byte",
       "{\"operation\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"truncated sequence", "{\"operation\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"UTF-8 surrogate bytes", "{\"operation\":\"\xED\xA0\x80\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"Cyrillic kept", "{\"operation\":\"\xD0\xBF\xD1\x80\xD0\xB8\"}", "\xD0\xBF\xD1\x80\xD0\xB8",
       ""},
      {"created_at null", R"({"created_at":null,"operation":"o"})", "o", ""},
      {"huge integer in unknown field", R"({"x":123456789012345678901234567890,"operation":"o"})",
       "o", ""},
      {"huge exponents in unknown fields",
       R"({"x":1e999999999999,"y":[-2.5E-0000123456789012345],"operation":"o"})", "o", ""},
      {"exponent-like text in strings kept",
       R"({"x":"1e9999999999999","operation":"1E99999999999"})", "1E99999999999", ""},
      {"after an escaped quote still in the string", R"({"operation":"\"2E99999999999"})",
       "\"2E99999999999", ""},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeWorkflowCommand(c.payload);
    ASSERT_TRUE(cmd.ok()) << c.name << ": " << cmd.error().Message();
    EXPECT_EQ(cmd->Operation, c.operation) << c.name;
    EXPECT_EQ(cmd->InstanceID, c.instance) << c.name;
  }
}

TEST_F(MessagesTest, NullAfterAValueEmptiesEveryKindOfField) {
  // The last occurrence of a key wins, and a null one leaves the field empty.
  const char* cases[] = {
      R"({"command_id":"c","command_type":"t","instance_id":"i","token_id":"k","node_id":"n",)"
      R"("service_name":"s","operation":"o","input_variables":{"a":"1"},)"
      R"("created_at":"2026-12-30T04:05:06Z","expires_at":"2026-12-30T05:05:06Z",)"
      R"("retry_count":3,"max_retries":5,)"
      R"("command_id":null,"command_type":null,"instance_id":null,"token_id":null,"node_id":null,)"
      R"("service_name":null,"operation":null,"input_variables":null,"created_at":null,)"
      R"("expires_at":null,"retry_count":null,"max_retries":null})",
      // The same through keys in capitals.
      R"({"command_id":"c","command_type":"t","instance_id":"i","token_id":"k","node_id":"n",)"
      R"("service_name":"s","operation":"o","input_variables":{"a":"1"},)"
      R"("created_at":"2026-12-30T04:05:06Z","expires_at":"2026-12-30T05:05:06Z",)"
      R"("retry_count":3,"max_retries":5,)"
      R"("COMMAND_ID":null,"COMMAND_TYPE":null,"INSTANCE_ID":null,"TOKEN_ID":null,"NODE_ID":null,)"
      R"("SERVICE_NAME":null,"OPERATION":null,"INPUT_VARIABLES":null,"CREATED_AT":null,)"
      R"("EXPIRES_AT":null,"RETRY_COUNT":null,"MAX_RETRIES":null})",
  };
  for (const char* payload : cases) {
    auto cmd = DecodeWorkflowCommand(payload);
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    EXPECT_EQ(cmd->CommandID, "");
    EXPECT_EQ(cmd->CommandType, "");
    EXPECT_EQ(cmd->InstanceID, "");
    EXPECT_EQ(cmd->TokenID, "");
    EXPECT_EQ(cmd->NodeID, "");
    EXPECT_EQ(cmd->ServiceName, "");
    EXPECT_EQ(cmd->Operation, "");
    EXPECT_FALSE(cmd->InputVariables.has_value());
    EXPECT_TRUE(cmd->CreatedAt.IsZero());
    EXPECT_TRUE(cmd->ExpiresAt.IsZero());
    EXPECT_EQ(cmd->RetryCount, 0);
    EXPECT_EQ(cmd->MaxRetries, 0);
  }
}

TEST_F(MessagesTest, NullPayloadIsAnEmptyCommand) {
  auto cmd = DecodeWorkflowCommand("null");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->CommandID, "");
  EXPECT_FALSE(cmd->InputVariables.has_value());
  EXPECT_TRUE(cmd->CreatedAt.IsZero());
  EXPECT_TRUE(cmd->ExpiresAt.IsZero());
  EXPECT_EQ(cmd->RetryCount, 0);
  EXPECT_EQ(cmd->MaxRetries, 0);
}

TEST_F(MessagesTest, RejectedPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // a part of the error text
  };
  // The command object is level 1; these reach level 1001.
  std::string deep = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  std::string deepVars =
      R"({"input_variables":{"a":)" + std::string(999, '[') + std::string(999, ']') + "}}";
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"blanks only", "  \n", "unexpected end of input"},
      {"not JSON", "hello", "invalid JSON at offset 0"},
      {"truncated", R"({"operation":"x")", "unexpected end of input"},
      {"trailing data", R"({} {})", "invalid JSON at offset 3: unexpected data after"},
      {"trailing garbage after null", "null x", "unexpected data after"},
      {"array", "[]", "expected a JSON object, got array"},
      {"string", R"("x")", "expected a JSON object, got string"},
      {"number", "5", "expected a JSON object, got number"},
      {"true", "true", "expected a JSON object, got boolean"},
      {"created_at empty", R"({"created_at":""})",
       "\"created_at\": expected an RFC 3339 timestamp"},
      {"created_at number", R"({"created_at":1700000000})",
       "\"created_at\": expected an RFC 3339 timestamp string, got number"},
      {"created_at without zone", R"({"created_at":"2026-12-30T04:05:06"})",
       "\"created_at\": expected an RFC 3339 timestamp"},
      {"expires_at date only", R"({"expires_at":"2026-12-30"})", "\"expires_at\""},
      {"retry_count 3.0", R"({"retry_count":3.0})", "\"retry_count\": expected a 64-bit integer"},
      {"retry_count 3e0", R"({"retry_count":3e0})", "\"retry_count\""},
      {"retry_count string", R"({"retry_count":"3"})",
       "\"retry_count\": expected an integer, got string"},
      {"max_retries too big", R"({"max_retries":9223372036854775808})", "\"max_retries\""},
      {"max_retries too small", R"({"max_retries":-9223372036854775809})", "\"max_retries\""},
      {"operation number", R"({"operation":5})", "\"operation\": expected a string, got number"},
      {"operation object", R"({"OPERATION":{}})", "\"operation\": expected a string, got object"},
      {"instance_id array", R"({"instance_id":[]})", "\"instance_id\": expected a string"},
      {"command_id bool", R"({"command_id":false})", "\"command_id\": expected a string"},
      {"input_variables array", R"({"input_variables":[]})",
       "\"input_variables\": expected an object, got array"},
      {"input_variables string", R"({"input_variables":"x"})", "\"input_variables\""},
      {"bad field after good ones", R"({"operation":"o","retry_count":"1"})", "\"retry_count\""},
      {"number too large for a double", R"({"input_variables":{"n":1e400}})", "out of range"},
      {"nesting too deep", deep, "nesting deeper than 1000 levels"},
      {"variables nesting too deep", deepVars, "nesting deeper than 1000 levels"},
      {"bad escape", R"({"operation":"\x"})", "invalid JSON at offset"},
      {"control character in string", "{\"operation\":\"a\x01\"}", "invalid JSON at offset"},
      {"single quotes", "{'operation':'x'}", "invalid JSON at offset 1"},
      {"trailing comma", R"({"operation":"x",})", "invalid JSON"},
      {"comment", R"({/* c */})", "invalid JSON"},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid JSON at offset 0"},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeWorkflowCommand(c.payload);
    ASSERT_FALSE(cmd.ok()) << c.name;
    EXPECT_NE(cmd.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << cmd.error().Message();
  }
}

TEST_F(MessagesTest, NestingUpToTheBoundIsAccepted) {
  // The command object is level 1 and the variables map level 2, so 998
  // more levels fit, of arrays or of objects.
  std::string arrays =
      R"({"input_variables":{"a":)" + std::string(998, '[') + std::string(998, ']') + "}}";
  std::string objects = R"({"input_variables":{"a":)";
  for (int i = 0; i < 998; ++i) objects += R"({"k":)";
  objects += "1" + std::string(998, '}') + "}}";
  for (const std::string* payload : {&arrays, &objects}) {
    auto cmd = DecodeWorkflowCommand(*payload);
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    WorkflowCommand copy = *cmd;  // copying and destroying recurse as deep
    EXPECT_EQ(copy.InputVariables->at("a").kind(),
              payload == &arrays ? boost::json::kind::array : boost::json::kind::object);
  }
}

TEST_F(MessagesTest, InputVariablesMergeAcrossRepeatedKeys) {
  auto cmd = DecodeWorkflowCommand(R"({
    "input_variables": {"a": "1", "b": "1", "nested": {"x": 1}},
    "INPUT_VARIABLES": {"b": "2", "c": "2", "nested": {"y": 2}},
    "input_variables": {"c": "3", "c": "4"}
  })");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  // Top-level entries merge; a nested object is replaced as a whole.
  EXPECT_EQ(json::Value(*cmd->InputVariables),
            boost::json::parse(R"({"a":"1","b":"2","c":"4","nested":{"y":2.0}})"));
}

TEST_F(MessagesTest, InputVariablesNullDropsTheMap) {
  auto cmd = DecodeWorkflowCommand(R"({"input_variables":{"a":"1"},"input_variables":null})");
  ASSERT_TRUE(cmd.ok());
  EXPECT_FALSE(cmd->InputVariables.has_value());
  cmd = DecodeWorkflowCommand(
      R"({"input_variables":{"a":"1"},"input_variables":null,"input_variables":{"b":"2"}})");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(json::Value(*cmd->InputVariables), boost::json::parse(R"({"b":"2"})"));
}

TEST_F(MessagesTest, InputVariablesDecodeTextAndNumbers) {
  auto cmd = DecodeWorkflowCommand(
      R"({"input_variables":{"big":123456789012345678901234567890,"tiny":1e-400,"subnormal":4e-320,
          "neg":-2.5,"k\u00e9y":"v\ud800"}})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  const auto& vars = *cmd->InputVariables;
  EXPECT_DOUBLE_EQ(vars.at("big").get_double(), 1.2345678901234568e29);
  EXPECT_EQ(vars.at("tiny").get_double(), 0.0);
  EXPECT_EQ(vars.at("subnormal").get_double(), 4e-320);
  EXPECT_EQ(vars.at("neg").get_double(), -2.5);
  EXPECT_EQ(vars.at("k\xC3\xA9y"), json::Value("v\xEF\xBF\xBD"));

  // Exponents beyond what the parser counts: underflow is zero, leading
  // zeros do not count; overflow is an error as for any too-large number.
  cmd = DecodeWorkflowCommand(
      R"({"input_variables":{"under":1e-999999999999,"padded":25e-00000000000000000001}})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->InputVariables->at("under").get_double(), 0.0);
  EXPECT_EQ(cmd->InputVariables->at("padded").get_double(), 2.5);
  cmd = DecodeWorkflowCommand(R"({"input_variables":{"over":-1e+999999999999}})");
  ASSERT_FALSE(cmd.ok());
  EXPECT_NE(cmd.error().Message().find("out of range"), std::string::npos) << cmd.error().Message();

  cmd = DecodeWorkflowCommand("{\"input_variables\":{\"bad\xFF\":\"x\"}}");
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_TRUE(cmd->InputVariables->contains("bad\xEF\xBF\xBD"));
}

TEST_F(MessagesTest, HostileInputFailsCleanly) {
  // Giant strings are read whole; deep nesting and huge exponents fail.
  std::string giant = R"({"operation":")" + std::string(4 << 20, 'a') + R"("})";
  auto cmd = DecodeWorkflowCommand(giant);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->Operation.size(), size_t{4 << 20});

  std::string veryDeep(100000, '{');
  EXPECT_FALSE(DecodeWorkflowCommand(veryDeep).ok());
  std::string deepArrays = R"({"x":)" + std::string(100000, '[');
  EXPECT_FALSE(DecodeWorkflowCommand(deepArrays).ok());
  EXPECT_FALSE(DecodeWorkflowCommand(R"({"retry_count":1e999999999999})").ok());
  std::string longNumber = R"({"retry_count":)" + std::string(10000, '9') + "}";
  auto r = DecodeWorkflowCommand(longNumber);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().Message().size(), 200u);
  EXPECT_FALSE(DecodeWorkflowCommand(std::string("{\"operation\":\"a\0b\"}", 19)).ok());
}

ServiceResponse BaseResponse() {
  ServiceResponse r;
  r.CommandID = "c-1";
  r.InstanceID = "i-1";
  r.TokenID = "t-1";
  r.NodeID = "n-1";
  return r;
}

TEST_F(MessagesTest, EncodesAHealthCheckResponseExactly) {
  ServiceResponse r = BaseResponse();
  r.Status = "success";
  json::Object out;
  out["timestamp"] = int64_t{1798603506};
  out["status"] = "healthy";
  out["service_name"] = "brannow";
  r.OutputVariables = out;
  r.ProcessedAt = At("2026-12-30T04:05:06.120Z");
  EXPECT_EQ(EncodeServiceResponse(r),
            R"({"command_id":"c-1","instance_id":"i-1","token_id":"t-1","node_id":"n-1",)"
            R"("status":"success","output_variables":{"service_name":"brannow",)"
            R"("status":"healthy","timestamp":1798603506},)"
            R"("processed_at":"2026-12-30T04:05:06.12Z"})");
}

TEST_F(MessagesTest, EncodesAnErrorResponse) {
  ServiceResponse r = BaseResponse();
  r.Status = "error";
  r.ErrorMessage = "bad <name> & \"x\"\n";
  r.ErrorCode = "invalid_input";
  r.OutputVariables = json::Object();  // empty: left out
  r.ProcessedAt = At("2026-12-30T04:05:06Z");
  EXPECT_EQ(EncodeServiceResponse(r),
            R"({"command_id":"c-1","instance_id":"i-1","token_id":"t-1","node_id":"n-1",)"
            R"("status":"error","error_message":"bad \u003cname\u003e \u0026 \"x\"\n",)"
            R"("error_code":"invalid_input","processed_at":"2026-12-30T04:05:06Z"})");
}

TEST_F(MessagesTest, EncodesEmptyFieldsAsRequired) {
  ServiceResponse r;  // nothing set
  EXPECT_EQ(EncodeServiceResponse(r),
            R"({"command_id":"","instance_id":"","token_id":"","node_id":"","status":"",)"
            R"("processed_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(MessagesTest, EncodesInLocalZone) {
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  ServiceResponse r = BaseResponse();
  r.Status = "success";
  r.ProcessedAt = At("2026-12-30T01:05:06.000000001Z");
  std::string out = EncodeServiceResponse(r);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NE(out.find(R"("processed_at":"2026-12-30T04:05:06.000000001+03:00")"), std::string::npos)
      << out;
}

TEST_F(MessagesTest, ResponseSubjectUsesTheInstanceUnchanged) {
  EXPECT_EQ(ResponseSubject("inst-42"), "wf.resp.inst-42");
  EXPECT_EQ(ResponseSubject(""), "wf.resp.");
}

}  // namespace
}  // namespace brannow
