// The service binary while it starts: not ready until its command
// subscription is in place (a stream made after the service), and still
// manageable while the registry does not answer (the probes answer, SIGTERM
// runs the orderly shutdown).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "nats/jetstream.h"
#include "testing/http_client.h"
#include "testing/jetstream_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/service_process.h"
#include "testing/wait.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using Clock = std::chrono::steady_clock;

// A registry that takes connections and never answers: the socket listens,
// nothing accepts, so every request waits out the client's limit.
class HangingRegistry {
 public:
  // Port 0, left by the zeroed address, makes the kernel pick a free port, and getsockname reads
  // back which one. It is kept in host byte order so that URL() can print it.
  HangingRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is enough for a client to connect: the kernel completes the handshake and queues
    // the connection. Without this call a client would be refused at once instead of hanging.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // In the test the registry is declared before the service process, so it is destroyed after it
  // and the port keeps hanging until the end.
  ~HangingRegistry() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The heartbeat interval of an hour is far longer than the waits in these tests, so no periodic
// heartbeat mixes with the registration they look at.
Env BaseEnv(const std::string& natsURL, uint16_t httpPort, const std::string& engine) {
  return {
      {"NATS_URL", natsURL},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(httpPort)},
      {"ENGINE_URL", engine},
      {"HEARTBEAT_INTERVAL", "1h"},
      {"CONFIG_PATH", "/nonexistent/brannow-config.yaml"},
      {"NATS_SUBJECT_PREFIX", std::nullopt},
      {"NATS_QUEUE_GROUP", std::nullopt},
  };
}

// An empty result means that no HTTP answer came, for instance because the server does not listen
// yet. It compares unequal to any status code, so callers can poll with == from the moment the
// process starts.
std::optional<unsigned> Status(uint16_t port, const std::string& path) {
  auto r = HTTPGet(port, path, 2s);
  if (!r.ok()) return std::nullopt;
  return r->result_int();
}

TEST(StartupTest, NotReadyUntilSubscribedThenAnswersOnceTheStreamIsMade) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  auto client = ConnectJetStream(nats.URL());
  ASSERT_TRUE(client.ok());
  const uint16_t port = FreePort();
  // The engine URL points at a port on which this test starts no server; the registry plays no
  // part here.
  ServiceProcess svc(ProgramPath("brannow"), {},
                     BaseEnv(nats.URL(), port, "http://127.0.0.1:" + std::to_string(FreePort())));
  ASSERT_FALSE(svc.Start());
  // This line proves that a subscription was tried and failed. Without the wait, the 503 below
  // could merely mean that the service had not got that far.
  ASSERT_TRUE(svc.WaitForStderr("NATS subscription failed, retrying", 20s)) << svc.Stderr();
  // Also makes sure that the HTTP server is up, since the requests that follow are made once and
  // not repeated.
  ASSERT_TRUE(WaitFor([&] { return Status(port, "/live") == 200u; }, 20s)) << svc.Stderr();

  EXPECT_EQ(Status(port, "/ready"), 503u);
  auto health = HTTPGet(port, "/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->result_int(), 503u);
  auto body = boost::json::parse(health->body()).as_object();
  EXPECT_EQ(body.at("status"), "unhealthy");
  // Read with the next check, this pins the cause of the 503: the connection to NATS is up and
  // just the subscription is missing.
  EXPECT_EQ(body.at("checks").as_object().at("subscription"), false);
  EXPECT_EQ(body.at("checks").as_object().at("nats"), true);
  auto metrics = HTTPGet(port, "/metrics");
  ASSERT_TRUE(metrics.ok());
  // The newlines on both sides make the search match a whole sample line, not a part of a longer
  // one.
  EXPECT_NE(metrics->body().find("\nbrannow_consumer_subscribed 0\n"), std::string::npos);

  // Responses are watched on their subject; the command stream comes last.
  std::atomic<int> answers{0};
  // A plain subscription sees just what is published after it is made, so it has to exist before
  // the command is sent.
  auto sub = client->conn->Subscribe("wf.resp.>", "", [&](nats::Message) { ++answers; });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(AddCommandStreams(*client->js));
  const auto made = Clock::now();
  // The command may be stored before the service has subscribed, so its answer also shows that a
  // command waiting in the stream is picked up.
  ASSERT_TRUE(
      client->js
          ->Publish(Context::Background(), "wf.cmd.service.brannow.run",
                    R"({"command_id":"c-1","instance_id":"i-1","operation":"health_check"})")
          .ok());
  ASSERT_TRUE(WaitFor([&] { return Status(port, "/ready") == 200u; }, 30s)) << svc.Stderr();
  const double ready = std::chrono::duration<double>(Clock::now() - made).count();
  ASSERT_TRUE(WaitFor([&] { return answers.load() == 1; }, 30s)) << svc.Stderr();
  const double answered = std::chrono::duration<double>(Clock::now() - made).count();
  std::cout << "[figures] started before its stream: ready " << ready << "s and answered "
            << answered << "s after the stream was made" << std::endl;
  metrics = HTTPGet(port, "/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_NE(metrics->body().find("\nbrannow_consumer_subscribed 1\n"), std::string::npos);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
}

TEST(StartupTest, WhileTheRegistryHangsLiveAnswersAndSigtermRunsTheShutdown) {
  NATSServer nats;
  ASSERT_FALSE(nats.Start());
  auto client = ConnectJetStream(nats.URL());
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE(AddCommandStreams(*client->js));
  HangingRegistry registry;
  const uint16_t port = FreePort();
  ServiceProcess svc(ProgramPath("brannow"), {}, BaseEnv(nats.URL(), port, registry.URL()));
  ASSERT_FALSE(svc.Start());
  // The consumer gets ready although the registry never answers, so subscribing does not wait for
  // the registration.
  ASSERT_TRUE(svc.WaitForStderr("\"NATS consumer ready\"", 20s)) << svc.Stderr();
  // The registration waits up to its 10-second limit; the probes answer
  // meanwhile.
  EXPECT_TRUE(WaitFor([&] { return Status(port, "/live") == 200u; }, 5s)) << svc.Stderr();
  EXPECT_EQ(Status(port, "/ready"), 200u);
  // Guards the premise: had the registration already failed, the signal would not arrive during it
  // and the order checked at the end would prove nothing.
  ASSERT_EQ(svc.Stderr().find("Failed to register"), std::string::npos)
      << "the registration did not hang";

  const auto signalled = Clock::now();
  svc.Signal(SIGTERM);
  // The limit has to exceed the 10 seconds that the unregistration may wait; 25 leaves 15 for the
  // rest of the shutdown.
  auto status = svc.Wait(25s);
  const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
  // An empty status means that the process did not exit in time, so this has to stop the test
  // before the value is read.
  ASSERT_TRUE(status.has_value()) << svc.Stderr();
  EXPECT_EQ(*status, 0) << svc.Stderr();
  std::cout << "[figures] SIGTERM during a hanging registration: exit " << *status << " after "
            << took << "s" << std::endl;
  const std::string log = svc.Stderr();
  EXPECT_NE(log.find("\"signal\":\"terminated\""), std::string::npos) << log;
  // The registration was cancelled by the signal, before the shutdown; the
  // unregistration then waits out its own 10-second limit.
  const auto cancelled = log.find("Failed to register with engine");
  const auto shutting = log.find("\"Shutting down...\"");
  // Needed before the comparisons: npos is the largest size_t, so with this message missing, any
  // position found would count as earlier. A missing failure message, in turn, makes its
  // comparison fail.
  ASSERT_NE(shutting, std::string::npos) << log;
  EXPECT_LT(cancelled, shutting) << log;
  // The backslash is part of the log, where the quote sits escaped inside a JSON string. The text
  // tells a cancelled request from one that ran into its time limit.
  EXPECT_LT(log.find("services\\\": context canceled"), shutting) << log;
}

}  // namespace
}  // namespace brannow::testing
