// Credentials against a real nats-server: nkey users, operator mode with a
// user JWT from a credentials file, and TLS with verified client certificates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "nats/connection.h"
#include "testing/files.h"
#include "testing/nats_auth.h"
#include "testing/nats_server.h"

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::NATSServer;
using testing::WaitFor;

// Connects to real servers that demand an nkey, a user JWT or a client certificate, and checks
// both acceptance and refusal. A test writes its config and key files to the fixture's temporary
// directory, starts the server, connects and sends a message round; several then restart the
// server, so that the credentials have to work again on the reconnect. Start, Restart and Publish
// return an error that is true on failure, hence ASSERT_FALSE, whereas the results of Connect and
// Subscribe are true on success. ClientCertTest adds certificate files to the same fixture.
class AuthServerTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  NATSServer::Options WithConfig(const std::string& conf) {
    NATSServer::Options o;
    o.jetstream = false;
    // The server gets a path, not the text, so the file has to outlast it. tmp_ belongs to the
    // fixture and lives longer than a server declared in a test body.
    o.extra_args = {"-c", Write("server.conf", conf)};
    return o;
  }
  static ConnectOptions Fast() {
    ConnectOptions o;
    // Short delays let a reconnect finish within the time WaitFor allows. The jitter has one
    // setting for plain connections and another for TLS, so both are lowered.
    o.reconnect_wait = 50ms;
    o.reconnect_jitter = 10ms;
    o.reconnect_jitter_tls = 10ms;
    return o;
  }
  // A message goes round through the server on c.
  static void ExpectRoundTrip(Connection& c) {
    // Guards got, which the message callback writes while the test polls it.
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
  testing::TempDir tmp_{"brannow-auth"};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // tmp_.
  const std::string dir_ = tmp_.Path();
};

TEST_F(AuthServerTest, NKeyUserSignsTheNonceAndAWrongKeyIsRefused) {
  KeyPair user = testing::NewKeyPair(KeyType::kUser);
  // The server's config holds the public key alone; the seed stays in the client's file, and the
  // signature over the nonce proves that the client has it.
  NATSServer srv(
      WithConfig("authorization { users = [ { nkey: \"" + user.PublicKey() + "\" } ] }\n"));
  ASSERT_FALSE(srv.Start());

  ConnectOptions opts = Fast();
  opts.nkey_file = Write("user.nk", std::string(user.Seed().View()) + "\n");
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);
  // Every connection gets a fresh nonce: the reconnect signs again.
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  // IsConnected alone could still describe the old connection. The count of 1 shows that a new one
  // was made.
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected() && (*c)->Reconnects() == 1; }));
  ExpectRoundTrip(**c);

  // A well-formed key that the config does not list: the file loads and the signing works, so the
  // refusal comes from the server.
  KeyPair stranger = testing::NewKeyPair(KeyType::kUser);
  ConnectOptions bad = Fast();
  bad.nkey_file = Write("other.nk", std::string(stranger.Seed().View()) + "\n");
  auto r = Connection::Connect(srv.URL(), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("authorization violation"), std::string::npos)
      << r.error().Message();
  // No credentials at all are refused too, as the server has a user list.
  auto none = Connection::Connect(srv.URL(), Fast());
  ASSERT_FALSE(none);
}

TEST_F(AuthServerTest, CredentialsFileInOperatorMode) {
  testing::OperatorSetup s = testing::NewOperatorSetup();
  // Written to a file because the server config refers to the operator JWT by path.
  const std::string opJwt = Write("operator.jwt", s.operator_jwt);
  NATSServer srv(WithConfig(testing::OperatorServerConfig(s, opJwt)));
  ASSERT_FALSE(srv.Start()) << srv.LogPath();

  ConnectOptions opts = Fast();
  opts.creds_file = Write("user.creds", testing::CredsFileText(s.user_jwt, s.user));
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);

  // The file is read at every connect: after a rotation to another user of
  // the same account, the reconnect uses the new one.
  KeyPair next = testing::NewKeyPair(KeyType::kUser);
  // The same account signs the new user, so the server accepts it with its config unchanged. In
  // these claims -1 means no limit on subscriptions, data and payload.
  std::string nextJwt = testing::SignJWT(R"({"name":"next","sub":")" + next.PublicKey() +
                                             R"(","nats":{"pub":{},"sub":{},"subs":-1,"data":-1,)"
                                             R"("payload":-1,"type":"user","version":2}})",
                                         s.account);
  // Overwrites the file at the path the open connection was given; the connection itself is not
  // told.
  testing::WriteFile(opts.creds_file, testing::CredsFileText(nextJwt, next));
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  ExpectRoundTrip(**c);

  // A JWT with the seed of another user: the nonce's signature does not
  // match the JWT's subject.
  KeyPair other = testing::NewKeyPair(KeyType::kUser);
  ConnectOptions mismatched = Fast();
  mismatched.creds_file = Write("mismatch.creds", testing::CredsFileText(s.user_jwt, other));
  auto r = Connection::Connect(srv.URL(), mismatched);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("authorization violation"), std::string::npos)
      << r.error().Message();

  // A user issued by an account the operator does not know.
  KeyPair rogue = testing::NewKeyPair(KeyType::kAccount);
  // The subject is the known user and the file below holds that user's seed, so the nonce
  // signature fits. The signing account is the one thing wrong.
  std::string rogueJwt = testing::SignJWT(R"({"name":"rogue","sub":")" + s.user.PublicKey() +
                                              R"(","nats":{"type":"user","version":2}})",
                                          rogue);
  ConnectOptions unknown = Fast();
  unknown.creds_file = Write("rogue.creds", testing::CredsFileText(rogueJwt, s.user));
  ASSERT_FALSE(Connection::Connect(srv.URL(), unknown));
}

TEST_F(AuthServerTest, MalformedCredentialFilesFailBeforeConnecting) {
  NATSServer srv(WithConfig("port: 4222\n"));  // the fixture's -p wins
  // The server is up, so the error below must come from the file and not from a refused
  // connection.
  ASSERT_FALSE(srv.Start());
  ConnectOptions opts = Fast();
  opts.creds_file = Write("bad.creds", "not a credentials file\n");
  auto r = Connection::Connect(srv.URL(), opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no user JWT block"), std::string::npos)
      << r.error().Message();
}

// Adds a CA, a server pair and a client pair, made anew for a test in its own directory.
class ClientCertTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    // A skip in SetUp keeps the test body from running, so a machine where openssl cannot do this
    // reports a skip and not a failure.
    if (!testing::MakeTLSFiles(dir_, tls_)) GTEST_SKIP() << "openssl cannot make certificates";
  }
  NATSServer::Options VerifyingServer() {
    NATSServer::Options o;
    o.jetstream = false;
    // With --tlsverify the server also demands a certificate from the client and checks it against
    // the CA given here.
    o.extra_args = {"--tlsverify",   "--tlscert",   tls_.server_cert, "--tlskey",
                    tls_.server_key, "--tlscacert", tls_.ca_cert};
    return o;
  }
  testing::TLSFiles tls_;
};

TEST_F(ClientCertTest, ServerThatVerifiesClientsAcceptsOurCertificate) {
  NATSServer srv(VerifyingServer());
  ASSERT_FALSE(srv.Start()) << srv.LogPath();
  ConnectOptions opts = Fast();
  // The CA file is for checking the server; the next two are what the client presents of itself.
  opts.tls_ca_file = tls_.ca_cert;
  opts.tls_cert_file = tls_.client_cert;
  opts.tls_key_file = tls_.client_key;
  // A nats:// URL: the client certificate alone asks for TLS.
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectRoundTrip(**c);
  srv.Stop();
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  ExpectRoundTrip(**c);

  // Without a certificate the server ends the handshake.
  ConnectOptions noCert = Fast();
  noCert.tls_ca_file = tls_.ca_cert;
  auto r = Connection::Connect("tls://127.0.0.1:" + std::to_string(srv.Port()), noCert);
  ASSERT_FALSE(r);
}

TEST_F(ClientCertTest, CertificateOverAPlainServerOrAWrongKeyFails) {
  NATSServer::Options plainOpts;
  plainOpts.jetstream = false;
  // Speaks no TLS at all. The client must give up here, not carry on unencrypted.
  NATSServer plain(plainOpts);
  ASSERT_FALSE(plain.Start());
  ConnectOptions opts = Fast();
  opts.tls_ca_file = tls_.ca_cert;
  opts.tls_cert_file = tls_.client_cert;
  opts.tls_key_file = tls_.client_key;
  // Never in the clear when a client certificate is configured.
  auto r = Connection::Connect(plain.URL(), opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("TLS"), std::string::npos) << r.error().Message();

  NATSServer srv(VerifyingServer());
  ASSERT_FALSE(srv.Start());
  // A valid key of the wrong pair. The mismatch shows when certificate and key are loaded
  // together, so the message names the set-up and not the handshake.
  opts.tls_key_file = tls_.server_key;  // not the certificate's key
  auto wrong = Connection::Connect(srv.URL(), opts);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("TLS set-up"), std::string::npos)
      << wrong.error().Message();

  // A key protected by a passphrase fails at once; nothing prompts for it.
  const std::string encrypted = dir_ + "/client-key-enc.pem";
  // Writes the client's own key again in encrypted form. It still belongs to the certificate, so
  // the passphrase is the only obstacle.
  const std::string cmd = "openssl pkey -in '" + tls_.client_key +
                          "' -aes256 -passout pass:secret -out '" + encrypted + "' 2>/dev/null";
  // If openssl failed here, the connection would fail for lack of a file and the check below would
  // test the wrong thing.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  opts.tls_key_file = encrypted;
  auto locked = Connection::Connect(srv.URL(), opts);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().Message().find("TLS set-up"), std::string::npos)
      << locked.error().Message();
}

}  // namespace
}  // namespace brannow::nats
