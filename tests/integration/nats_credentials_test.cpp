// The service binary with NATS credentials from its environment: an nkey user
// on a real nats-server with JetStream, and credential files that cannot be
// used, which end the start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include "testing/files.h"
#include "testing/nats_auth.h"
#include "testing/nats_server.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// Starts a nats-server for each case, writes credential files to a temporary directory and runs
// the real binaries with an environment from BaseEnv plus the credential variable under test. A
// working credential shows in exit codes, the subscription line on stderr and a health_check call
// finished through brannowctl; an unusable one shows in exit code 1 and the error text. The HTTP
// server behind ENGINE_URL answers 200, and the failure case requires that it received no request.
class NATSCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_.Respond(CannedResponse::Status(200)); }
  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  // The credential variables are present without a value, so a case has to overwrite an entry, not
  // insert one. Each call asks FreePort again, while processes given the same map share one
  // SERVER_PORT. CONFIG_PATH names a file that no case writes.
  Env BaseEnv(const std::string& url) {
    return {
        {"NATS_URL", url},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(FreePort())},
        {"ENGINE_URL", registry_.URL()},
        {"CONFIG_PATH", dir_ + "/missing.yaml"},
        {"NATS_SUBJECT_PREFIX", std::nullopt},
        {"NATS_QUEUE_GROUP", std::nullopt},
        {"NATS_CREDS", std::nullopt},
        {"NATS_NKEY", std::nullopt},
        {"NATS_CERT", std::nullopt},
        {"NATS_KEY", std::nullopt},
        {"NATS_CA", std::nullopt},
    };
  }
  testing::TempDir tmp_{"brannow-ncred"};
  // Initialised from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  const std::string dir_ = tmp_.Path();
  RecordingHTTPServer registry_;
};

TEST_F(NATSCredentialsTest, NKeyFromEnvironmentConnectsServiceAndTool) {
  nats::KeyPair user = NewKeyPair(nats::KeyType::kUser);
  const std::string seed(user.Seed().View());
  NATSServer::Options o;
  // The server learns only the public key; the seed goes to the client side through NATS_NKEY.
  o.extra_args = {"-c", Write("server.conf", "authorization { users = [ { nkey: \"" +
                                                 user.PublicKey() + "\" } ] }\n")};
  NATSServer nats(o);
  ASSERT_FALSE(nats.Start());

  Env env = BaseEnv(nats.URL());
  env["NATS_NKEY"] = Write("user.nk", seed + "\n");
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  // The call below needs a subscriber, so the log line is awaited first.
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"}, env);
  ASSERT_EQ(call.RunToEnd(20s), 0) << call.Stderr();
  EXPECT_NE(call.Stdout().find("\"healthy\""), std::string::npos) << call.Stdout();

  // Without the seed the server refuses the service: a fatal start-up error.
  Env anonymous = BaseEnv(nats.URL());
  ServiceProcess refused(ProgramPath("brannow"), {}, anonymous);
  EXPECT_EQ(refused.RunToEnd(20s), 1);
  EXPECT_NE(refused.Stderr().find("authorization violation"), std::string::npos)
      << refused.Stderr();

  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(20s), 0);
  // Checked after the exit, so shutdown output counts too. The first two characters are a prefix
  // that user seeds share; searching for the rest still finds a full seed.
  EXPECT_EQ(svc.Stderr().find(seed.substr(2)), std::string::npos) << "the seed was logged";
}

TEST_F(NATSCredentialsTest, CredentialsFileInOperatorModeWithJetStream) {
  OperatorSetup s = NewOperatorSetup();
  NATSServer::Options o;
  o.extra_args = {
      "-c", Write("server.conf", OperatorServerConfig(s, Write("operator.jwt", s.operator_jwt)))};
  NATSServer nats(o);
  Error started = nats.Start();
  ASSERT_FALSE(started) << started.Message() << "\n" << ReadFileContents(nats.LogPath());

  Env env = BaseEnv(nats.URL());
  env["NATS_CREDS"] = Write("brannow.creds", CredsFileText(s.user_jwt, s.user));
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"}, env);
  ASSERT_EQ(call.RunToEnd(20s), 0) << call.Stderr();
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.Wait(20s), 0);
}

TEST_F(NATSCredentialsTest, UnusableCredentialFilesAreFatalAtStart) {
  NATSServer::Options o;
  o.jetstream = false;
  NATSServer nats(o);
  ASSERT_FALSE(nats.Start());
  OperatorSetup s = NewOperatorSetup();
  const std::string seed(s.user.Seed().View());
  std::string broken = CredsFileText(s.user_jwt, s.user);
  // Changes one character and keeps the length: an 'A' at index 30 becomes 'B', anything else
  // becomes 'A'. Both letters are in the base32 alphabet of nkeys, so the text still decodes and
  // it is the checksum that no longer fits.
  broken[broken.find(seed) + 30] = seed[30] == 'A' ? 'B' : 'A';
  // In the last case each file is usable alone; it is the pair that is refused.
  const std::pair<Env, const char*> cases[] = {
      {{{"NATS_CREDS", Write("broken.creds", broken)}}, "nkey seed is malformed"},
      {{{"NATS_CREDS", dir_ + "/none.creds"}}, "No such file or directory"},
      {{{"NATS_NKEY", Write("empty.nk", "\n")}}, "no user seed"},
      {{{"NATS_CERT", Write("c.pem", "x")}}, "certificate needs its key"},
      {{{"NATS_CREDS", Write("ok.creds", CredsFileText(s.user_jwt, s.user))},
        {"NATS_NKEY", Write("ok.nk", seed + "\n")}},
       "use one"},
  };
  for (const auto& [extra, why] : cases) {
    Env env = BaseEnv(nats.URL());
    for (const auto& [k, v] : extra) env[k] = v;
    ServiceProcess svc(ProgramPath("brannow"), {}, env);
    EXPECT_EQ(svc.RunToEnd(20s), 1) << why;
    auto lines = svc.StderrLines();
    // An assertion, since lines[1] is read next and would lie out of range with fewer lines.
    ASSERT_EQ(lines.size(), 2u) << svc.Stderr();
    auto fatal = boost::json::parse(lines[1]).as_object();
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["message"], "Не удалось создать NATS consumer");
    const std::string err(fatal["error"].as_string());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("failed to connect to NATS: ", 0), 0u) << err;
    EXPECT_NE(err.find(why), std::string::npos) << err;
    EXPECT_EQ(svc.Stderr().find(seed.substr(2, 30)), std::string::npos) << "the seed was logged";
  }
  EXPECT_EQ(registry_.RequestCount(), 0u);
}

}  // namespace
}  // namespace brannow::testing
