/*
 * Checks how a Config comes about: built-in defaults, then the YAML file named by CONFIG_PATH,
 * then environment variables, with the later source winning. The environment is a lookup function
 * over a map, so the tests need not change the process's own variables. Tests with files share a
 * fixture that writes YAML into a temporary directory and runs Load on it. Most tests are tables
 * whose rows give file text and variables together with the wanted record or the text of the
 * failure. A few call the lower steps directly: the override step, the parser for a text, and the
 * reader with its size and time limits.
 */
#include "service/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Meta = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it may outlive the argument. A missing name
// gives nullopt and a name set to nothing gives an empty text, and the loader treats the two
// differently for several settings.
EnvLookup FakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh temporary directory holding the configuration file, removed at the end.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, which is why it gets the string's own writable buffer.
    // Afterwards tmpl holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brannow-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Also removes the FIFOs and the file without permissions that some tests create, since deleting
  // an entry depends on the directory's mode and not on the file's.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Calls with the same name replace the file, so a loop over cases reuses one path. Binary mode
  // keeps the bytes as given, which the rows with invalid UTF-8 and control characters need. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Loads with CONFIG_PATH pointing at a file holding `yaml`.
  Result<Config> LoadYAML(const std::string& yaml, Env env = {}) {
    // Replaces a CONFIG_PATH the caller may have put into env, so a test that wants another path
    // has to call Load itself.
    env["CONFIG_PATH"] = Write(yaml);
    return Load(FakeEnv(env));
  }

  std::filesystem::path dir_;
};

// The expected labels are written out here and not taken from a Config, so a change to the
// built-in ones makes the tests fail until this is changed too.
Meta DefaultMeta() {
  return {{"description", "Kubernetes operations service for Vault bootstrap workflows"},
          {"version", "1.0.0"}};
}

// The command slots and the client's reconnect budget and pings: file and
// environment, the defaults, and the values that end the start.
TEST_F(ConfigFileTest, SlotsAndReconnectSettings) {
  // The wanted values at the end are preset to the built-in defaults, so a row lists them only up
  // to the last one that differs. The "file" row stops after the ping interval and thereby also
  // expects the command timeout of 30s. A new field belongs at the end, or existing rows shift.
  struct Case {
    std::string name;
    std::string yaml;
    Env env;
    bool ok;
    std::string error;  // the end of the failure's text
    int64_t slots = 1;
    Duration reconnectWait = 2s;
    int64_t maxReconnects = 60;
    Duration ping = 8s;
    Duration commandTimeout = 30s;
  };
  // Limits are inclusive: 256 slots load, while 0 and 257 do not. A variable that cannot be read
  // as a number or duration ends the load here, unlike SERVER_PORT and HEARTBEAT_INTERVAL, where
  // bad text is ignored. The range check names both the file key and the variable, because the
  // value may have come from either.
  const Case cases[] = {
      {"defaults", "{}", {}, true, ""},
      {"file",
       "nats:\n  reconnect_wait: 250ms\n  max_reconnects: 3\n  ping_interval: 2s\n"
       "  subscriber:\n    max_in_flight: 8\n",
       {},
       true,
       "",
       8,
       250ms,
       3,
       2s},
      {"environment over the file",
       "nats:\n  subscriber:\n    max_in_flight: 8\n",
       {{"NATS_MAX_IN_FLIGHT", "16"},
        {"NATS_RECONNECT_WAIT", "100ms"},
        {"NATS_MAX_RECONNECTS", "0"},
        {"NATS_PING_INTERVAL", "1m"}},
       true,
       "",
       16,
       100ms,
       0,
       1min},
      {"empty environment counts as unset",
       "nats:\n  subscriber:\n    max_in_flight: 4\n",
       {{"NATS_MAX_IN_FLIGHT", ""}},
       true,
       "",
       4},
      {"the largest number of slots", "{}", {{"NATS_MAX_IN_FLIGHT", "256"}}, true, "", 256},
      {"no slot",
       "{}",
       {{"NATS_MAX_IN_FLIGHT", "0"}},
       false,
       "nats.subscriber.max_in_flight (NATS_MAX_IN_FLIGHT): 0 is outside 1..256"},
      {"too many slots",
       "nats:\n  subscriber:\n    max_in_flight: 257\n",
       {},
       false,
       "nats.subscriber.max_in_flight (NATS_MAX_IN_FLIGHT): 257 is outside 1..256"},
      {"negative slots",
       "{}",
       {{"NATS_MAX_IN_FLIGHT", "-1"}},
       false,
       "nats.subscriber.max_in_flight (NATS_MAX_IN_FLIGHT): -1 is outside 1..256"},
      {"slots not a number",
       "{}",
       {{"NATS_MAX_IN_FLIGHT", "eight"}},
       false,
       "NATS_MAX_IN_FLIGHT: \"eight\" is not a whole number"},
      {"slots as text in the file",
       "nats:\n  subscriber:\n    max_in_flight: many\n",
       {},
       false,
       "\"nats.subscriber.max_in_flight\" must be a number, not the text \"many\""},
      {"no reconnect wait",
       "nats:\n  reconnect_wait: 0s\n",
       {},
       false,
       "nats.reconnect_wait (NATS_RECONNECT_WAIT): 0s is outside 1ms..10m"},
      {"reconnect wait not a duration",
       "{}",
       {{"NATS_RECONNECT_WAIT", "soon"}},
       false,
       "NATS_RECONNECT_WAIT: time: invalid duration \"soon\""},
      {"negative reconnects",
       "{}",
       {{"NATS_MAX_RECONNECTS", "-1"}},
       false,
       "nats.max_reconnects (NATS_MAX_RECONNECTS): -1 is outside 0..1000000"},
      {"pings too often",
       "{}",
       {{"NATS_PING_INTERVAL", "10ms"}},
       false,
       "nats.ping_interval (NATS_PING_INTERVAL): 10ms is outside 100ms..10m"},
      {"command limit from the file",
       "nats:\n  subscriber:\n    command_timeout: 6s\n",
       {},
       true,
       "",
       1,
       2s,
       60,
       8s,
       6s},
      {"command limit from the environment over the file",
       "nats:\n  subscriber:\n    command_timeout: 6s\n",
       {{"NATS_COMMAND_TIMEOUT", "1m"}},
       true,
       "",
       1,
       2s,
       60,
       8s,
       1min},
      {"command limit too short",
       "{}",
       {{"NATS_COMMAND_TIMEOUT", "1s"}},
       false,
       "nats.subscriber.command_timeout (NATS_COMMAND_TIMEOUT): 1s is outside 2s..5m"},
      {"command limit not a duration",
       "{}",
       {{"NATS_COMMAND_TIMEOUT", "long"}},
       false,
       "NATS_COMMAND_TIMEOUT: time: invalid duration \"long\""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadYAML(c.yaml, c.env);
    if (c.ok) {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->NATS.Subscriber.MaxInFlight, c.slots) << c.name;
      EXPECT_EQ(cfg->NATS.ReconnectWait, c.reconnectWait) << c.name;
      EXPECT_EQ(cfg->NATS.MaxReconnects, c.maxReconnects) << c.name;
      EXPECT_EQ(cfg->NATS.PingInterval, c.ping) << c.name;
      EXPECT_EQ(cfg->NATS.Subscriber.CommandTimeout, c.commandTimeout) << c.name;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      const std::string msg = cfg.error().Message();
      // Compares only the end of the message, because an error from the file begins with a
      // temporary path that differs on each run. The min keeps substr within range when the
      // message is shorter than the wanted text: with 10 against 14 characters it starts at 0 and
      // the comparison fails normally.
      EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), c.error.size())), c.error)
          << c.name << ": " << msg;
    }
  }
}

TEST(ConfigDefaults, NoFileNoEnvironmentGivesDefaults) {
  // A path that does not exist is no error. The load goes on with the defaults.
  auto cfg = Load(FakeEnv({{"CONFIG_PATH", "/nonexistent/brannow/config.yaml"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.Port, 8091);
  EXPECT_EQ(cfg->NATS.URL, "nats://localhost:4222");
  EXPECT_EQ(cfg->NATS.Subscriber.SubjectPrefix, "wf.cmd.service.brannow");
  EXPECT_EQ(cfg->NATS.Subscriber.QueueGroup, "brannow");
  EXPECT_EQ(cfg->Registry.EngineURL, "http://workflow-engine:8080");
  EXPECT_EQ(cfg->Registry.HeartbeatInterval, 30s);
  EXPECT_EQ(cfg->Service.Name, "brannow");
  EXPECT_EQ(cfg->Service.Type, "external");
  EXPECT_EQ(cfg->Service.Endpoint, "http://brannow:8091");
  ASSERT_TRUE(cfg->Service.Metadata.has_value());
  EXPECT_EQ(*cfg->Service.Metadata, DefaultMeta());
  // Comparing the whole record also covers settings that are not listed one by one above.
  EXPECT_TRUE(*cfg == Config{});
}

// The label map must be built for each Config. If it were shared, the entry added to one record
// would turn up in the next.
TEST(ConfigDefaults, EachLoadMakesAFreshMetadataMap) {
  Config a;
  a.Service.Metadata->emplace("owner", "x");
  Config b;
  EXPECT_EQ(*b.Service.Metadata, DefaultMeta());
}

TEST(ConfigEnv, EveryVariableOverridesItsField) {
  Config cfg;
  // Works on a bare Config without any file, so each changed value below can only come from its
  // variable. 1m30s must arrive as 90 seconds.
  ApplyEnvOverrides(cfg, FakeEnv({{"SERVER_HOST", "127.0.0.1"},
                                  {"SERVER_PORT", "9000"},
                                  {"NATS_URL", "nats://n:1"},
                                  {"NATS_SUBJECT_PREFIX", "p.q"},
                                  {"NATS_QUEUE_GROUP", "g"},
                                  {"ENGINE_URL", "https://e/"},
                                  {"HEARTBEAT_INTERVAL", "1m30s"},
                                  {"SERVICE_NAME", "n"},
                                  {"SERVICE_TYPE", "t"},
                                  {"SERVICE_ENDPOINT", "http://x:1"}}));
  EXPECT_EQ(cfg.Server.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Server.Port, 9000);
  EXPECT_EQ(cfg.NATS.URL, "nats://n:1");
  EXPECT_EQ(cfg.NATS.Subscriber.SubjectPrefix, "p.q");
  EXPECT_EQ(cfg.NATS.Subscriber.QueueGroup, "g");
  EXPECT_EQ(cfg.Registry.EngineURL, "https://e/");
  EXPECT_EQ(cfg.Registry.HeartbeatInterval, 90s);
  EXPECT_EQ(cfg.Service.Name, "n");
  EXPECT_EQ(cfg.Service.Type, "t");
  EXPECT_EQ(cfg.Service.Endpoint, "http://x:1");
  // None of these variables reaches the labels, so they are still the defaults.
  EXPECT_EQ(*cfg.Service.Metadata, DefaultMeta());
}

// For these text settings a variable that is set but empty replaces the default. Numbers,
// durations and the command_spans switch take an empty variable as unset, so the two groups must
// not be read by one common rule.
TEST(ConfigEnv, EmptyTextsAreTakenAsSet) {
  Config cfg;
  ApplyEnvOverrides(cfg, FakeEnv({{"SERVER_HOST", ""}, {"SERVICE_NAME", ""}, {"NATS_URL", ""}}));
  EXPECT_EQ(cfg.Server.Host, "");
  EXPECT_EQ(cfg.Service.Name, "");
  EXPECT_EQ(cfg.NATS.URL, "");
}

TEST(ConfigEnv, PortAndIntervalParsing) {
  struct Case {
    std::string port;
    std::optional<int64_t> want;  // nullopt: ignored, field keeps 8091
  };
  // Accepted is a complete signed decimal number within 64 bits, with an optional plus. One past
  // INT64_MAX, spaces, fractions, hex and separators make the loader ignore the variable without
  // an error. The port range is not checked at this step: -1 is taken as it is. The file is more
  // generous and also reads hex, exponents and fractions.
  const Case cases[] = {
      {"9000", 9000},
      {"+9000", 9000},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {" 9000", std::nullopt},
      {"9000 ", std::nullopt},
      {"90.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    ApplyEnvOverrides(cfg, FakeEnv({{"SERVER_PORT", c.port}}));
    // An ignored variable leaves the field untouched, and in a fresh Config that means 8091.
    EXPECT_EQ(cfg.Server.Port, c.want.value_or(8091)) << "SERVER_PORT=" << c.port;
  }

  struct DurCase {
    std::string text;
    Duration want;
  };
  // A duration needs a unit, so "45" is ignored and 30s stays, but a bare "0" is valid. Negative
  // values pass through. In the last row each part is 2^63 nanoseconds; their sum 2^64 is 0 in
  // unsigned 64-bit arithmetic and would look like a valid zero.
  const DurCase dcases[] = {
      {"45", 30s},
      {"45s", 45s},
      {"0", 0s},
      {"-5s", -5s},
      {"", 30s},
      {"1h", 1h},
      {"abc", 30s},
      {" 5s", 30s},
      // A sum that wraps to zero must not turn the heartbeats off.
      {"9223372036854775808ns9223372036854775808ns", 30s},
  };
  for (const auto& c : dcases) {
    Config cfg;
    ApplyEnvOverrides(cfg, FakeEnv({{"HEARTBEAT_INTERVAL", c.text}}));
    EXPECT_EQ(cfg.Registry.HeartbeatInterval, c.want) << "HEARTBEAT_INTERVAL=" << c.text;
  }
}

TEST_F(ConfigFileTest, EnvironmentOverFileOverDefaults) {
  // Each field shows another layer: the host stands only in the file, port and name are in both
  // and come from the environment, the type comes from the file, and the endpoint is named nowhere
  // and keeps its default.
  auto cfg = LoadYAML(
      "server:\n  host: file-host\n  port: 7000\nservice:\n  name: file-name\n  type: file-type\n",
      {{"SERVER_PORT", "7100"}, {"SERVICE_NAME", "env-name"}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Host, "file-host");
  EXPECT_EQ(cfg->Server.Port, 7100);
  EXPECT_EQ(cfg->Service.Name, "env-name");
  EXPECT_EQ(cfg->Service.Type, "file-type");
  EXPECT_EQ(cfg->Service.Endpoint, "http://brannow:8091");
}

// An ignored variable must not throw the field back to its default. "seven" is no number and "10"
// lacks a unit, so the file's 7000 and 10s remain.
TEST_F(ConfigFileTest, UnparsableEnvironmentValuesKeepTheFileValues) {
  auto cfg = LoadYAML("server:\n  port: 7000\nregistry:\n  heartbeat_interval: 10s\n",
                      {{"SERVER_PORT", "seven"}, {"HEARTBEAT_INTERVAL", "10"}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Port, 7000);
  EXPECT_EQ(cfg->Registry.HeartbeatInterval, 10s);
}

TEST_F(ConfigFileTest, EmptyConfigPathReadsConfigYAMLInTheWorkingDirectory) {
  Write("service:\n  name: from-cwd\n");
  auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process. Both loads run while it points at the
  // fixture's directory, and it is put back before the first ASSERT, so a failure cannot leave the
  // process in a directory that TearDown deletes.
  std::filesystem::current_path(dir_);
  auto cfg = Load(FakeEnv({{"CONFIG_PATH", ""}}));
  auto unset = Load(FakeEnv({}));
  std::filesystem::current_path(old);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Service.Name, "from-cwd");
  // A variable that is not set at all must lead to the same file as one that is set to nothing.
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->Service.Name, "from-cwd");
}

// A path that exists but cannot be read as a file counts like a missing one: the load succeeds
// with defaults, and the environment still applies.
TEST_F(ConfigFileTest, UnreadableFilesAreSkipped) {
  // A directory.
  auto cfg = Load(FakeEnv({{"CONFIG_PATH", dir_.string()}, {"SERVICE_TYPE", "t"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Service.Type, "t");
  EXPECT_EQ(cfg->Server.Port, 8091);
  // Access refused (root reads everything, so only check when the mode bites).
  auto path = Write("server: [\n", "secret.yaml");
  ::chmod(path.c_str(), 0);
  // The text is broken YAML, so a successful load shows that the file was passed over and not
  // parsed.
  if (::access(path.c_str(), R_OK) != 0) {
    auto refused = Load(FakeEnv({{"CONFIG_PATH", path}}));
    ASSERT_TRUE(refused.ok()) << refused.error().Message();
    EXPECT_TRUE(*refused == Config{});
  }
}

// One YAML document and what it must leave in the record.
struct YAMLCase {
  const char* name;
  const char* yaml;
  // A row states only what differs from a default Config. An empty function therefore means that
  // the document must change nothing.
  std::function<void(Config&)> want;  // applied to the defaults
};

// Labels follow rules of their own. Entries in the file are merged into the default map one by
// one, an empty mapping changes nothing, and a null removes the whole map. A null entry keeps a
// label that exists and creates a new one as empty text: with "version:" and "fresh: ~" the
// version stays 1.0.0 and fresh becomes "".
TEST_F(ConfigFileTest, YAMLRules) {
  const YAMLCase cases[] = {
      {"empty file", "", [](Config&) {}},
      {"only comments", "# nothing here\n# at all\n", [](Config&) {}},
      {"top-level null", "~\n", [](Config&) {}},
      {"explicit document", "---\nserver:\n  port: 1\n...\n", [](Config& c) { c.Server.Port = 1; }},
      {"unknown keys at every level",
       "extra: 1\nserver:\n  bogus: [1, 2]\n  port: 1\nnats:\n  subscriber:\n    x: {a: b}\n",
       [](Config& c) { c.Server.Port = 1; }},
      {"keys are case sensitive", "Server:\n  port: 1\nserver:\n  Port: 2\n", [](Config&) {}},
      {"section without value", "server:\nregistry: ~\nservice: null\n", [](Config&) {}},
      {"partial section keeps the interval", "registry:\n  engine_url: http://e:1\n",
       [](Config& c) { c.Registry.EngineURL = "http://e:1"; }},
      {"key without value or null keeps the field",
       "server:\n  host:\n  port: ~\nregistry:\n  heartbeat_interval: null\n", [](Config&) {}},
      {"empty quoted text empties a text", "server:\n  host: \"\"\nservice:\n  name: ''\n",
       [](Config& c) {
         // Quotes make the difference: an empty quoted scalar is a text and clears the field,
         // while a key with nothing behind it is a null and leaves the field alone.
         c.Server.Host = "";
         c.Service.Name = "";
       }},
      {"text fields take any scalar as written",
       "service:\n  name: 1.50\n  type: true\n  endpoint: 0x1F\nnats:\n  url: !!str 12\n",
       [](Config& c) {
         // Text fields take the spelling in the file and not the value YAML would resolve, so 1.50
         // keeps its zero and 0x1F does not turn into 31.
         c.Service.Name = "1.50";
         c.Service.Type = "true";
         c.Service.Endpoint = "0x1F";
         c.NATS.URL = "12";
       }},
      {"all fields",
       "server: {host: h, port: 1}\nnats:\n  url: u\n  subscriber:\n    subject_prefix: sp\n"
       "    queue_group: qg\nregistry:\n  engine_url: e\n  heartbeat_interval: 1m30s\n"
       "service:\n  name: n\n  type: t\n  endpoint: ep\n",
       [](Config& c) {
         c.Server = {"h", 1};
         c.NATS.URL = "u";
         c.NATS.Subscriber = {"sp", "qg"};
         c.Registry = {"e", 90s};
         c.Service.Name = "n";
         c.Service.Type = "t";
         c.Service.Endpoint = "ep";
       }},
      {"port fraction is cut", "server:\n  port: 8080.9\n",
       [](Config& c) { c.Server.Port = 8080; }},
      {"negative port fraction is cut toward zero", "server:\n  port: -2.7\n",
       [](Config& c) { c.Server.Port = -2; }},
      {"port in exponent form", "server:\n  port: 1e3\n", [](Config& c) { c.Server.Port = 1000; }},
      {"port in hex", "server:\n  port: 0x1F90\n", [](Config& c) { c.Server.Port = 8080; }},
      {"port zero and negative pass unchanged", "server:\n  port: -5\n",
       [](Config& c) { c.Server.Port = -5; }},
      {"heartbeat 1m", "registry:\n  heartbeat_interval: 1m\n",
       [](Config& c) { c.Registry.HeartbeatInterval = 60s; }},
      {"heartbeat quoted", "registry:\n  heartbeat_interval: \"1m30s\"\n",
       [](Config& c) { c.Registry.HeartbeatInterval = 90s; }},
      {"heartbeat quoted zero", "registry:\n  heartbeat_interval: '0'\n",
       [](Config& c) { c.Registry.HeartbeatInterval = 0s; }},
      {"metadata adds an entry", "service:\n  metadata:\n    owner: team-a\n",
       [](Config& c) { (*c.Service.Metadata)["owner"] = "team-a"; }},
      {"metadata replaces one entry", "service:\n  metadata:\n    version: 2.0.0\n",
       [](Config& c) { (*c.Service.Metadata)["version"] = "2.0.0"; }},
      {"metadata without value removes the map", "service:\n  metadata:\n",
       [](Config& c) { c.Service.Metadata.reset(); }},
      {"metadata null removes the map", "service:\n  metadata: null\n",
       [](Config& c) { c.Service.Metadata.reset(); }},
      {"metadata empty mapping changes nothing", "service:\n  metadata: {}\n", [](Config&) {}},
      {"metadata null entries", "service:\n  metadata:\n    version:\n    fresh: ~\n",
       [](Config& c) { (*c.Service.Metadata)["fresh"] = ""; }},
      {"metadata scalars as written", "service:\n  metadata:\n    n: 1.10\n    b: false\n",
       [](Config& c) {
         (*c.Service.Metadata)["n"] = "1.10";
         (*c.Service.Metadata)["b"] = "false";
       }},
      {"anchors and merge keys",
       "base: &base\n  host: anchored\n  port: 5\nserver:\n  <<: *base\n  port: 6\n",
       [](Config& c) {
         // The host comes through the merge key. For the port both the merged 5 and the section's
         // own 6 are there, and the section's own key wins.
         c.Server.Host = "anchored";
         c.Server.Port = 6;
       }},
  };
  for (const auto& c : cases) {
    auto got = LoadYAML(c.yaml);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    Config want;
    c.want(want);
    EXPECT_TRUE(*got == want) << c.name;
    // The check before this only says that two records differ. This one prints both label maps
    // when they do.
    EXPECT_EQ(got->Service.Metadata, want.Service.Metadata) << c.name;
  }
}

TEST_F(ConfigFileTest, FileIsAppliedOverEnvironmentThenEnvironmentAgain) {
  // Environment values survive sections that do not name their keys.
  auto cfg = LoadYAML("registry:\n  engine_url:\n", {{"ENGINE_URL", "http://env"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Registry.EngineURL, "http://env");
}

struct BadCase {
  const char* name;
  const char* yaml;
  // Zero stands for syntax errors whose exact line the test leaves open. The loop then only asks
  // for some line above zero.
  int line;              // the line the error must name
  const char* contains;  // a piece of the message
};

TEST_F(ConfigFileTest, BadFilesFailWithTheLine) {
  // Port and heartbeat are strict in opposite directions: the port must be a plain number, so a
  // quoted "8080" fails, and the heartbeat must be a duration text, so a plain 45 or 0 fails. For
  // a duplicate key the error stands at the second use and names the first, as with port at 4 and
  // 2. Duplicates also count below keys that no setting reads.
  const BadCase cases[] = {
      {"syntax error", "server:\n  port: [1, 2\n", 0, "syntax error"},
      {"bad indentation", "server:\n  port: 1\n host: x\n", 0, "syntax error"},
      {"duplicate key", "server:\n  port: 1\n  host: a\n  port: 2\n", 4,
       "\"port\" already defined at line 2"},
      {"duplicate section", "server: {}\nnats: {}\nserver: {}\n", 3, "already defined at line 1"},
      {"duplicate unknown key", "other:\n  a: 1\n  a: 2\n", 3, "already defined"},
      {"duplicate metadata key", "service:\n  metadata:\n    a: 1\n    a: 2\n", 4,
       "already defined"},
      {"top-level text", "just text\n", 1, "top level must be a mapping"},
      {"top-level list", "- a\n- b\n", 1, "top level must be a mapping"},
      {"top-level number", "5\n", 1, "top level must be a mapping"},
      {"quoted port", "server:\n  port: \"8080\"\n", 2, "\"server.port\" must be a number"},
      {"text port", "server:\n  port: eighty\n", 2, "\"server.port\" must be a number"},
      {"boolean port", "server:\n  port: true\n", 2, "\"server.port\" must be a number"},
      {"huge port", "server:\n  port: 1e30\n", 2, "64-bit"},
      {"infinite port", "server:\n  port: .inf\n", 2, "64-bit"},
      {"port list", "server:\n  port: [1]\n", 2, "\"server.port\" must be a number"},
      {"heartbeat plain number", "registry:\n  heartbeat_interval: 45\n", 2,
       "\"registry.heartbeat_interval\" must be a duration text"},
      {"heartbeat plain zero", "registry:\n  heartbeat_interval: 0\n", 2, "duration text"},
      {"heartbeat float", "registry:\n  heartbeat_interval: 1.5\n", 2, "duration text"},
      {"heartbeat invalid text", "registry:\n\n  heartbeat_interval: soon\n", 3,
       "time: invalid duration \"soon\""},
      {"heartbeat quoted number", "registry:\n  heartbeat_interval: \"45\"\n", 2,
       "time: missing unit in duration \"45\""},
      {"section is a text", "server: localhost\n", 1, "\"server\" must be a mapping"},
      {"section is a list", "nats:\n  - a\n", 2, "\"nats\" must be a mapping"},
      {"subscriber is a text", "nats:\n  subscriber: x\n", 2,
       "\"nats.subscriber\" must be a mapping"},
      {"text field is a mapping", "service:\n  name: {a: b}\n", 2,
       "\"service.name\" must be a text"},
      {"metadata is a text", "service:\n  metadata: x\n", 2,
       "\"service.metadata\" must be a mapping"},
      {"metadata is empty quoted", "service:\n  metadata: ''\n", 2,
       "\"service.metadata\" must be a mapping"},
      {"metadata value is a list", "service:\n  metadata:\n    a: [1]\n", 3, "must be a text"},
      {"unknown anchor", "server:\n  port: *nope\n", 2, "unknown anchor"},
      {"two documents", "server: {}\n---\nnats: {}\n", 2, "more than one YAML document"},
      {"invalid UTF-8", "server:\n  host: \xff\xfe\n", 2, "UTF-8"},
      {"control character", "server:\n  port: 1\n  host: a\x01\n", 3, "syntax error"},
      {"tab indentation", "server:\n\tport: 1\n", 2, "syntax error"},
      {"alias to itself", "a: &a [*a]\n", 1, "unknown anchor \"a\""},
  };
  for (const auto& c : cases) {
    auto path = Write(c.yaml);
    auto got = Load(FakeEnv({{"CONFIG_PATH", path}}));
    ASSERT_FALSE(got.ok()) << c.name;
    // The failure must keep its type, so that a caller can ask for path and line and need not take
    // the message apart.
    const auto* fe = got.error().As<FileError>();
    ASSERT_NE(fe, nullptr) << c.name << ": " << got.error().Message();
    EXPECT_EQ(fe->Path(), path) << c.name;
    if (c.line != 0) {
      EXPECT_EQ(fe->Line(), c.line) << c.name << ": " << got.error().Message();
    }
    EXPECT_GT(fe->Line(), 0) << c.name;
    EXPECT_NE(got.error().Message().find(c.contains), std::string::npos)
        << c.name << ": " << got.error().Message();
    // rfind with position 0 can match only at the very start, so this means "begins with". The
    // message must open with path, line and a colon, built from the same values the accessors
    // return.
    EXPECT_EQ(got.error().Message().rfind(path + ":" + std::to_string(fe->Line()) + ": ", 0), 0u)
        << c.name << ": " << got.error().Message();
  }
}

// Merge keys over aliases multiply: each level below names the one above ten
// times, so the server section would expand to 10^10 entries.
TEST_F(ConfigFileTest, MergeKeysThatMultiplyFailWithinTheBudget) {
  std::string yaml = "l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n";
  // Builds a mapping that merges one anchor ten times: for "l0" the text is {<<: [*l0, *l0, ...]}
  // with ten aliases, the first one without a comma in front.
  auto tenTimes = [](const std::string& name) {
    std::string list;
    for (int i = 0; i < 10; ++i) {
      list += i ? ", *" : "*";
      list += name;
    }
    std::string merged = "{<<: [";
    merged += list;
    merged += "]}";
    return merged;
  };
  // An alias may only name an anchor that stands earlier in the text, so the levels are written
  // from l1 up to l9, each pointing at the one before it. The document stays a handful of short
  // lines; the size appears only when the merges are followed.
  for (int k = 1; k < 10; ++k) {
    const std::string name = std::string("l") + std::to_string(k);
    const std::string below = std::string("l") + std::to_string(k - 1);
    yaml += name;
    yaml += ": &";
    yaml += name;
    yaml += ' ';
    yaml += tenTimes(below);
    yaml += '\n';
  }
  yaml += "server: ";
  yaml += tenTimes("l9");
  yaml += '\n';
  auto got = LoadYAML(yaml);
  ASSERT_FALSE(got.ok());
  // The load has to give up with an ordinary file error. Without a budget on the steps through
  // aliases, this test would not fail but keep running for a very long time.
  ASSERT_NE(got.error().As<FileError>(), nullptr) << got.error().Message();
  EXPECT_NE(got.error().Message().find("through aliases and merge keys"), std::string::npos)
      << got.error().Message();
}

// The empty text, also as a view without storage, is an empty file.
TEST(ConfigParseYAML, EmptyViewIsAnEmptyFile) {
  Config cfg;
  // A default string_view has a null data pointer and length 0, so the parser must not need a
  // valid pointer for an empty text. A false Error means success.
  EXPECT_FALSE(ParseYAML(cfg, std::string_view(), "empty.yaml"));
  EXPECT_TRUE(cfg == Config{});
}

// A pipe (what a shell's <(...) names), a FIFO or a device is read like a file.
TEST_F(ConfigFileTest, PipesAndDevicesAreRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([w = p[1]] {
    std::string text = "service:\n  name: from-pipe\n";
    // One byte per millisecond makes the reader meet many short reads: the 27 bytes arrive in
    // pieces, and a short read must not be taken for the end. Only the closing of the write end
    // after the loop ends the input.
    for (char c : text) {
      if (::write(w, &c, 1) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(w);
  });
  Config cfg;
  // /dev/fd/N opens the read end of the pipe by name, which lets the reader go through its usual
  // path by file name. The size of a pipe says nothing about its content, so the reader has to go
  // on until the input ends.
  Error err = ParseYAMLFile(cfg, "/dev/fd/" + std::to_string(p[0]));
  // The read end stays open until the writer is done. If it were closed while the thread still
  // wrote, the write would raise SIGPIPE and end the test process.
  writer.join();
  ::close(p[0]);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.Service.Name, "from-pipe");

  // The null device is an empty file.
  auto devnull = Load(FakeEnv({{"CONFIG_PATH", "/dev/null"}}));
  ASSERT_TRUE(devnull.ok()) << devnull.error().Message();
  EXPECT_TRUE(*devnull == Config{});

  // A device that never ends stops at the size limit.
  Config zero;
  // The limits are the most bytes to take and the longest time to wait. /dev/zero delivers 4096
  // bytes long before 10 seconds are over, so the size is what must be reported.
  Error tooLarge = ParseYAMLFile(zero, "/dev/zero", FileLimits{4096, std::chrono::seconds(10)});
  ASSERT_TRUE(tooLarge);
  ASSERT_NE(tooLarge.As<FileError>(), nullptr);
  EXPECT_NE(tooLarge.Message().find("larger than 4096 bytes"), std::string::npos)
      << tooLarge.Message();
}

TEST_F(ConfigFileTest, APipeThatNeverEndsStopsAtTheTimeLimit) {
  auto fifo = (dir_ / "stalled.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing (O_RDWR opens a FIFO at once) but never written.
  int holder = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  Config cfg;
  // While holder keeps the write side open, the reader gets neither data nor an end. The limit of
  // 1 MiB is never reached, so only the 100 ms can stop it.
  Error err = ParseYAMLFile(cfg, fifo, FileLimits{1 << 20, std::chrono::milliseconds(100)});
  ::close(holder);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<FileError>(), nullptr);
  EXPECT_NE(err.Message().find("did not end within 100ms"), std::string::npos) << err.Message();
  // A FIFO without any writer reads as empty.
  Config empty;
  // With holder closed the FIFO has no writer left. A plain blocking open for reading would wait
  // here for one that never comes, so the reader must open it without waiting.
  EXPECT_FALSE(ParseYAMLFile(empty, fifo));
  EXPECT_TRUE(empty == Config{});
}

}  // namespace
}  // namespace brannow::service

namespace brannow::service {
namespace {

// These paths follow the rule for text settings: a variable that is set to nothing still wins over
// the file, which allows a deployment to switch off a credential the file names. NATS_CA shows the
// ordinary replacement.
TEST_F(ConfigFileTest, NATSCredentialPathsFromFileAndEnvironment) {
  auto cfg = LoadYAML(
      "nats:\n"
      "  url: tls://nats:4222\n"
      "  creds: /etc/nats/user.creds\n"
      "  nkey: /etc/nats/user.nk\n"
      "  cert: /etc/nats/tls.crt\n"
      "  key: /etc/nats/tls.key\n"
      "  ca: /etc/nats/ca.crt\n",
      {{"NATS_NKEY", ""}, {"NATS_CA", "/run/ca.pem"}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->NATS.Creds, "/etc/nats/user.creds");
  EXPECT_EQ(cfg->NATS.NKey, "");  // set to empty in the environment: wins
  EXPECT_EQ(cfg->NATS.Cert, "/etc/nats/tls.crt");
  EXPECT_EQ(cfg->NATS.Key, "/etc/nats/tls.key");
  EXPECT_EQ(cfg->NATS.CA, "/run/ca.pem");

  // The load only records the paths. No files named a to e have to exist for it to succeed.
  auto env = Load(FakeEnv({{"CONFIG_PATH", Write("{}", "empty.yaml")},
                           {"NATS_CREDS", "a"},
                           {"NATS_NKEY", "b"},
                           {"NATS_CERT", "c"},
                           {"NATS_KEY", "d"},
                           {"NATS_CA", "e"}}));
  ASSERT_TRUE(env);
  // The letters are joined in the order of the fields, so two variables mixed up with each other
  // would give another sequence than "abcde".
  EXPECT_EQ(env->NATS.Creds + env->NATS.NKey + env->NATS.Cert + env->NATS.Key + env->NATS.CA,
            "abcde");
  Config defaults;
  // Equality of two records must take the credential paths into account, or a changed credential
  // would look like no change.
  EXPECT_FALSE(*env == defaults);
  EXPECT_TRUE(defaults.NATS.Creds.empty() && defaults.NATS.NKey.empty() &&
              defaults.NATS.Cert.empty() && defaults.NATS.Key.empty() && defaults.NATS.CA.empty());
}

// The namespaces the operations may act in: a list or a comma-separated text
// in the file, comma-separated in the environment; empty means any.
TEST_F(ConfigFileTest, AllowedNamespacesFromFileAndEnvironment) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Config{}.Kubernetes.AllowedNamespaces, Names{});
  // A text is split at commas, spaces around the names are cut off and empty pieces are dropped,
  // so " vault ,,vault-dr " gives two names. In a list the quoted "no" is an ordinary text and
  // stays a name.
  struct Case {
    const char* name;
    std::string yaml;
    // nullopt leaves the variable out, while an empty text sets it to nothing. Here the two
    // differ: the empty variable clears the list [a] from the file, which lifts the restriction
    // altogether.
    std::optional<std::string> env;
    Names want;
  } cases[] = {
      {"list",
       "kubernetes:\n  allowed_namespaces: [vault, vault-dr]\n",
       std::nullopt,
       {"vault", "vault-dr"}},
      {"block list",
       "kubernetes:\n  allowed_namespaces:\n    - vault\n    - \"no\"\n",
       std::nullopt,
       {"vault", "no"}},
      {"one text",
       "kubernetes:\n  allowed_namespaces: \"vault, vault-dr,\"\n",
       std::nullopt,
       {"vault", "vault-dr"}},
      {"absent", "kubernetes:\n", std::nullopt, {}},
      {"environment over the file", "kubernetes:\n  allowed_namespaces: [a]\n",
       " vault ,,vault-dr ", Names{"vault", "vault-dr"}},
      {"empty environment: any", "kubernetes:\n  allowed_namespaces: [a]\n", "", {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // Set only when the row has a value, since an entry with an empty text would already override
    // the file.
    if (c.env) env["KUBERNETES_ALLOWED_NAMESPACES"] = *c.env;
    auto cfg = LoadYAML(c.yaml, env);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Kubernetes.AllowedNamespaces, c.want) << c.name;
  }
  // A mapping is neither a list nor a text. It must end the load, because an ignored value would
  // leave the list empty and so allow every namespace.
  auto bad = LoadYAML("kubernetes:\n  allowed_namespaces: {a: b}\n", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"kubernetes.allowed_namespaces\" must be a list"),
            std::string::npos)
      << bad.error().Message();
}

TEST_F(ConfigFileTest, InboxPrefixFromFileAndEnvironment) {
  EXPECT_EQ(Config{}.NATS.InboxPrefix, "_INBOX");
  auto file = LoadYAML("nats:\n  inbox_prefix: _INBOX_brannow\n", {});
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->NATS.InboxPrefix, "_INBOX_brannow");
  // File and environment differ in a single character, the underscore against the dot, and the dot
  // from the environment must come out.
  auto env = LoadYAML("nats:\n  inbox_prefix: _INBOX_brannow\n",
                      {{"NATS_INBOX_PREFIX", "_INBOX.brannow"}});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->NATS.InboxPrefix, "_INBOX.brannow");
}

// A positive interval below one second would flood the registry: it is
// raised to 1 s. Off (zero or less) and longer intervals stay.
TEST(HeartbeatFloor, ShortIntervalsAreRaisedToOneSecond) {
  // The floor applies to positive values below 1s only: 999ms becomes 1s and 1500ms stays as it
  // is. Raising zero or -5s as well would switch on heartbeats that were configured off.
  struct Case {
    Duration configured, used;
  } cases[] = {
      {1ns, 1s},        {1ms, 1s},  {999ms, 1s}, {1s, 1s},
      {1500ms, 1500ms}, {30s, 30s}, {0s, 0s},    {-5s, -5s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveHeartbeatInterval(c.configured), c.used) << FormatDuration(c.configured);
  }
}

}  // namespace
}  // namespace brannow::service

namespace brannow::service {
namespace {

// tracing.command_spans: a boolean in the file, true or false in the
// environment (which wins); anything else ends the load with a clear error.
TEST_F(ConfigFileTest, CommandSpansSetting) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> env;
    std::optional<bool> want;  // nullopt: the load fails
    std::string error;         // the failure's text
  };
  // Case does not matter, so TRUE and True both count, but yes and 1 are refused from either
  // source. A quoted "true" fails in the file because it is a text there, while a variable is
  // always text and is read by its letters. An empty variable leaves the file's value standing.
  const Case cases[] = {
      {"default", "{}", std::nullopt, false, ""},
      {"file", "tracing:\n  command_spans: true\n", std::nullopt, true, ""},
      {"file in capitals", "tracing:\n  command_spans: TRUE\n", std::nullopt, true, ""},
      {"empty section", "tracing:\n", std::nullopt, false, ""},
      {"environment over the file", "tracing:\n  command_spans: true\n", "false", false, ""},
      {"environment alone", "{}", "True", true, ""},
      {"empty environment counts as unset", "tracing:\n  command_spans: true\n", "", true, ""},
      {"environment not a boolean", "{}", "yes", std::nullopt,
       "TRACING_COMMAND_SPANS: \"yes\" is neither true nor false"},
      {"environment as a number", "{}", "1", std::nullopt,
       "TRACING_COMMAND_SPANS: \"1\" is neither true nor false"},
      {"file not a boolean", "tracing:\n  command_spans: yes\n", std::nullopt, std::nullopt,
       ":2: \"tracing.command_spans\" must be true or false, not the text \"yes\""},
      {"file quoted text", "tracing:\n  command_spans: \"true\"\n", std::nullopt, std::nullopt,
       ":2: \"tracing.command_spans\" must be true or false, not the text \"true\""},
      {"file a number", "tracing:\n  command_spans: 1\n", std::nullopt, std::nullopt,
       ":2: \"tracing.command_spans\" must be true or false, not the number 1"},
      {"section not a mapping", "tracing: true\n", std::nullopt, std::nullopt,
       ":1: \"tracing\" must be a mapping, not the boolean true"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.env) env["TRACING_COMMAND_SPANS"] = *c.env;
    auto cfg = LoadYAML(c.yaml, env);
    if (c.want) {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->Tracing.CommandSpans, *c.want) << c.name;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      const std::string msg = cfg.error().Message();
      // The wanted endings for the file start with ":2:" or ":1:", which pins the reported line
      // without the temporary path in front of it.
      EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), c.error.size())), c.error)
          << c.name << ": " << msg;
    }
  }
  Config on;
  on.Tracing.CommandSpans = true;
  // The switch must take part in the comparison of records.
  EXPECT_FALSE(on == Config{});
}

TEST_F(ConfigFileTest, LogLevelSetting) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> env;
    std::optional<LogLevel> want;  // nullopt: the load fails
    std::string error;
  };
  // A level is accepted in capitals from the environment, as "ERROR" shows. An unknown one ends
  // the load and does not fall back to info, and the error lists the names that are allowed.
  const Case cases[] = {
      {"default", "{}", std::nullopt, LogLevel::kInfo, ""},
      {"file", "log:\n  level: debug\n", std::nullopt, LogLevel::kDebug, ""},
      {"environment over the file", "log:\n  level: debug\n", "ERROR", LogLevel::kError, ""},
      {"empty environment counts as unset", "log:\n  level: warn\n", "", LogLevel::kWarn, ""},
      {"environment unknown", "{}", "trace", std::nullopt,
       "LOG_LEVEL: \"trace\" is none of debug, info, warn, error"},
      {"file unknown", "log:\n  level: 3\n", std::nullopt, std::nullopt,
       ":2: \"log.level\" must be debug, info, warn or error, not the number 3"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.env) env["LOG_LEVEL"] = *c.env;
    auto cfg = LoadYAML(c.yaml, env);
    if (!c.want) {
      ASSERT_FALSE(cfg.ok()) << c.name;
      // Searches anywhere in the message, unlike the tables that compare its end. The leading
      // ":2:" still ties the error for the file to the right line.
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << cfg.error().Message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Log.Level, *c.want) << c.name;
  }
}

// Keys no setting has are noted with their line, at every level and through
// merge keys; the keys every setting reads, metadata labels included, are not.
TEST_F(ConfigFileTest, ReportNotesUnknownAndEmptyKeys) {
  const std::string yaml =
      "base: &base\n"
      "  port: 9000\n"
      "  colour: blue\n"
      "server:\n"
      "  <<: *base\n"
      "  host: 127.0.0.1\n"
      "nats:\n"
      "  url:\n"
      "  subscriber:\n"
      "    queue: x\n"
      "service:\n"
      "  metadata:\n"
      "    anything: goes\n";
  Env env{{"CONFIG_PATH", Write(yaml)}};
  LoadReport report;
  // The report is an optional second argument, and notes in it do not make the load fail: unknown
  // and empty keys are remarks, not errors.
  auto cfg = Load(FakeEnv(env), &report);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.Port, 9000);
  EXPECT_TRUE(report.file_read);
  EXPECT_EQ(report.path, env["CONFIG_PATH"]);
  std::vector<std::string> unknown, empty;
  for (const auto& n : report.unknown_keys) unknown.push_back(n.key + ":" + std::to_string(n.line));
  for (const auto& n : report.empty_keys) empty.push_back(n.key);
  // base itself is unknown, but its port is used through the merge key. colour is reached through
  // server, so it is named server.colour with the line where it is written. The label "anything"
  // is missing here because any label name is valid. Comparing vectors also fixes the order of the
  // notes.
  EXPECT_EQ(unknown,
            (std::vector<std::string>{"base:1", "server.colour:3", "nats.subscriber.queue:10"}));
  EXPECT_EQ(empty, (std::vector<std::string>{"nats.url"}));

  LoadReport none;
  // The load succeeds without a file, so file_read is the way to tell a start on defaults alone
  // from one that used a file.
  ASSERT_TRUE(Load(FakeEnv({{"CONFIG_PATH", dir_.string() + "/missing.yaml"}}), &none).ok());
  EXPECT_FALSE(none.file_read);
  EXPECT_TRUE(none.unknown_keys.empty());
}

TEST_F(ConfigFileTest, ConsumerModeAndAckWaitSettings) {
  struct Case {
    std::string name;
    std::string yaml;
    Env env;
    // Doubles as the marker for the outcome: an empty mode is never a valid result, so a row with
    // one expects the load to fail.
    std::string mode;                  // wanted; empty: the load fails
    // An unset wait is a state of its own and not some default duration. A null in the file leaves
    // it unset, and an empty variable keeps whatever the file says.
    std::optional<Duration> ack_wait;  // wanted when it loads
    std::string error;                 // the failure's text, its end
  };
  // The mode must be spelled exactly, so "Pull" is refused although log levels and booleans ignore
  // case. The least wait is inclusive: 5s loads and 4.5s does not. Zero and negative values fail
  // too, since here they do not mean "off" as they do for the heartbeat. A variable without a unit
  // ends the load, where HEARTBEAT_INTERVAL would be ignored.
  const Case cases[] = {
      {"defaults", "{}", {}, "push", std::nullopt, ""},
      {"file",
       "nats:\n  subscriber:\n    consumer_mode: pull\n    ack_wait: 10s\n",
       {},
       "pull",
       10s,
       ""},
      {"environment over the file",
       "nats:\n  subscriber:\n    consumer_mode: pull\n",
       {{"NATS_CONSUMER_MODE", "push"}, {"NATS_ACK_WAIT", "1m"}},
       "push",
       60s,
       ""},
      {"least wait", "{}", {{"NATS_ACK_WAIT", "5s"}}, "push", 5s, ""},
      {"null wait leaves it unset",
       "nats:\n  subscriber:\n    ack_wait:\n",
       {},
       "push",
       std::nullopt,
       ""},
      {"empty environment wait counts as unset",
       "nats:\n  subscriber:\n    ack_wait: 20s\n",
       {{"NATS_ACK_WAIT", ""}},
       "push",
       20s,
       ""},
      {"unknown mode",
       "{}",
       {{"NATS_CONSUMER_MODE", "Pull"}},
       "",
       std::nullopt,
       "nats.subscriber.consumer_mode (NATS_CONSUMER_MODE): \"Pull\" is neither \"push\" nor "
       "\"pull\""},
      {"empty mode",
       "nats:\n  subscriber:\n    consumer_mode: \"\"\n",
       {},
       "",
       std::nullopt,
       "\"\" is neither \"push\" nor \"pull\""},
      {"wait too short",
       "nats:\n  subscriber:\n    ack_wait: 4.5s\n",
       {},
       "",
       std::nullopt,
       "nats.subscriber.ack_wait (NATS_ACK_WAIT): 4.5s is below the least acknowledgement wait "
       "of 5s"},
      {"zero wait",
       "{}",
       {{"NATS_ACK_WAIT", "0s"}},
       "",
       std::nullopt,
       "0s is below the least acknowledgement wait of 5s"},
      {"negative wait",
       "{}",
       {{"NATS_ACK_WAIT", "-10s"}},
       "",
       std::nullopt,
       "-10s is below the least acknowledgement wait of 5s"},
      {"environment wait not a duration",
       "{}",
       {{"NATS_ACK_WAIT", "10"}},
       "",
       std::nullopt,
       "NATS_ACK_WAIT: \"10\": time: missing unit in duration \"10\""},
      {"file wait a number",
       "nats:\n  subscriber:\n    ack_wait: 10\n",
       {},
       "",
       std::nullopt,
       ":3: \"nats.subscriber.ack_wait\" must be a duration text such as 30s, not the number 10"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadYAML(c.yaml, c.env);
    if (!c.mode.empty()) {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(cfg->NATS.Subscriber.ConsumerMode, c.mode) << c.name;
      EXPECT_EQ(cfg->NATS.Subscriber.AckWait, c.ack_wait) << c.name;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      const std::string msg = cfg.error().Message();
      // Only the end is compared, as the front may hold the temporary path. The min keeps the
      // start of substr from going below zero when the message is shorter.
      EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), c.error.size())), c.error)
          << c.name << ": " << msg;
    }
  }
  // Both settings must count when records are compared, including a wait that is set on one side
  // and unset on the other.
  Config pull;
  pull.NATS.Subscriber.ConsumerMode = "pull";
  EXPECT_FALSE(pull == Config{});
  Config wait;
  wait.NATS.Subscriber.AckWait = 10s;
  EXPECT_FALSE(wait == Config{});
}

}  // namespace
}  // namespace brannow::service
