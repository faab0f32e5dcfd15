// The service binary end to end: a real nats-server, a loopback registry, the
// real build/brannow and build/brannowctl programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "core/version.h"
#include "testing/files.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

bool PortOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Uses the parse that does not throw, so a line that is not JSON, or not an object, gives an empty
// object and a whole log can be run through it. A lookup with [] then inserts a null, which equals
// no expected string. The newline at the end of a program's output is accepted as whitespace.
boost::json::object ParseLine(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

class BinaryTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call in a test replaces the first configuration. The
  // ofstream is a temporary, destroyed at the end of its statement, so the text is on file before
  // the path is returned and a program reads it.
  std::string WriteConfig(const std::string& yaml) {
    std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << yaml;
    return path;
  }

  // Points the service at the test's own servers and names, without a value, the settings a
  // developer's shell could carry, so that the defaults the tests spell out apply. CONFIG_PATH
  // leads to a file that is not written; a test that wants one puts WriteConfig's path in its
  // place.
  Env BaseEnv(const std::string& natsURL, uint16_t httpPort, const std::string& engine) {
    return {
        {"NATS_URL", natsURL},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(httpPort)},
        {"ENGINE_URL", engine},
        {"CONFIG_PATH", dir_ + "/missing.yaml"},
        {"NATS_SUBJECT_PREFIX", std::nullopt},
        {"NATS_QUEUE_GROUP", std::nullopt},
        {"HEARTBEAT_INTERVAL", std::nullopt},
        {"SERVICE_NAME", std::nullopt},
        {"SERVICE_TYPE", std::nullopt},
        {"SERVICE_ENDPOINT", std::nullopt},
    };
  }

  // dir_ is initialized from tmp_, and members are initialized in the order of their declaration,
  // so tmp_ has to stay first.
  testing::TempDir tmp_{"brannow-bin"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(BinaryTest, RegistersBeatsAnswersAndUnregistersOnSigterm) {
  NATSServer nats;
  // Start's result converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(nats.Start());
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  uint16_t httpPort = FreePort();

  Env env = BaseEnv(nats.URL(), httpPort, registry.URL());
  env["HEARTBEAT_INTERVAL"] = "1s";
  env["CONFIG_PATH"] = WriteConfig(
      "service:\n"
      "  type: kubernetes\n"
      "  endpoint: http://brannow.test:8091\n"
      "  metadata:\n"
      "    team: platform\n");

  // Makes the command and response streams. The service needs exactly one stream holding its
  // command subjects, so this has to finish before the service starts.
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();

  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"HTTP server listening\"", 15s)) << svc.Stderr();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(httpPort); }, 10s));

  // Registration first, then heartbeats at the configured 1 s interval.
  ASSERT_TRUE(registry.WaitForRequests(4, 10s)) << svc.Stderr();
  auto reqs = registry.Requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/registry/services");
  auto body = boost::json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.at("name"), "brannow");
  EXPECT_EQ(body.at("type"), "kubernetes");
  EXPECT_EQ(body.at("endpoint"), "http://brannow.test:8091");
  EXPECT_EQ(body.at("metadata").as_object().at("team"), "platform");
  EXPECT_EQ(body.at("metadata").as_object().at("version"), "1.0.0");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/v1/registry/services/brannow/heartbeat");
  // Two intervals between three heartbeats: about 2 s on the 1 s grid, whatever
  // the delay of a single tick. The upper bound only tells the configured
  // interval from the 30 s default: a loaded, sanitized build may miss a tick.
  EXPECT_EQ(reqs[3].target, reqs[1].target);
  auto twoIntervals = reqs[3].received - reqs[1].received;
  EXPECT_GT(twoIntervals, 1400ms);
  EXPECT_LT(twoIntervals, 10s);

  auto health = HTTPGet(httpPort, "/health");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->result_int(), 200u);
  EXPECT_NE(health->body().find("\"nats\":true"), std::string::npos) << health->body();

  // The tool's 10 s timeout is shorter than the 20 s allowed to its process, so a missing answer
  // shows as brannowctl's own exit status 2 with its message.
  ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"}, env);
  ASSERT_EQ(call.RunToEnd(20s), 0) << call.Stderr();
  auto resp = ParseLine(call.Stdout());
  EXPECT_EQ(resp["status"], "success");
  EXPECT_EQ(resp["output_variables"].as_object().at("status"), "healthy");

  // An answer that reports an error is still an answer: status 1 with JSON on standard output,
  // against 2 when no response comes.
  ServiceProcess unknown(ProgramPath("brannowctl"), {"call", "no-such-op", "--timeout=10s"}, env);
  ASSERT_EQ(unknown.RunToEnd(20s), 1) << unknown.Stderr();
  EXPECT_NE(unknown.Stdout().find("\"error_code\":\"unknown_operation\""), std::string::npos);

  svc.Signal(SIGTERM);
  // Wait gives an empty optional when the process has not ended in time, so that has to be checked
  // before *status is read.
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status) << svc.Stderr();
  EXPECT_EQ(*status, 0) << svc.Stderr();
  reqs = registry.Requests();
  ASSERT_FALSE(reqs.empty());
  // Unregistration has to be the last request: a heartbeat sent after it would stand at the back
  // of the list and fail here.
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/api/v1/registry/services/brannow");
  std::string log = svc.Stderr();
  EXPECT_NE(log.find("\"signal\":\"terminated\""), std::string::npos) << log;
  // The default subject and queue group; the address as host, colon, port.
  bool subscribed = false, listening = false;
  for (const auto& line : svc.StderrLines()) {
    auto obj = ParseLine(line);
    if (obj["message"] == "Subscribed to NATS") {
      subscribed = true;
      EXPECT_EQ(obj["subject"], "wf.cmd.service.brannow.>");
      EXPECT_EQ(obj["queue"], "brannow");
    }
    if (obj["message"] == "HTTP server listening") {
      listening = true;
      EXPECT_EQ(obj["addr"].as_string(), "127.0.0.1:" + std::to_string(httpPort));
      // count does not add the key, where obj["service"] would insert it as null.
      EXPECT_EQ(obj.count("service"), 0u) << "the process-wide logger has no fields";
    }
  }
  EXPECT_TRUE(subscribed && listening) << log;
  EXPECT_NE(log.find("\"message\":\"Shutting down...\""), std::string::npos);
  EXPECT_FALSE(PortOpen(httpPort));
  // Nothing was queued for tracing, so its shutdown printed nothing.
  EXPECT_EQ(svc.Stdout(), "");
}

TEST_F(BinaryTest, NATSUnreachableIsFatalBeforeAnyPortOrRegistration) {
  RecordingHTTPServer registry;
  uint16_t httpPort = FreePort();
  uint16_t natsPort = FreePort();  // nothing listens there
  ServiceProcess svc(
      ProgramPath("brannow"), {},
      BaseEnv("nats://127.0.0.1:" + std::to_string(natsPort), httpPort, registry.URL()));
  EXPECT_EQ(svc.RunToEnd(20s), 1);
  auto lines = svc.StderrLines();
  // The start line and the fatal one, nothing else: a third line, such as a message about
  // listening, fails here. The check also guards the use of lines[0] and lines[1].
  ASSERT_EQ(lines.size(), 2u) << svc.Stderr();
  auto start = ParseLine(lines[0]);
  EXPECT_EQ(start["message"], "Запуск brannow...");
  EXPECT_EQ(start["version"], Version());
  EXPECT_EQ(start["commit"], Commit());
  // The missing file named by CONFIG_PATH is skipped: the start line says so.
  EXPECT_EQ(start["config"], "defaults and environment");
  auto fatal = ParseLine(lines[1]);
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["message"], "Не удалось создать NATS consumer");
  std::string err(fatal["error"].as_string());
  EXPECT_EQ(err.rfind("failed to connect to NATS: ", 0), 0u) << err;
  // Field order of a fatal line: level, error, time, message.
  EXPECT_LT(lines[1].find("\"level\""), lines[1].find("\"error\""));
  // find gives npos, the largest size_t, for a missing name, so a name missing on the left fails
  // its comparison. error and time each stand on the left once, and level and message were read
  // above, so no missing field gets through the chain.
  EXPECT_LT(lines[1].find("\"error\""), lines[1].find("\"time\""));
  EXPECT_LT(lines[1].find("\"time\""), lines[1].find("\"message\""));
  EXPECT_EQ(registry.RequestCount(), 0u);
  EXPECT_FALSE(PortOpen(httpPort));
}

// --help, --version and --check-config answer and end; none of them touches
// NATS, the registry or the HTTP port. Anything else is a usage error.
TEST_F(BinaryTest, CommandLineAnswersWithoutStartingAnything) {
  RecordingHTTPServer registry;
  boost::asio::io_context ioc;
  // Stands in for a NATS server without accepting during the runs: the kernel completes a
  // connection to a listening socket by itself and queues it, so an attempt by the program is
  // found by the accept after the loop. Port 0 lets the system choose a free port, which
  // local_endpoint then tells.
  boost::asio::ip::tcp::acceptor natsListener(ioc);
  natsListener.open(boost::asio::ip::tcp::v4());
  natsListener.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  natsListener.listen();
  // Non-blocking, or the final accept would wait forever when, as expected, no connection is
  // queued.
  natsListener.non_blocking(true);
  const std::string natsURL =
      "nats://127.0.0.1:" + std::to_string(natsListener.local_endpoint().port());
  const uint16_t httpPort = FreePort();
  struct Case {
    std::vector<std::string> args;
    std::string config;  // the file's text; empty: none
    int status;
    // Pieces to be found in the output, not its full text; an empty piece is found in any text and
    // so demands nothing.
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"}, "", 0, "usage: brannow [--help | --version | --check-config]", ""},
      {{"--version"},
       "",
       0,
       std::string("brannow ") + Version() + " (commit " + Commit() + ")",
       ""},
      {{"--check-config"},
       "server:\n  prot: 9\n",
       0,
       "  port: " + std::to_string(httpPort),
       "warning: " + dir_ + "/config.yaml:2: unknown key \"server.prot\", ignored"},
      {{"--check-config"}, "server: [\n", 1, "", "error: "},
      {{"--bogus"}, "", 2, "", "brannow: unknown argument \"--bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Env env = BaseEnv(natsURL, httpPort, registry.URL());
    if (!c.config.empty()) env["CONFIG_PATH"] = WriteConfig(c.config);
    ServiceProcess svc(ProgramPath("brannow"), c.args, env);
    EXPECT_EQ(svc.RunToEnd(20s), c.status) << svc.Stderr();
    EXPECT_NE(svc.Stdout().find(c.out), std::string::npos) << svc.Stdout();
    EXPECT_NE(svc.Stderr().find(c.err), std::string::npos) << svc.Stderr();
    EXPECT_EQ(svc.Stderr().find("Запуск brannow"), std::string::npos) << svc.Stderr();
  }
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket accepted(ioc);
  natsListener.accept(accepted, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "a NATS connection was made";
  EXPECT_EQ(registry.RequestCount(), 0u);
  EXPECT_FALSE(PortOpen(httpPort));
}

TEST_F(BinaryTest, APortThatCannotBeBoundIsFatal) {
  // NATS has to be reachable here, or the start would end at the NATS connection and not get as
  // far as the port.
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  RecordingHTTPServer registry;
  boost::asio::io_context ioc;
  // Holds the port through the whole loop, so it has to outlive the last run. Listening is enough;
  // nobody needs to accept.
  boost::asio::ip::tcp::acceptor taken(ioc);
  taken.open(boost::asio::ip::tcp::v4());
  taken.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  taken.listen();
  const std::string takenPort = std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
      {"-1", "listen tcp 127.0.0.1:-1: address 127.0.0.1:-1: invalid port"},
      {takenPort, "listen tcp 127.0.0.1:" + takenPort + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The 0 is replaced in the next line. BaseEnv could not carry the first two values: as a
    // uint16_t, 65536 becomes 0 and -1 becomes 65535.
    Env env = BaseEnv(nats.URL(), 0, registry.URL());
    env["SERVER_PORT"] = c.port;
    ServiceProcess svc(ProgramPath("brannow"), {}, env);
    EXPECT_EQ(svc.RunToEnd(20s), 1) << svc.Stderr();
    auto lines = svc.StderrLines();
    ASSERT_FALSE(lines.empty());
    auto fatal = ParseLine(lines.back());
    EXPECT_EQ(fatal["level"], "fatal");
    EXPECT_EQ(fatal["message"], "Не удалось запустить HTTP-сервер");
    EXPECT_EQ(fatal["error"].as_string(), c.error);
    EXPECT_EQ(svc.Stderr().find("HTTP server listening"), std::string::npos) << svc.Stderr();
  }
  EXPECT_EQ(registry.RequestCount(), 0u);
}

TEST_F(BinaryTest, BadConfigurationFileIsFatal) {
  RecordingHTTPServer registry;
  Env env = BaseEnv("nats://127.0.0.1:1", FreePort(), registry.URL());
  env["CONFIG_PATH"] = WriteConfig("server:\n  port: 8091\n  port: 8092\n");
  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  EXPECT_EQ(svc.RunToEnd(20s), 1);
  auto lines = svc.StderrLines();
  ASSERT_EQ(lines.size(), 2u) << svc.Stderr();
  auto fatal = ParseLine(lines[1]);
  EXPECT_EQ(fatal["level"], "fatal");
  EXPECT_EQ(fatal["message"], "Не удалось загрузить конфигурацию");
  EXPECT_NE(std::string(fatal["error"].as_string()).find("config.yaml:3: "), std::string::npos)
      << lines[1];
}

// A heartbeat interval of a nanosecond stays accepted but would flood the
// engine's registry: the service warns at start and beats once a second.
TEST_F(BinaryTest, TinyHeartbeatIntervalIsRaisedToOneSecondWithAWarning) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  Env env = BaseEnv(nats.URL(), FreePort(), registry.URL());
  env["HEARTBEAT_INTERVAL"] = "1ns";
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"HTTP server listening\"", 15s)) << svc.Stderr();
  bool warned = false;
  for (const auto& line : svc.StderrLines()) {
    auto obj = ParseLine(line);
    if (obj["message"] != "Интервал heartbeat слишком мал, используется минимальный") continue;
    warned = true;
    EXPECT_EQ(obj["level"], "warn");
    EXPECT_EQ(obj["heartbeat_interval"], "1ns");
    EXPECT_EQ(obj["used"], "1s");
  }
  EXPECT_TRUE(warned) << svc.Stderr();
  // Over a few seconds at most one heartbeat a second (a slow machine sends
  // fewer, never more); the registration came before.
  ASSERT_TRUE(registry.WaitForRequests(2, 10s)) << svc.Stderr();
  const size_t before = registry.RequestCount();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  // Measured, because sleep_for may last longer than asked. With beats 1 s apart a window of 3.0 s
  // holds at most 4, as when they fall at 0, 1, 2 and 3 s; hence the + 1 below.
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t beats = registry.RequestCount() - before;
  EXPECT_LE(static_cast<double>(beats), seconds + 1) << beats << " in " << seconds << " s";
  svc.Signal(SIGTERM);
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status) << svc.Stderr();
  EXPECT_EQ(*status, 0);
}

TEST_F(BinaryTest, CallWithoutService) {
  // Streams exist but no service answers: exit status 2.
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  Env env = BaseEnv(nats.URL(), FreePort(), "http://127.0.0.1:1");
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=300ms"}, env);
  EXPECT_EQ(call.RunToEnd(20s), 2);
  // Status 2 alone is not enough: a call without streams ends with 2 as well, under another
  // message. The text shows that the wait for an answer ran out.
  EXPECT_NE(call.Stderr().find("no response"), std::string::npos) << call.Stderr();
}

// The names of the process's threads (as the threads set them; a thread that
// names none has its creator's).
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With the error code passed, a process that is gone gives an empty map instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read; its name cannot be read then and it is
    // not counted.
    if (std::getline(in, name)) ++names[name];
  }
  return names;
}

// Sums the counts, not the names: two threads of one name and one of another are 3. Entries with
// count 0, which names["..."] adds when it looks up a missing thread, change nothing.
int ThreadCount(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

// SIGUSR1 and SIGUSR2 leave the service running and answering; SIGHUP ends
// it like SIGTERM: the ordered shutdown, unregistration included, status 0.
TEST_F(BinaryTest, UserSignalsAreIgnoredAndHangupShutsDownInOrder) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  uint16_t httpPort = FreePort();
  Env env = BaseEnv(nats.URL(), httpPort, registry.URL());
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();

  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  ASSERT_TRUE(registry.WaitForRequests(1, 10s)) << svc.Stderr();

  // By default both signals end a process, so surviving them shows that the service deals with
  // them itself.
  svc.Signal(SIGUSR1);
  svc.Signal(SIGUSR2);
  // Wait(0ms) just asks whether the process has ended, and an empty result means that it has not.
  // This has to hold for 300 ms, so that a late effect of the signals can show.
  EXPECT_TRUE(HoldsFor([&] { return !svc.Wait(0ms).has_value(); }, 300ms)) << svc.Stderr();
  auto live = HTTPGet(httpPort, "/live");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(live->result_int(), 200u);
  ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"}, env);
  ASSERT_EQ(call.RunToEnd(20s), 0) << call.Stderr();
  EXPECT_EQ(ParseLine(call.Stdout())["status"], "success");

  svc.Signal(SIGHUP);
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status) << svc.Stderr();
  EXPECT_EQ(*status, 0) << svc.Stderr();
  auto reqs = registry.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().target, "/api/v1/registry/services/brannow");
  const std::string log = svc.Stderr();
  EXPECT_NE(log.find("\"signal\":\"hangup\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"Shutting down...\""), std::string::npos) << log;
  EXPECT_FALSE(PortOpen(httpPort));
}

// At idle the networking runs on one event loop: no thread per subscription,
// per connection state, per HTTP server or for waiting on the consumer, the
// server or the signals. Threads that only run while they have work (NATS
// delivery and status, HTTP handlers) have ended.
TEST_F(BinaryTest, IdleServiceRunsItsNetworkingOnOneLoop) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  uint16_t httpPort = FreePort();
  Env env = BaseEnv(nats.URL(), httpPort, registry.URL());
  ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env);
  ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();

  ServiceProcess svc(ProgramPath("brannow"), {}, env);
  ASSERT_FALSE(svc.Start());
  ASSERT_TRUE(svc.WaitForStderr("\"Subscribed to NATS\"", 15s)) << svc.Stderr();
  ASSERT_TRUE(registry.WaitForRequests(1, 10s)) << svc.Stderr();
  // Gives the HTTP server some work, so that the wait below covers a handler that has run.
  auto live = HTTPGet(httpPort, "/live");
  ASSERT_TRUE(live.ok());

  auto transient = [](const std::map<std::string, int>& names) {
    return names.count("nats-delivery") + names.count("nats-status") + names.count("http-handler");
  };
  std::map<std::string, int> names;
  ASSERT_TRUE(WaitFor(
      [&] {
        names = ThreadNames(svc.Pid());
        return transient(names) == 0;
      },
      15s))
      << "threads with no work left did not end";
  std::string listing;
  for (const auto& [name, count] : names) listing += name + " x" + std::to_string(count) + "; ";
  std::cout << "idle threads: " << ThreadCount(names) << " (" << listing << ")\n";
  RecordProperty("idle_threads", ThreadCount(names));
  // The loop (the NATS address is an IP address: no resolver thread beside
  // it) and at most the deadline timer; main sends the heartbeats.
  EXPECT_EQ(names["event-loop"], 1) << listing;
  EXPECT_LE(names["deadlines"], 1) << listing;
  // The consumer keeps one housekeeping thread and no idle worker; with
  // main that is four, five at most with a resolver beside the loop.
  EXPECT_EQ(names["consumer"], 1) << listing;
  EXPECT_EQ(names["command-worker"], 0) << listing;
  // The total catches what the named checks cannot: a thread that sets no name appears under its
  // creator's.
  EXPECT_LE(ThreadCount(names), 5) << listing;
  svc.Signal(SIGTERM);
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace brannow::testing
