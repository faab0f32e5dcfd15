// Credentials for tests against a real nats-server: random nkeys, operator,
// account and user JWTs signed with them, credentials files as nsc writes
// them, a server configuration in operator mode, and TLS certificates made
// with the openssl tool.
#pragma once

#include <string>

#include "nats/auth.h"

namespace brannow::testing {

// A fresh random key pair of the given type.
nats::KeyPair NewKeyPair(nats::KeyType type);

// A JWT ("ed25519-nkey") with `claimsJSON`'s members plus "jti", "iat",
// "iss" (the issuer's public key), signed by `issuer`.
std::string SignJWT(const std::string& claimsJSON, const nats::KeyPair& issuer);

// An operator with its system account, one account with JetStream enabled
// and one user of it.
struct OperatorSetup {
  nats::KeyPair op, system, account, user;
  std::string operator_jwt, system_jwt, account_jwt, user_jwt;
};
OperatorSetup NewOperatorSetup();

// The text of a credentials file in nsc's layout.
std::string CredsFileText(const std::string& userJWT, const nats::KeyPair& user);

// The nats-server configuration for operator mode with both accounts
// preloaded (memory resolver); operatorJWTPath names a file holding the
// operator JWT.
std::string OperatorServerConfig(const OperatorSetup& s, const std::string& operatorJWTPath);

// Writes text to path (created or replaced) with mode 0600.
void WriteFile(const std::string& path, const std::string& text);

// A CA and, signed by it, a server certificate for 127.0.0.1 and a client
// certificate, as PEM files in dir. False when openssl cannot make them.
struct TLSFiles {
  std::string ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
};
bool MakeTLSFiles(const std::string& dir, TLSFiles& out);

}  // namespace brannow::testing
