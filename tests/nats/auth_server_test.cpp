// Credentials against a real nats-server: nkey users, operator mode with a
// user JWT from a credentials file, and TLS with verified client certificates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "nats/connection.h"
#include "testing/nats_auth.h"
#include "testing/nats_server.h"

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::WaitFor;

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brannow-auth-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    testing::WriteFile(p, text);
    return p;
  }
  NatsServer::Options WithConfig(const std::string& conf) {
    NatsServer::Options o;
    o.jetstream = false;
    o.extra_args = {"-c", Write("server.conf", conf)};
    return o;
  }
  static ConnectOptions Fast() {
    ConnectOptions o;
    o.reconnect_wait = 50ms;
    o.reconnect_jitter = 10ms;
    o.reconnect_jitter_tls = 10ms;
    return o;
  }
  // A message goes round through the server on c.
  static void ExpectRoundTrip(Connection& c) {
    std::mutex mu;
    std::string got;
    auto sub = c.Subscribe("auth.x", "", [&](Message m) {
      std::lock_guard lk(mu);
      got = m.data;
    });
    ASSERT_TRUE(sub) << sub.error().Message();
    ASSERT_FALSE(c.Publish("auth.x", "hello"));
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return got == "hello";
    }));
  }
  std::string dir_;
};

TEST_F(AuthServerTest, NkeyUserSignsTheNonceAndAWrongKeyIsRefused) {
  KeyPair user = testing::NewKeyPair(KeyType::User);
  NatsServer srv(
      WithConfig("authorization { users = [ { nkey: \"" + user.PublicKey() + "\" } ] }\n"));
  ASSERT_FALSE(srv.Start());

  ConnectOptions opts = Fast();
  opts.nkey_file = Write("user.nk", std::string(user.Seed().view()) + "\n");
  auto c = Connection::Connect(srv.url(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);
  // Every connection gets a fresh nonce: the reconnect signs again.
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected() && (*c)->Reconnects() == 1; }));
  ExpectRoundTrip(**c);

  KeyPair stranger = testing::NewKeyPair(KeyType::User);
  ConnectOptions bad = Fast();
  bad.nkey_file = Write("other.nk", std::string(stranger.Seed().view()) + "\n");
  auto r = Connection::Connect(srv.url(), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("authorization violation"), std::string::npos)
      << r.error().Message();
  auto none = Connection::Connect(srv.url(), Fast());
  ASSERT_FALSE(none);
}

TEST_F(AuthServerTest, CredentialsFileInOperatorMode) {
  testing::OperatorSetup s = testing::NewOperatorSetup();
  const std::string opJwt = Write("operator.jwt", s.operatorJWT);
  NatsServer srv(WithConfig(testing::OperatorServerConfig(s, opJwt)));
  ASSERT_FALSE(srv.Start()) << srv.log_path();

  ConnectOptions opts = Fast();
  opts.creds_file = Write("user.creds", testing::CredsFileText(s.userJWT, s.user));
  auto c = Connection::Connect(srv.url(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);

  // The file is read at every connect: after a rotation to another user of
  // the same account, the reconnect uses the new one.
  KeyPair next = testing::NewKeyPair(KeyType::User);
  std::string nextJwt = testing::SignJWT(R"({"name":"next","sub":")" + next.PublicKey() +
                                             R"(","nats":{"pub":{},"sub":{},"subs":-1,"data":-1,)"
                                             R"("payload":-1,"type":"user","version":2}})",
                                         s.account);
  testing::WriteFile(opts.creds_file, testing::CredsFileText(nextJwt, next));
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  ExpectRoundTrip(**c);

  // A JWT with the seed of another user: the nonce's signature does not
  // match the JWT's subject.
  KeyPair other = testing::NewKeyPair(KeyType::User);
  ConnectOptions mismatched = Fast();
  mismatched.creds_file = Write("mismatch.creds", testing::CredsFileText(s.userJWT, other));
  auto r = Connection::Connect(srv.url(), mismatched);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("authorization violation"), std::string::npos)
      << r.error().Message();

  // A user issued by an account the operator does not know.
  KeyPair rogue = testing::NewKeyPair(KeyType::Account);
  std::string rogueJwt = testing::SignJWT(R"({"name":"rogue","sub":")" + s.user.PublicKey() +
                                              R"(","nats":{"type":"user","version":2}})",
                                          rogue);
  ConnectOptions unknown = Fast();
  unknown.creds_file = Write("rogue.creds", testing::CredsFileText(rogueJwt, s.user));
  ASSERT_FALSE(Connection::Connect(srv.url(), unknown));
}

TEST_F(AuthServerTest, MalformedCredentialFilesFailBeforeConnecting) {
  NatsServer srv(WithConfig("port: 4222\n"));  // the fixture's -p wins
  ASSERT_FALSE(srv.Start());
  ConnectOptions opts = Fast();
  opts.creds_file = Write("bad.creds", "not a credentials file\n");
  auto r = Connection::Connect(srv.url(), opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no user JWT block"), std::string::npos)
      << r.error().Message();
}

class ClientCertTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    if (!testing::MakeTlsFiles(dir_, tls_)) GTEST_SKIP() << "openssl cannot make certificates";
  }
  NatsServer::Options VerifyingServer() {
    NatsServer::Options o;
    o.jetstream = false;
    o.extra_args = {"--tlsverify",  "--tlscert",   tls_.serverCert, "--tlskey",
                    tls_.serverKey, "--tlscacert", tls_.caCert};
    return o;
  }
  testing::TlsFiles tls_;
};

TEST_F(ClientCertTest, ServerThatVerifiesClientsAcceptsOurCertificate) {
  NatsServer srv(VerifyingServer());
  ASSERT_FALSE(srv.Start()) << srv.log_path();
  ConnectOptions opts = Fast();
  opts.tls_ca_file = tls_.caCert;
  opts.tls_cert_file = tls_.clientCert;
  opts.tls_key_file = tls_.clientKey;
  // A nats:// URL: the client certificate alone asks for TLS.
  auto c = Connection::Connect(srv.url(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  ExpectRoundTrip(**c);

  // Without a certificate the server ends the handshake.
  ConnectOptions noCert = Fast();
  noCert.tls_ca_file = tls_.caCert;
  auto r = Connection::Connect("tls://127.0.0.1:" + std::to_string(srv.port()), noCert);
  ASSERT_FALSE(r);
}

TEST_F(ClientCertTest, CertificateOverAPlainServerOrAWrongKeyFails) {
  NatsServer::Options plainOpts;
  plainOpts.jetstream = false;
  NatsServer plain(plainOpts);
  ASSERT_FALSE(plain.Start());
  ConnectOptions opts = Fast();
  opts.tls_ca_file = tls_.caCert;
  opts.tls_cert_file = tls_.clientCert;
  opts.tls_key_file = tls_.clientKey;
  // Never in the clear when a client certificate is configured.
  auto r = Connection::Connect(plain.url(), opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("TLS"), std::string::npos) << r.error().Message();

  NatsServer srv(VerifyingServer());
  ASSERT_FALSE(srv.Start());
  opts.tls_key_file = tls_.serverKey;  // not the certificate's key
  auto wrong = Connection::Connect(srv.url(), opts);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("TLS set-up"), std::string::npos)
      << wrong.error().Message();

  // A key protected by a passphrase fails at once; nothing prompts for it.
  const std::string encrypted = dir_ + "/client-key-enc.pem";
  const std::string cmd = "openssl pkey -in '" + tls_.clientKey +
                          "' -aes256 -passout pass:secret -out '" + encrypted + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  opts.tls_key_file = encrypted;
  auto locked = Connection::Connect(srv.url(), opts);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().Message().find("TLS set-up"), std::string::npos)
      << locked.error().Message();
}

}  // namespace
}  // namespace brannow::nats
