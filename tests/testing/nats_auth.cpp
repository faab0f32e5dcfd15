/*
 * Builds the credentials for a nats-server in operator mode, from random keys up to the text of
 * its files. NewOperatorSetup makes four key pairs and has SignJWT sign a chain: the operator
 * signs both accounts, and the account signs its user. OperatorServerConfig and CredsFileText turn
 * the results into server and client text, which WriteFile can store. MakeTLSFiles stands apart
 * and runs the openssl tool.
 */
#include "testing/nats_auth.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "testing/files.h"

namespace brannow::testing {

nats::KeyPair NewKeyPair(nats::KeyType type) {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  auto kp = nats::KeyPair::FromRawSeed(type, raw);
  if (!kp.ok()) throw std::runtime_error(kp.error().Message());
  return std::move(*kp);
}

std::string SignJWT(const std::string& claimsJSON, const nats::KeyPair& issuer) {
  boost::json::object claims = boost::json::parse(claimsJSON).as_object();
  // "iat", "iss" and "jti" are set after parsing, so they replace members of the same name in
  // claimsJSON.
  claims["iat"] = static_cast<int64_t>(std::time(nullptr));
  claims["iss"] = issuer.PublicKey();
  // A unique id; the server does not check how it was made.
  std::string rnd(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(rnd.data()), 16);
  claims["jti"] = nats::Base32NoPad(rnd);
  const std::string header = nats::Base64RawURL(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  const std::string body = nats::Base64RawURL(boost::json::serialize(claims));
  // The signature covers this encoded text, not the JSON, so the very string that is signed must
  // also be the one returned.
  const std::string input = header + "." + body;
  auto sig = issuer.Sign(input);
  if (!sig.ok()) throw std::runtime_error(sig.error().Message());
  return input + "." + nats::Base64RawURL(*sig);
}

OperatorSetup NewOperatorSetup() {
  OperatorSetup s{NewKeyPair(nats::KeyType::kOperator),
                  NewKeyPair(nats::KeyType::kAccount),
                  NewKeyPair(nats::KeyType::kAccount),
                  NewKeyPair(nats::KeyType::kUser),
                  {},
                  {},
                  {},
                  {}};
  // The operator vouches for itself: subject and issuer are the same key. Public keys are base32
  // text, so they can go into the JSON without escaping.
  s.operator_jwt = SignJWT(R"({"name":"test-operator","sub":")" + s.op.PublicKey() +
                               R"(","nats":{"system_account":")" + s.system.PublicKey() +
                               R"(","type":"operator","version":2}})",
                           s.op);
  // A limit of -1 means unlimited. No storage limits are listed, so this account gets no
  // JetStream.
  s.system_jwt = SignJWT(R"({"name":"SYS","sub":")" + s.system.PublicKey() +
                             R"(","nats":{"limits":{"subs":-1,"data":-1,"payload":-1,)"
                             R"("imports":-1,"exports":-1,"wildcards":true,"conn":-1,"leaf":-1},)"
                             R"("type":"account","version":2}})",
                         s.op);
  // mem_storage and disk_storage are what turn JetStream on for this account; with both absent it
  // would be off.
  s.account_jwt = SignJWT(
      R"({"name":"test-account","sub":")" + s.account.PublicKey() +
          R"(","nats":{"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
          R"("wildcards":true,"conn":-1,"leaf":-1,"mem_storage":-1,"disk_storage":-1,)"
          R"("streams":-1,"consumer":-1},"default_permissions":{"pub":{},"sub":{}},)"
          R"("type":"account","version":2}})",
      s.op);
  s.user_jwt = SignJWT(R"({"name":"test-user","sub":")" + s.user.PublicKey() +
                           R"(","nats":{"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,)"
                           R"("type":"user","version":2}})",
                       s.account);
  return s;
}

std::string CredsFileText(const std::string& userJWT, const nats::KeyPair& user) {
  // The marker lines are uneven, five dashes around BEGIN and six around END, and the JWT and the
  // seed each sit alone on the line between theirs.
  return "-----BEGIN NATS USER JWT-----\n" + userJWT +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         std::string(user.Seed().View()) +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

std::string OperatorServerConfig(const OperatorSetup& s, const std::string& operatorJWTPath) {
  return "operator: \"" + operatorJWTPath + "\"\n" + "system_account: " + s.system.PublicKey() +
         "\n"
         "resolver: MEMORY\n"
         "resolver_preload: {\n  " +
         s.account.PublicKey() + ": \"" + s.account_jwt + "\"\n  " + s.system.PublicKey() + ": \"" +
         s.system_jwt + "\"\n}\n";
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the mode is changed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

bool MakeTLSFiles(const std::string& dir, TLSFiles& f) {
  f.ca_cert = dir + "/ca.pem";
  f.ca_key = dir + "/ca-key.pem";
  f.server_cert = dir + "/server.pem";
  f.server_key = dir + "/server-key.pem";
  f.client_cert = dir + "/client.pem";
  f.client_key = dir + "/client-key.pem";
  // "set -e" turns the first failing command into a failing exit status, and the cd lets the
  // commands use bare file names. The server's address goes in as a subjectAltName because clients
  // look for an IP address there; the key usages limit one certificate to servers and the other to
  // clients.
  const std::string sh =
      "set -e; cd " + ShellQuote(dir) +
      "; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=test-ca -keyout ca-key.pem -out ca.pem; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
      "-keyout server-key.pem -out server.csr; "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=brannow-client "
      "-keyout client-key.pem -out client.csr; "
      "printf 'extendedKeyUsage=clientAuth\\n' > client.ext; "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile client.ext -out client.pem";
  const std::string cmd = "sh -c " + ShellQuote(sh) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace brannow::testing
