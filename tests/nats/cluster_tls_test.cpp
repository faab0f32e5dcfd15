// Connections to a cluster (servers announced in INFO) and over TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "nats/connection.h"
#include "testing/nats_server.h"

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::NATSServer;
using testing::WaitFor;

// Checks that a connection moves to another cluster member when its server stops, and that it
// works over TLS for both URL schemes, after a restart and in the failure cases. The cluster test
// gives the client one address, waits until the second is learned, stops the first server and
// expects the subscription to live on at the other. The TLS tests share a fixture that makes a
// self-signed certificate, used by the server as its own and by the client as the CA. Message
// callbacks write under a mutex while WaitFor polls.
std::string Port(int p) { return std::to_string(p); }

TEST(ClusterTest, AnnouncedServersAreUsedWhenTheGivenOneGoesAway) {
  // Both ports are chosen before either server starts, because each one's options name the other's
  // route.
  int routeA = testing::FreePort(), routeB = testing::FreePort();
  NATSServer::Options oa, ob;
  oa.jetstream = ob.jetstream = false;
  oa.extra_args = {"--cluster_name", "c1",
                   "--cluster",      "nats://127.0.0.1:" + Port(routeA),
                   "--routes",       "nats://127.0.0.1:" + Port(routeB)};
  ob.extra_args = {"--cluster_name", "c1",
                   "--cluster",      "nats://127.0.0.1:" + Port(routeB),
                   "--routes",       "nats://127.0.0.1:" + Port(routeA)};
  NATSServer a(oa), b(ob);
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  ConnectOptions opts;
  opts.reconnect_wait = 50ms;
  auto c = Connection::Connect(a.URL(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  auto conn = *c;
  // Once the route is up, server A tells its clients about B.
  ASSERT_TRUE(WaitFor([&] { return conn->Servers().size() == 2; }))
      << "servers known: " << conn->Servers().size();
  // The address given by the caller comes first and the learned one after it.
  EXPECT_EQ(conn->Servers()[0], a.URL());
  EXPECT_EQ(conn->Servers()[1], b.URL());

  std::mutex mu;
  std::vector<std::string> got;
  auto sub = conn->Subscribe("c.>", "", [&](Message m) {
    std::lock_guard lk(mu);
    got.push_back(m.data);
  });
  ASSERT_TRUE(sub);
  // Waits for the server's answer, which shows that it has processed the subscription before it is
  // stopped.
  ASSERT_FALSE(conn->Flush(Context::Background()));
  a.Stop();
  // Checks the URL too, as IsConnected may still be true for A just after the stop.
  ASSERT_TRUE(WaitFor([&] { return conn->IsConnected() && conn->ConnectedURL() == b.URL(); }));
  // The subscription was renewed on B: a publisher connected to B reaches it.
  auto pub = Connection::Connect(b.URL());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(WaitFor([&] {
    std::ignore = (*pub)->Publish("c.x", "via-b");  // retried until the route is up
    std::lock_guard lk(mu);
    return !got.empty();
  }));
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a free port number in the name keep parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("brannow-tls-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(testing::FreePort()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  NATSServer::Options TLSServer() {
    NATSServer::Options o;
    o.jetstream = false;
    // --tls without verification: the server requires encryption but asks for no client
    // certificate.
    o.extra_args = {"--tls", "--tlscert", cert_, "--tlskey", key_};
    return o;
  }
  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(TLSTest, TLSURLAndServerThatRequiresTLS) {
  NATSServer srv(TLSServer());
  ASSERT_FALSE(srv.Start());
  std::string hostport = "127.0.0.1:" + Port(srv.Port());
  ConnectOptions opts;
  // A self-signed certificate is its own issuer, so the same file serves as the CA.
  opts.tls_ca_file = cert_;
  opts.reconnect_wait = 50ms;
  opts.reconnect_jitter_tls = 20ms;
  for (std::string url : {"tls://" + hostport, "nats://" + hostport}) {
    SCOPED_TRACE(url);
    auto c = Connection::Connect(url, opts);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->ConnectedURL(), url);
    std::mutex mu;
    std::string got;
    auto sub = (*c)->Subscribe("tls.x", "", [&](Message m) {
      std::lock_guard lk(mu);
      got = m.data;
    });
    ASSERT_TRUE(sub);
    // A TLS record holds at most 16384 bytes, so 200000 bytes need at least 13, and the receiver
    // must put the message together again.
    std::string big(200000, 's');
    ASSERT_FALSE((*c)->Publish("tls.x", big));
    // Bounds the flush, so a stalled connection fails the test after 5 seconds and does not hang
    // it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    ASSERT_FALSE((*c)->Flush(ctx));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return got == big;
    }));
  }
  // Reconnects over TLS too.
  auto c = Connection::Connect("tls://" + hostport, opts);
  ASSERT_TRUE(c);
  srv.Stop();
  // Waits for the loss to be noticed first; otherwise the IsConnected check after the restart
  // could be met by the old connection.
  ASSERT_TRUE(WaitFor([&] { return (*c)->State() == ConnState::kReconnecting; }));
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  EXPECT_FALSE((*c)->Flush(Context::Background()));
}

TEST_F(TLSTest, UntrustedCertificateOrPlainServerFailsClearly) {
  NATSServer srv(TLSServer());
  ASSERT_FALSE(srv.Start());
  // Default options name no CA file, so nothing vouches for the self-signed certificate and
  // verification fails.
  auto untrusted = Connection::Connect("tls://127.0.0.1:" + Port(srv.Port()));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().Message();

  NATSServer::Options plainOpts;
  plainOpts.jetstream = false;
  NATSServer plain(plainOpts);
  ASSERT_FALSE(plain.Start());
  ConnectOptions opts;
  // The CA is set as in the working test, which leaves the server's lack of TLS as the cause of
  // the failure.
  opts.tls_ca_file = cert_;
  auto r = Connection::Connect("tls://127.0.0.1:" + Port(plain.Port()), opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("TLS"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace brannow::nats
