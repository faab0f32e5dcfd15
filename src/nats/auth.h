// NATS decentralised authentication: nkeys (Ed25519 keys in NATS's base32
// text form with a type prefix and a CRC-16), credentials files (a user JWT
// with its nkey seed, as nsc writes them), nkey seed files, and the signed
// server nonce that the CONNECT line carries.
//
// Seeds and private keys live only in SecretBuffer objects, which wipe their
// bytes when they go away, and never appear in error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brannow::nats {

// Bytes that are wiped (OPENSSL_cleanse) when the buffer is destroyed or
// reassigned. Not copyable, so no copy of a secret is left behind by accident.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretBuffer() { Wipe(); }
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.Wipe(); }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::string_view View() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void Wipe();

 private:
  std::string bytes_;
};

// The key types of nkeys, as their prefix bytes ('O', 'A', 'U' in text form).
enum class KeyType : uint8_t {
  kOperator = 14 << 3,
  kAccount = 0,
  kUser = 20 << 3,
};

// An Ed25519 key pair made from an nkey seed.
class KeyPair {
 public:
  // Decodes a seed text ("SU...", "SA...", "SO..."): base32, prefix and CRC
  // checked. The error never quotes the seed.
  static Result<KeyPair> FromSeed(std::string_view seed);
  // A key pair from 32 raw seed bytes (tests make their keys this way).
  static Result<KeyPair> FromRawSeed(KeyType type, std::string_view raw32);

  KeyType Type() const { return type_; }
  // The public key in text form ("U..." for a user), 56 characters.
  const std::string& PublicKey() const { return public_; }
  // The seed in text form, e.g. for writing a test's seed file.
  SecretBuffer Seed() const;
  // The 64-byte Ed25519 signature of data.
  Result<std::string> Sign(std::string_view data) const;

 private:
  KeyType type_ = KeyType::kUser;
  SecretBuffer raw_;  // the 32 seed bytes
  std::string public_;
};

// True when sig is a valid Ed25519 signature of data by the public key in
// text form (any key type).
bool VerifySignature(std::string_view publicKey, std::string_view data, std::string_view sig);

// Base64 with the URL alphabet and no padding (JWT parts, CONNECT "sig").
std::string Base64RawURL(std::string_view bytes);
// Base32 (RFC 4648 alphabet) without padding, as nkeys and JWT ids use it.
std::string Base32NoPad(std::string_view bytes);
// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the nkey checksum.
uint16_t Crc16(std::string_view bytes);

// What a credentials file holds.
struct UserCredentials {
  std::string jwt;
  SecretBuffer seed;  // the seed text
};

// Reads a credentials file: the first armoured block ("-----BEGIN NATS USER
// JWT-----" ... "------END NATS USER JWT------") is the user JWT, the second
// the user's nkey seed. Errors name the file and what is wrong with it.
Result<UserCredentials> ReadCredentialsFile(const std::string& path);

// Reads an nkey seed file: the first line that starts with "SU", trimmed.
Result<SecretBuffer> ReadNKeySeedFile(const std::string& path);

// Where the CONNECT line's authentication comes from. The files are read
// afresh at every connect, so a rotated secret is picked up on reconnect.
struct AuthFiles {
  std::string creds_file;  // user JWT and seed
  std::string nkey_file;   // nkey seed alone
};

// The fields that go into CONNECT: "jwt" (credentials file only), "nkey"
// (seed file only), "sig" (the nonce signed with the seed, base64url).
struct AuthFields {
  std::string jwt, nkey, sig;
};

// Reads the configured file and signs the server's nonce. Empty fields when
// neither file is set.
Result<AuthFields> SignNonce(const AuthFiles& files, std::string_view nonce);

// Checks, before any connection is tried, that the configured files can be
// read and hold what they should: both credentials forms at once, a client
// certificate without its key or the other way round, and unreadable or
// malformed files are errors.
Error CheckAuthFiles(const AuthFiles& files, const std::string& tlsCertFile,
                     const std::string& tlsKeyFile, const std::string& tlsCAFile);

}  // namespace brannow::nats
