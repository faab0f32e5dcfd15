// build/brannowctl as an operator uses it: its arguments and their errors, the
// operation list against the real dispatcher, streams with their figures, and
// call on a terminal (a pseudo-terminal here) and off one.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/version.h"
#include "ops/handler.h"
#include "testing/files.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

// Declared at global scope because the C library defines it there and POSIX leaves the declaration
// to the program; inside the namespaces below it would be another variable and fail to link.
extern char** environ;

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

std::string DeadNATSURL() { return "nats://127.0.0.1:" + std::to_string(FreePort()); }

// Runs a program with standard input, output and error on one
// pseudo-terminal; returns the exit status and everything it wrote (line
// ends as "\n").
struct PtyResult {
  // Stays -1 when no child could be started. 127 means that the program could not be executed, 128
  // plus a signal number that the signal ended it: 137 after the SIGKILL at the timeout.
  int status = -1;
  std::string output;
};
// Everything that allocates memory is prepared before the fork. The test process may have other
// threads, and the child of such a process may call only async-signal-safe functions until execve,
// as it does here. The parent then reads until the terminal closes or the time is up, and collects
// the child.
PtyResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const Env& env, std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first "=", so that a value may hold more of them: "A=b=c" gives A and "b=c".
    // The loop over env then replaces an entry or, for nullopt, removes it.
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envStrings, argStrings = {program};
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  // The pointers are taken after both string vectors are complete: a push_back that reallocates
  // would move the strings and leave earlier pointers dangling. The null at the end of each list
  // tells execve where it stops.
  for (auto& s : envStrings) envp.push_back(s.data());
  for (auto& s : argStrings) argv.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);

  PtyResult result;
  int master = -1;
  // The child gets the new terminal as standard input, output and error, so isatty is true in it;
  // the parent holds the other end, master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    // A signal mask survives both fork and execve; without this, signals blocked in the test
    // process would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and the buffered output copied from the test process, which
    // exit would run and write a second time.
    _exit(127);
  }
  // One deadline for the whole run, not for each read, so a program that keeps writing cannot
  // extend it.
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    result.output.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The terminal turns "\n" into "\r\n" on output; without the "\r" the tests can compare with the
  // text the program wrote.
  std::erase(result.output, '\r');
  return result;
}

class BrannowctlTest : public ::testing::Test {
 protected:
  // The variables without a value keep settings from the developer's shell away, so that the
  // default names the tests spell out apply, such as the stream BRANNOW_COMMANDS and the service
  // name brannow.
  Env BaseEnv(const std::string& natsURL) {
    return {
        {"NATS_URL", natsURL},
        {"CONFIG_PATH", dir_ + "/missing.yaml"},
        {"NATS_SUBJECT_PREFIX", std::nullopt},
        {"NATS_QUEUE_GROUP", std::nullopt},
        {"SERVICE_NAME", std::nullopt},
        {"BRANNOW_COMMAND_STREAM", std::nullopt},
        {"BRANNOW_RESPONSE_STREAM", std::nullopt},
    };
  }

  testing::TempDir tmp_{"brannowctl"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(BrannowctlTest, UsageErrorsNameTheWrongArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An error carries the command's name once a command was recognized: the same bad option gives
  // "ops: unknown option" with ops after it and plain "unknown option" alone. A value given as a
  // separate word is shown joined, "--max-age 1h" as "--max-age=1h". An unknown command is
  // reported even if --help follows.
  const Case cases[] = {
      {{}, "missing command"},
      {{"bogus"}, "unknown command \"bogus\""},
      {{"--sever=nats://x", "ops"}, "ops: unknown option \"--sever=nats://x\""},
      {{"--sever=nats://x"}, "unknown option \"--sever=nats://x\""},
      {{"--server"}, "--server needs a URL"},
      {{"--server=", "streams"}, "--server needs a URL"},
      {{"streams", "extra"}, "streams takes no arguments, got \"extra\""},
      {{"ops", "-v"}, "ops: unknown option \"-v\""},
      {{"ops", "all"}, "ops takes no arguments, got \"all\""},
      {{"call"}, "call: missing OPERATION"},
      {{"call", "health_check", "--timeout"}, "--timeout needs a duration"},
      {{"streams", "--timeout=1s"}, "streams: unknown option \"--timeout=1s\""},
      {{"ops", "--max-age", "1h"}, "ops: unknown option \"--max-age=1h\""},
      {{"streams", "--max-age=-1h"}, "streams: --max-age must be positive: --max-age=-1h"},
      {{"streams", "--max-age", "soon"}, "streams: bad --max-age: time: invalid duration"},
      {{"streams", "--retention=interest"},
       "streams: --retention must be work or limits, not \"interest\""},
      {{"--version=2"}, "--version takes no value"},
      {{"bogus", "--help"}, "unknown command \"bogus\""},
      {{"call", "create-sa", "name=a", "namespace"},
       "call: input variable must be key=value, got \"namespace\""},
      {{"call", "create-sa", "=a"}, "call: input variable must be key=value, got \"=a\""},
      {{"call", "health_check", "--timeout=soon"},
       "call: bad --timeout: time: invalid duration \"soon\""},
      {{"call", "health_check", "--timeout=-1s"},
       "call: --timeout must be positive: --timeout=-1s"},
      {{"call", "health_check", "--wait=1s"}, "call: unknown option \"--wait=1s\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    // Nothing listens at NATS_URL: every one of these fails before connecting.
    ServiceProcess p(ProgramPath("brannowctl"), c.args, BaseEnv(DeadNATSURL()));
    EXPECT_EQ(p.RunToEnd(20s), 2) << shown;
    EXPECT_NE(p.Stderr().find("brannowctl: " + c.error), std::string::npos) << shown << "\n"
                                                                            << p.Stderr();
    // A failed connection would have left this text, so its absence shows that the arguments were
    // refused first.
    EXPECT_EQ(p.Stderr().find("connect to NATS"), std::string::npos) << shown;
    EXPECT_EQ(p.Stdout(), "") << shown;
  }
}

TEST_F(BrannowctlTest, VersionAndHelp) {
  ServiceProcess version(ProgramPath("brannowctl"), {"--version"}, BaseEnv(DeadNATSURL()));
  ASSERT_EQ(version.RunToEnd(20s), 0) << version.Stderr();
  EXPECT_EQ(version.Stdout(),
            std::string("brannowctl ") + Version() + " (commit " + Commit() + ")\n");
  ServiceProcess help(ProgramPath("brannowctl"), {"--help"}, BaseEnv(DeadNATSURL()));
  ASSERT_EQ(help.RunToEnd(20s), 0);
  for (const char* word : {"ops", "call OPERATION", "streams", "--server", "--timeout"}) {
    EXPECT_NE(help.Stdout().find(word), std::string::npos) << word;
  }
  // Each command's own usage, wherever --help stands; nothing connects.
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"call", "--help"}, "usage: brannowctl [--server=URL] call OPERATION"},
      {{"-h", "call", "health_check"}, "--timeout=D"},
      {{"streams", "--help"}, "--retention=R"},
      {{"--server", DeadNATSURL(), "streams", "-h"}, "--max-age=D"},
      {{"ops", "--help"}, "usage: brannowctl ops"},
  };
  // Each row needs two arguments or more, since the failure message reads args[1]. The row with
  // --server and a dead address shows that help is answered without a connection even if a server
  // is named.
  for (const auto& [args, piece] : commands) {
    ServiceProcess p(ProgramPath("brannowctl"), args, BaseEnv(DeadNATSURL()));
    EXPECT_EQ(p.RunToEnd(20s), 0) << args[0] << " " << args[1] << "\n" << p.Stderr();
    EXPECT_NE(p.Stdout().find(piece), std::string::npos) << piece << "\n" << p.Stdout();
    EXPECT_EQ(p.Stderr(), "");
  }
}

// A server that cannot be reached is exit status 3, not a usage error,
// whichever way and wherever --server is given.
TEST_F(BrannowctlTest, AnUnreachableServerIsExitStatusThree) {
  const std::string dead = DeadNATSURL();
  // The first row has no --server and falls back to NATS_URL, which is the same dead address. The
  // last one has the option between call and its operation, so the two may come in either order.
  const std::vector<std::string> cases[] = {
      {"streams"},
      {"streams", "--server", dead},
      {"--server=" + dead, "streams", "--max-age", "1h"},
      {"call", "health_check", "--server", dead, "--timeout", "5s"},
      {"call", "--timeout=5s", "health_check", "name=x"},
  };
  for (const auto& args : cases) {
    ServiceProcess p(ProgramPath("brannowctl"), args, BaseEnv(dead));
    EXPECT_EQ(p.RunToEnd(20s), 3) << args[0] << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(": connect to NATS: "), std::string::npos) << p.Stderr();
  }
}

// Every listed operation is one the dispatcher answers, and its first listed
// input is the one the operation asks for first.
TEST_F(BrannowctlTest, OpsListsWhatTheDispatcherAnswers) {
  ServiceProcess ops(ProgramPath("brannowctl"), {"ops"}, BaseEnv(DeadNATSURL()));
  ASSERT_EQ(ops.RunToEnd(20s), 0) << ops.Stderr();
  // The dispatcher runs inside the test itself, without a service or a NATS server, so the list
  // printed by brannowctl is compared with the code that answers.
  ops::Handler handler("brannow");
  std::istringstream in(ops.Stdout());
  std::vector<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, label, first;
    if (!(words >> name >> label) || label != "inputs:") continue;
    words >> first;
    listed.push_back(name);
    // The command carries no inputs, so an operation that needs some has to stop at the first one
    // it checks and name it in the error.
    WorkflowCommand cmd;
    cmd.Operation = name;
    ServiceResponse resp = handler.HandleCommand(Context::Background(), cmd);
    EXPECT_NE(resp.ErrorCode, ops::codes::kUnknownOperation) << name;
    if (first == "none") {
      EXPECT_EQ(resp.Status, "success") << name;
    } else {
      // A listed input may offer alternatives: from "a|b" the text before the bar is taken, and "a
      // is required" is expected. Without a bar, find gives npos and substr takes the whole word.
      std::string required = first.substr(0, first.find('|'));
      EXPECT_EQ(resp.ErrorCode, ops::codes::kInvalidInput) << name;
      EXPECT_EQ(resp.ErrorMessage, required + " is required") << name;
    }
  }
  // Compares names and order. It also keeps the loop from passing on empty output, and has to be
  // extended together with the list of operations.
  EXPECT_EQ(listed, (std::vector<std::string>{"health_check", "create-sa", "create-sa-secret",
                                              "create-crb", "wait-sa-secret", "read-local-file"}));
}

TEST_F(BrannowctlTest, StreamsShowSubjectsMessagesAndConsumersOnTheGivenServer) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  // NATS_URL leads nowhere: the default is NATS_URL, and --server wins.
  Env env = BaseEnv(DeadNATSURL());
  // Shows that NATS_URL is in fact unreachable here, so the later runs with the same environment
  // can have reached the server through --server alone.
  ServiceProcess viaEnv(ProgramPath("brannowctl"), {"streams"}, env);
  EXPECT_EQ(viaEnv.RunToEnd(20s), 3);
  EXPECT_NE(viaEnv.Stderr().find("brannowctl: streams: connect to NATS: "), std::string::npos)
      << viaEnv.Stderr();

  // Before the streams exist, a call says what is missing.
  ServiceProcess early(ProgramPath("brannowctl"),
                       {"--server=" + nats.URL(), "call", "health_check"}, env);
  // Status 2, not the 3 of an unreachable server: the connection worked, but no stream takes the
  // command.
  EXPECT_EQ(early.RunToEnd(20s), 2);
  EXPECT_NE(early.Stderr().find("no stream holds wf.cmd.service.brannow.ctl (brannowctl streams "
                                "creates one)"),
            std::string::npos)
      << early.Stderr();

  ServiceProcess first(ProgramPath("brannowctl"), {"--server", nats.URL(), "streams"}, env);
  ASSERT_EQ(first.RunToEnd(20s), 0) << first.Stderr();
  EXPECT_EQ(first.Stdout(),
            "stream BRANNOW_COMMANDS (created)\n"
            "  subjects:  wf.cmd.service.brannow.>\n"
            "  retention: workqueue, max age 24h0m0s\n"
            "  messages:  0\n"
            "  consumers: 0\n"
            "  consumer brannow: not there yet (the first replica makes it)\n"
            "stream WF_RESPONSES (created)\n"
            "  subjects:  wf.resp.>\n"
            "  retention: limits, max age 24h0m0s\n"
            "  messages:  0\n"
            "  consumers: 0\n");

  auto client = ConnectJetStream(nats.URL());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  for (int i = 0; i < 2; ++i) {
    // The last token, x, is covered by the ">" of the stream's subject, so both messages are
    // stored, and they stay there as nobody consumes them.
    auto ack = client->js->Publish(Context::Background(), "wf.cmd.service.brannow.x", "{}");
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
  }
  // The service's durable push consumer, made by hand because no service runs. Nobody subscribes
  // to its deliver subject, so the server delivers nothing: both messages stay pending and none
  // awaits acknowledgement.
  nats::ConsumerConfig consumer;
  consumer.durable_name = "brannow";
  consumer.deliver_subject = "_INBOX.test";
  consumer.deliver_group = "brannow";
  consumer.filter_subject = "wf.cmd.service.brannow.>";
  ASSERT_TRUE(client->js->AddConsumer(Context::Background(), "BRANNOW_COMMANDS", consumer).ok());

  ServiceProcess second(ProgramPath("brannowctl"), {"--server=" + nats.URL(), "streams"}, env);
  ASSERT_EQ(second.RunToEnd(20s), 0) << second.Stderr();
  EXPECT_NE(second.Stdout().find("stream BRANNOW_COMMANDS (exists, left as it is)\n"
                                 "  subjects:  wf.cmd.service.brannow.>\n"
                                 "  retention: workqueue, max age 24h0m0s\n"
                                 "  messages:  2\n"
                                 "  consumers: 1\n"
                                 "  consumer brannow: 2 pending, 0 awaiting acknowledgement, "
                                 "0 redelivered\n"),
            std::string::npos)
      << second.Stdout();
  client->conn->Close();
}

// Streams that already hold the subjects are the operator's: shown, never
// changed; the service's rule of exactly one command stream is checked.
TEST_F(BrannowctlTest, StreamsLeaveExistingStreamsAlone) {
  struct Case {
    const char* name;
    std::vector<nats::StreamConfig> before;
    int status;
    std::vector<std::string> out;  // in this order
    std::string err;
  };
  // In the second row wf.> covers commands and responses, so one stream serves for both. With A
  // and B the tool shows the two, still creates the response stream and ends with 1. A name taken
  // by a stream with other subjects ends it with 2.
  const Case cases[] = {
      {"the platform's streams",
       {{"PLATFORM_CMDS", {"wf.cmd.service.brannow.>"}, "memory"},
        {"PLATFORM_RESPONSES", {"wf.resp.>", "other.>"}, "memory"}},
       0,
       {"stream PLATFORM_CMDS (exists, left as it is)\n", "consumer brannow: not there yet",
        "stream PLATFORM_RESPONSES (exists, left as it is)\n  subjects:  wf.resp.> other.>\n"},
       ""},
      {"a wider stream holds the responses",
       {{"ALL_WF", {"wf.>"}, "memory"}},
       0,
       {"stream ALL_WF (exists, left as it is)\n"},
       ""},
      {"two streams under the command subject",
       {{"A", {"wf.cmd.service.brannow.a"}, "memory"},
        {"B", {"wf.cmd.service.brannow.b"}, "memory"}},
       1,
       {"stream A (exists", "stream B (exists", "stream WF_RESPONSES (created)"},
       "brannowctl: 2 streams hold wf.cmd.service.brannow.>; the service needs exactly one\n"},
      {"the name is taken by another stream",
       {{"BRANNOW_COMMANDS", {"other.>"}, "memory"}},
       2,
       {},
       "brannowctl: stream BRANNOW_COMMANDS exists but does not hold wf.cmd.service.brannow.>; "
       "add the subject to it or pick another name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, so that the streams of one row are not there in the next.
    NATSServer nats;
    ASSERT_FALSE(nats.Start());
    auto client = ConnectJetStream(nats.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    for (const auto& s : c.before) {
      auto made = client->js->AddOrUpdateStream(Context::Background(), s);
      ASSERT_TRUE(made.ok()) << made.error().Message();
    }
    ServiceProcess p(ProgramPath("brannowctl"), {"streams"}, BaseEnv(nats.URL()));
    EXPECT_EQ(p.RunToEnd(20s), c.status) << p.Stderr();
    size_t at = 0;
    for (const auto& piece : c.out) {
      // The search goes on from the place of the last piece, which makes the order count. ASSERT
      // stops at the first miss, since a search from npos finds nothing and would report the
      // remaining pieces as well.
      at = p.Stdout().find(piece, at);
      ASSERT_NE(at, std::string::npos) << piece << "\n" << p.Stdout();
    }
    EXPECT_EQ(p.Stderr(), c.err);
    // Nothing that was there has changed.
    for (const auto& s : c.before) {
      auto info = client->js->GetStreamInfo(Context::Background(), s.name);
      ASSERT_TRUE(info.ok()) << info.error().Message();
      EXPECT_EQ(info->config.subjects, s.subjects) << s.name;
      EXPECT_EQ(info->config.storage, "memory") << s.name;
    }
    client->conn->Close();
  }
}

// The streams made: commands on a work queue with a maximum age (a command
// is removed once acknowledged, and a second queue group on the command
// subjects is refused by the server), limits retention only when asked.
TEST_F(BrannowctlTest, StreamsAreMadeWithWorkQueueRetentionAndAMaximumAge) {
  struct Case {
    std::vector<std::string> options;
    std::string retention;
    Duration maxAge;
  };
  // The maximum age applies to both streams, --retention to the command stream alone. An age of 0
  // means in JetStream that messages do not expire.
  const Case cases[] = {
      {{}, "workqueue", std::chrono::hours(24)},
      {{"--max-age", "2h"}, "workqueue", std::chrono::hours(2)},
      {{"--retention=limits", "--max-age=0"}, "limits", Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention + " " + FormatDuration(c.maxAge));
    NATSServer nats;
    ASSERT_FALSE(nats.Start());
    std::vector<std::string> args = {"streams"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ServiceProcess p(ProgramPath("brannowctl"), args, BaseEnv(nats.URL()));
    ASSERT_EQ(p.RunToEnd(20s), 0) << p.Stderr();
    auto client = ConnectJetStream(nats.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto commands = client->js->GetStreamInfo(Context::Background(), "BRANNOW_COMMANDS");
    ASSERT_TRUE(commands.ok()) << commands.error().Message();
    EXPECT_EQ(commands->config.retention, c.retention);
    EXPECT_EQ(commands->config.max_age, c.maxAge);
    auto responses = client->js->GetStreamInfo(Context::Background(), "WF_RESPONSES");
    ASSERT_TRUE(responses.ok()) << responses.error().Message();
    EXPECT_EQ(responses->config.retention, "limits");
    EXPECT_EQ(responses->config.max_age, c.maxAge);

    // The service's durable consumer, then one for another queue group.
    nats::ConsumerConfig consumer;
    consumer.durable_name = "brannow";
    consumer.deliver_subject = "_INBOX.a";
    consumer.deliver_group = "brannow";
    consumer.filter_subject = "wf.cmd.service.brannow.>";
    ASSERT_TRUE(client->js->AddConsumer(Context::Background(), "BRANNOW_COMMANDS", consumer).ok());
    // Changes the durable name and the group but keeps the filter, so the two consumers cover the
    // same subjects. A work queue hands a message to one consumer and refuses such an overlap; a
    // stream with limits retention accepts it.
    consumer.durable_name = consumer.deliver_group = "other";
    consumer.deliver_subject = "_INBOX.b";
    auto second = client->js->AddConsumer(Context::Background(), "BRANNOW_COMMANDS", consumer);
    EXPECT_EQ(second.ok(), c.retention == "limits")
        << (second.ok() ? "" : second.error().Message());
    if (!second.ok()) {
      // The operations guide's scaling section quotes the server's refusal.
      const std::string refusal = "filtered consumer not unique on workqueue stream";
      // Ties the guide to the server: if the server words its refusal differently, or the guide
      // drops the sentence, a check here fails, and this string and the guide have to be brought
      // in line.
      EXPECT_NE(second.error().Message().find(refusal), std::string::npos)
          << second.error().Message();
      EXPECT_NE(
          ReadFileContents(std::string(BRANNOW_SOURCE_DIR) + "/docs/operations.md").find(refusal),
          std::string::npos);
    }
    client->conn->Close();
  }
}

class BrannowctlCallTest : public BrannowctlTest {
 protected:
  // Has to return void, since the ASSERT macros leave a function with a bare return. The order
  // matters: the NATS server gives the URL for the environment, the streams have to exist before
  // the service starts, and the message awaited at the end means that it listens for commands.
  void StartService() {
    ASSERT_FALSE(nats_.Start());
    registry_.Respond(CannedResponse::Status(200));
    env_ = BaseEnv(nats_.URL());
    env_["SERVER_HOST"] = "127.0.0.1";
    env_["SERVER_PORT"] = std::to_string(FreePort());
    env_["ENGINE_URL"] = registry_.URL();
    ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env_);
    ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
    // Held by pointer because the environment is complete only now. make_unique cannot deduce a
    // type from bare braces, so the empty argument list is spelled out.
    svc_ =
        std::make_unique<ServiceProcess>(ProgramPath("brannow"), std::vector<std::string>{}, env_);
    ASSERT_FALSE(svc_->Start());
    ASSERT_TRUE(svc_->WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc_->Stderr();
  }
  // Googletest runs this after a failed ASSERT in the test too, and svc_ is null if the service
  // was not reached. SIGTERM allows the ordered shutdown while the NATS server and the registry
  // still run.
  void TearDown() override {
    if (svc_) {
      svc_->Signal(SIGTERM);
      svc_->Wait(20s);
    }
    BrannowctlTest::TearDown();
  }

  // Members are destroyed in reverse order, so svc_, declared last, goes before the NATS server
  // and the registry that the service talks to.
  NATSServer nats_;
  RecordingHTTPServer registry_;
  Env env_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(BrannowctlCallTest, TerminalGetsIndentedJSONAndPipeGetsOneLine) {
  StartService();
  auto on = RunOnTerminal(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"},
                          env_, 20s);
  EXPECT_EQ(on.status, 0) << on.output;
  EXPECT_NE(on.output.find("{\n  \"command_id\": \""), std::string::npos) << on.output;
  EXPECT_NE(on.output.find("\n  \"output_variables\": {\n    \"service_name\": \"brannow\","),
            std::string::npos)
      << on.output;
  EXPECT_NE(on.output.find("\n  },\n  \"processed_at\": \""), std::string::npos) << on.output;
  // The last four characters are quote, newline, brace and newline, so the JSON object ends the
  // output, and the "response in" line on the same terminal must have come before it.
  EXPECT_EQ(on.output.substr(on.output.size() - 4), "\"\n}\n") << on.output;
  EXPECT_NE(on.output.find("response in "), std::string::npos) << on.output;

  ServiceProcess off(ProgramPath("brannowctl"),
                     {"call", "create-sa", "name=vault auth", "--timeout=10s"}, env_);
  // The value with a space passes as one argument. As name is given, the error is about the next
  // input, namespace, and an answer with an error gives status 1.
  EXPECT_EQ(off.RunToEnd(20s), 1) << off.Stderr();
  std::string out = off.Stdout();
  ASSERT_FALSE(out.empty());
  // The first newline is also the last character, so there is exactly one line, and it is ended.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  auto v = boost::json::parse(out).as_object();
  EXPECT_EQ(v.at("error_code"), "invalid_input");
  EXPECT_EQ(v.at("error_message"), "namespace is required");
  // The round-trip time, on standard error only.
  EXPECT_TRUE(std::regex_match(off.Stderr(), std::regex(R"(response in [0-9]+\.[0-9]+ m?s\n)")))
      << off.Stderr();
}

TEST_F(BrannowctlTest, SlowAnswerSaysWhatItWaitsForOnATerminalOnly) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  Env env = BaseEnv(nats.URL());
  // Without streams the call would also end with 2, but with a message about the missing stream in
  // place of the timeout.
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();

  // No service runs: nothing answers.
  auto on = RunOnTerminal(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=1500ms"},
                          env, 20s);
  EXPECT_EQ(on.status, 2) << on.output;
  auto waiting = on.output.find("waiting for the response on wf.resp.");
  ASSERT_NE(waiting, std::string::npos) << on.output;
  EXPECT_LT(waiting, on.output.find("brannowctl: no response within 1.5s")) << on.output;

  ServiceProcess off(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=1500ms"}, env);
  EXPECT_EQ(off.RunToEnd(20s), 2);
  // Full equality, not a search: off a terminal the waiting line has to be left out altogether.
  EXPECT_EQ(off.Stderr(), "brannowctl: no response within 1.5s\n");

  // A timeout under a second ends before the waiting line would come.
  auto quick = RunOnTerminal(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=300ms"},
                             env, 20s);
  EXPECT_EQ(quick.status, 2);
  EXPECT_EQ(quick.output, "brannowctl: no response within 300ms\n");
}

}  // namespace
}  // namespace brannow::testing
