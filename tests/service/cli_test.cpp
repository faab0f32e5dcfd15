#include "service/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/version.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace brannow::service {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Answer {
  std::optional<int> status;
  std::string out, err;
};

Answer RunCommandLine(std::vector<std::string> args, const Env& env = {}) {
  std::vector<const char*> argv = {"brannow"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Answer a;
  a.status = HandleCommandLine(static_cast<int>(argv.size()), argv.data(), out, err, FakeEnv(env));
  a.out = out.str();
  a.err = err.str();
  return a;
}

TEST(CommandLineTest, ArgumentsAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out, err;  // pieces each stream must hold
  };
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--help"}, 0, "usage: brannow", ""},
      {{"-h"}, 0, "--check-config", ""},
      {{"--version"}, 0, std::string("brannow ") + Version() + " (commit " + Commit() + ")\n", ""},
      {{"--verison"}, 2, "", "brannow: unknown argument \"--verison\""},
      {{"run"}, 2, "", "brannow: unknown argument \"run\""},
      {{"--version", "--check-config"}, 2, "", "exclude each other"},
      {{"--check-config", "--help"}, 0, "usage: brannow", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    Answer a = RunCommandLine(c.args, {{"CONFIG_PATH", "/nonexistent/brannow.yaml"}});
    EXPECT_EQ(a.status, c.status) << shown;
    EXPECT_NE(a.out.find(c.out), std::string::npos) << shown << "\n" << a.out;
    EXPECT_NE(a.err.find(c.err), std::string::npos) << shown << "\n" << a.err;
    if (c.status == 2) {
      EXPECT_NE(a.err.find("usage: brannow"), std::string::npos) << shown;
    }
  }
}

TEST(CommandLineTest, VersionNamesTheBuildSettings) {
  Answer a = RunCommandLine({"--version"});
  for (const char* piece : {"compiler: ", "optimised: ", "sanitizers: ", "boost: 1.81",
                            "openssl: OpenSSL ", "libyaml: 0."}) {
    EXPECT_NE(a.out.find(piece), std::string::npos) << piece << "\n" << a.out;
  }
}

TEST(MaskURLCredentialsTest, HidesPasswordsAndTokensOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://localhost:4222", "nats://localhost:4222"},
      {"nats://user:secret@nats:4222", "nats://user:***@nats:4222"},
      {"nats://s3cr3t-token@nats:4222", "nats://***@nats:4222"},
      {"nats://a:b@n1:4222,tls://tok@n2:4222,nats://n3",
       "nats://a:***@n1:4222,tls://***@n2:4222,nats://n3"},
      {"http://engine:8080/path@x", "http://engine:8080/path@x"},
      {"http://u:p@w@engine:8080/", "http://u:***@engine:8080/"},
      {"u:p@host:4222", "u:***@host:4222"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURLCredentials(in), want) << in;
}

class CheckConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) { return tmp_.Write("config.yaml", text); }
  Answer Check(Env env) {
    std::ostringstream out, err;
    Answer a;
    a.status = CheckConfig(out, err, FakeEnv(env));
    a.out = out.str();
    a.err = err.str();
    return a;
  }
  testing::TempDir tmp_{"check-config"};
};

TEST_F(CheckConfigTest, PrintsEffectiveValuesWithSecretsMasked) {
  const std::string path = Write(
      "server:\n  port: 9000\nnats:\n  url: nats://svc:hunter2@nats:4222\n"
      "service:\n  metadata:\n    team: platform\nlog:\n  level: debug\n");
  Answer a = Check({{"CONFIG_PATH", path},
                    {"ENGINE_URL", "http://engine:8080"},
                    {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20abc123,x-tenant=t1"}});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  for (const char* piece :
       {"# configuration: ", "  port: 9000\n", "  url: \"nats://svc:***@nats:4222\"\n",
        "  engine_url: \"http://engine:8080\"\n", "    \"team\": \"platform\"\n",
        "  level: debug\n", "# OTEL_EXPORTER_OTLP_HEADERS=\"Authorization=***,x-tenant=***\"\n"}) {
    EXPECT_NE(a.out.find(piece), std::string::npos) << piece << "\n" << a.out;
  }
  EXPECT_NE(a.out.find(path), std::string::npos);
  for (const char* secret : {"hunter2", "abc123", "t1\""}) {
    EXPECT_EQ(a.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(a.err.find(secret), std::string::npos) << secret;
  }
}

// What is printed is the configuration itself: read back as a file (with
// an environment of its own values gone), it loads to the same record.
TEST_F(CheckConfigTest, PrintedValuesLoadBackToTheSameConfiguration) {
  const std::string path = Write(
      "server:\n  host: 127.0.0.1\n  port: 9001\nnats:\n  inbox_prefix: _INBOX_b\n"
      "  subscriber:\n    queue_group: workers\nregistry:\n  heartbeat_interval: 1m30s\n"
      "service:\n  metadata:\n    team: \"platform: core\"\n    \"odd key\": \"a\\\"b\"\n"
      "kubernetes:\n  allowed_namespaces: [vault, \"ns-2\"]\n"
      "tracing:\n  command_spans: true\nlog:\n  level: warn\n");
  const Env env = {{"CONFIG_PATH", path}, {"SERVICE_TYPE", "internal"}};
  Answer a = Check(env);
  ASSERT_EQ(a.status, 0) << a.err;
  auto want = Load(FakeEnv(env));
  ASSERT_TRUE(want.ok()) << want.error().Message();
  const std::string printed = tmp_.Write("printed.yaml", a.out);
  auto got = Load(FakeEnv({{"CONFIG_PATH", printed}}));
  ASSERT_TRUE(got.ok()) << got.error().Message() << "\n" << a.out;
  EXPECT_TRUE(*got == *want) << a.out;
  EXPECT_EQ(got->Service.Type, "internal");
  EXPECT_EQ(got->Kubernetes.AllowedNamespaces, (std::vector<std::string>{"vault", "ns-2"}));
}

// Warnings do not fail the check; what would end the start does.
TEST_F(CheckConfigTest, WarnsAboutWhatIsIgnoredAndFailsOnWhatWouldEndTheStart) {
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file
    Env env;
    int status;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"a clean file", "server:\n  port: 8091\n", {}, 0, {}},
      {"typos at two levels",
       "server:\n  prot: 80\nregistery:\n  engine_url: x\nservice:\n  metadata:\n    prot: x\n",
       {},
       0,
       {":2: unknown key \"server.prot\", ignored", ":3: unknown key \"registery\", ignored"}},
      {"a key without a value", "server:\n  port:\n", {}, 0, {"\"server.port\" has no value"}},
      {"environment values that do not parse",
       "",
       {{"SERVER_PORT", "80x"}, {"HEARTBEAT_INTERVAL", "45"}},
       0,
       {"SERVER_PORT=\"80x\": not a decimal integer, ignored", "HEARTBEAT_INTERVAL=\"45\": "}},
      {"a heartbeat below its floor",
       "registry:\n  heartbeat_interval: 1ns\n",
       {},
       0,
       {"is below 1s; the service runs at 1s"}},
      {"a YAML syntax error", "server: [\n", {}, 1, {"error: "}},
      {"a value of the wrong kind",
       "server:\n  port: \"80\"\n",
       {},
       1,
       {"error: ", ":2: \"server.port\" must be a number"}},
      {"a bad log level", "log:\n  level: loud\n", {}, 1, {"\"log.level\" must be debug"}},
      {"a bad LOG_LEVEL", "", {{"LOG_LEVEL", "trace"}}, 1, {"error: LOG_LEVEL: \"trace\""}},
      {"a port out of range", "", {{"SERVER_PORT", "65536"}}, 1, {"error: server.port 65536"}},
      {"an unreadable credentials file",
       "",
       {{"NATS_CREDS", "/nonexistent/x.creds"}},
       1,
       {"error: NATS: "}},
      {"a queue group with a dot",
       "",
       {{"NATS_QUEUE_GROUP", "a.b"}},
       1,
       {"error: nats.subscriber.queue_group \"a.b\""}},
      {"an OTLP endpoint that is no http URL",
       "",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector"}},
       1,
       {"error: tracing: creating OTLP trace exporter: "}},
      {"an unreadable tracing value",
       "",
       {{"OTEL_BSP_MAX_QUEUE_SIZE", "many"}},
       0,
       {"warning: tracing: ", "OTEL_BSP_MAX_QUEUE_SIZE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["CONFIG_PATH"] = c.yaml.empty() ? tmp_.Path() + "/none.yaml" : Write(c.yaml);
    Answer a = Check(env);
    EXPECT_EQ(a.status, c.status) << a.err;
    for (const auto& piece : c.err)
      EXPECT_NE(a.err.find(piece), std::string::npos) << piece << "\n" << a.err;
    if (c.err.empty()) {
      EXPECT_EQ(a.err, "");
    }
    EXPECT_EQ(a.err.find("error: ") != std::string::npos, c.status == 1) << a.err;
  }
}

TEST_F(CheckConfigTest, NamesTheFileReadOrSaysItRunsOnDefaults) {
  Answer missing = Check({{"CONFIG_PATH", tmp_.Path() + "/typo.yaml"}});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("# configuration: defaults and environment\n"), std::string::npos);
  EXPECT_NE(missing.err.find("warning: CONFIG_PATH names \"" + tmp_.Path() +
                             "/typo.yaml\", which cannot be read (No such file or directory)"),
            std::string::npos)
      << missing.err;

  const std::string path = Write("server:\n  port: 8091\n");
  EXPECT_EQ(ConfigSource(FakeEnv({{"CONFIG_PATH", path}})), path);
  EXPECT_EQ(ConfigSource(FakeEnv({{"CONFIG_PATH", tmp_.Path()}})), "defaults and environment");
  EXPECT_EQ(ConfigSource(FakeEnv({{"CONFIG_PATH", tmp_.Path() + "/typo.yaml"}})),
            "defaults and environment");
}

TEST_F(CheckConfigTest, TheStartWarnsAboutUnknownKeysAndTakesTheLogLevel) {
  std::string yaml = "log:\n  level: warn\nserver:\n";
  for (int i = 0; i < 25; ++i) yaml += "  typo" + std::to_string(i) + ": 1\n";
  const std::string path = Write(yaml);
  testing::LogCapture capture;
  const LogLevel saved = CurrentLogLevel();
  auto cfg = LoadForStart(capture.Log(), FakeEnv({{"CONFIG_PATH", path}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(CurrentLogLevel(), LogLevel::kWarn);
  SetLogLevel(saved);
  auto lines = capture.Parsed();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].message, "Unknown configuration key, ignored");
  EXPECT_EQ(lines[0].obj.at("key"), "server.typo0");
  EXPECT_EQ(lines[0].obj.at("line"), 4);
  EXPECT_EQ(lines[0].obj.at("file").as_string(), path);
  EXPECT_EQ(lines[20].message, "More unknown configuration keys, ignored");
  EXPECT_EQ(lines[20].obj.at("count"), 5);
}

}  // namespace
}  // namespace brannow::service
