/*
 * Reads NATS credentials from files and signs a nonce with the Ed25519 key found in them.
 * CheckAuthFiles tries the files out and discards what it read, while SignNonce reads them again
 * on each call, so a replaced file takes effect at the next signature. Both go through
 * ReadSmallFile, Lines and KeyPair::FromSeed, which decodes the base32 text, checks length,
 * checksum and type, and passes the raw seed to OpenSSL. File contents and seeds are carried in
 * SecretBuffer; the string views cut from them are valid only while that buffer lives.
 */
#include "nats/auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/quote.h"

namespace brannow::nats {

namespace {

// Base32 spends five bits on each letter, so the top five bits (18) select the first letter of the
// text, and the low three are free for part of the key type.
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S' in text form
// Holds for both the Ed25519 seed and the Ed25519 public key.
constexpr size_t kRawKeySize = 32;
// Credentials and seed files are a few kilobytes; anything far larger is not
// one of them and is not read into memory.
constexpr off_t kMaxFileSize = 64 * 1024;

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Decodes base32 without padding into a wiped buffer; false on a character
// outside the alphabet or trailing bits that are not zero-filled padding.
bool Base32Decode(std::string_view text, SecretBuffer& out) {
  // Reserving the full size first keeps the string from growing, which would leave copies of
  // secret bytes in freed memory.
  std::string bytes;
  bytes.reserve(text.size() * 5 / 8 + 1);
  uint32_t acc = 0;
  int bits = 0;
  bool ok = true;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      ok = false;
      break;
    }
    // Old bits fall off the top of the unsigned accumulator; only the low `bits` bits are still to
    // be written.
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Keeps the leftover bits, fewer than eight. A 36-byte seed takes 58 characters, or 290 bits,
  // leaving two bits that must be zero; otherwise several texts would decode to the same key.
  acc &= (1u << bits) - 1;
  // Filled on failure too, so partly decoded bytes also end up in a SecretBuffer; callers must
  // look at the result before using it.
  out = SecretBuffer(std::move(bytes));
  return ok && acc == 0;
}

// FromSeed also uses this as its test for supported types: nullptr means the type is refused.
const char* TypeName(uint8_t prefix) {
  switch (prefix) {
    case static_cast<uint8_t>(KeyType::kOperator):
      return "operator";
    case static_cast<uint8_t>(KeyType::kAccount):
      return "account";
    case static_cast<uint8_t>(KeyType::kUser):
      return "user";
    default:
      return nullptr;
  }
}

// Appends the checksum of prefix and key, low byte first, and encodes the whole as base32. The
// buffer is cleansed because, when Seed calls this, it holds the private seed.
std::string EncodeKey(std::string_view prefix, std::string_view raw) {
  std::string buf(prefix);
  buf.append(raw);
  uint16_t crc = Crc16(buf);
  buf.push_back(static_cast<char>(crc & 0xff));
  buf.push_back(static_cast<char>(crc >> 8));
  std::string text = Base32NoPad(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  return text;
}

// Reads a small file whole into a wiped buffer.
Result<SecretBuffer> ReadSmallFile(const std::string& path, const char* what) {
  auto fail = [&](const std::string& why) {
    return MakeError(std::string("nats: ") + what + " " + Quote(path) + ": " + why);
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the descriptor, so the file examined is the one that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMaxFileSize) return fail("file too large");
  // Sized once, so the secret is never moved to a new allocation.
  std::string bytes(static_cast<size_t>(kMaxFileSize) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      SecretBuffer wipe(std::move(bytes));
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  SecretBuffer buf(std::move(bytes));
  if (got > static_cast<size_t>(kMaxFileSize)) return fail("file too large");
  // The read buffer is zero-filled to its full size; only the bytes actually read are passed on.
  std::string exact(buf.View().substr(0, got));
  return SecretBuffer(std::move(exact));
}

// Removing '\r' makes files with CRLF line ends work; '\n' is already cut off by Lines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returns views into `text`, which must outlive them. Blank lines are kept as empty views, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(Trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A line of dashes around a label: "-----BEGIN NATS USER JWT-----".
bool IsArmour(std::string_view line) {
  // Six characters at least, so the leading and trailing dashes cannot be the same ones.
  return line.size() >= 6 && line.substr(0, 3) == "---" && line.substr(line.size() - 3) == "---";
}

bool IsBase64URL(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '=')) {
      return false;
    }
  }
  return true;
}

// Checks the shape only: exactly two dots and three non-empty parts. The token's signature and
// claims are not looked at.
bool LooksLikeJWT(std::string_view jwt) {
  size_t a = jwt.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = jwt.find('.', a + 1);
  if (b == std::string_view::npos || jwt.find('.', b + 1) != std::string_view::npos) return false;
  return IsBase64URL(jwt.substr(0, a)) && IsBase64URL(jwt.substr(a + 1, b - a - 1)) &&
         IsBase64URL(jwt.substr(b + 1));
}

// The TLS files are judged by the TLS library when a connection is made;
// here only that they can be opened, for a clear error at start.
Error CheckReadable(const std::string& path, const char* what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return MakeError(std::string("nats: ") + what + " " + Quote(path) + ": " +
                     std::strerror(errno));
  struct stat st {};
  // The result is kept in a variable so that the descriptor is closed before either return.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular)
    return MakeError(std::string("nats: ") + what + " " + Quote(path) + ": not a regular file");
  return {};
}

}  // namespace

// Wipes the old secret before the move, since the string's move assignment may free or reuse that
// storage without clearing it. The self-check keeps an assignment to itself from erasing the only
// copy.
SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.Wipe();
  }
  return *this;
}

void SecretBuffer::Wipe() {
  // Compilers may drop a plain memset on memory that is not read again; OPENSSL_cleanse is made to
  // survive that.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Computes the CRC bit by bit, high bit first, from a start value of 0. The single byte 0x01 is
// shifted up to 0x8000 and then out, leaving 0x1021; empty input gives 0. Encoding and decoding
// share this, so a change would invalidate every existing key text.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Base32NoPad(std::string_view bytes) {
  std::string out;
  // The number of five-bit groups, rounded up: 35 bytes give 56 characters, 36 bytes give 58.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
  }
  // Fills the last group with zero bits on the right, as Base32Decode demands. For the byte 0xFF,
  // the first five bits give '7', and the remaining 111 becomes 11100, or 28, which is '4'.
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::string Base64RawURL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two give three, without '='. A 64-byte signature
  // thus becomes 21 full groups plus one byte: 84 + 2 = 86 characters.
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<KeyPair> KeyPair::FromRawSeed(KeyType type, std::string_view raw32) {
  // Must come first: OpenSSL is told to read 32 bytes from this pointer whatever the view's
  // length.
  if (raw32.size() != kRawKeySize) return MakeError("nkeys: a seed has 32 bytes");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw32.data()), 32));
  if (!pkey) return MakeError("nkeys: cannot make an Ed25519 key");
  std::array<unsigned char, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return MakeError("nkeys: cannot derive the public key");
  }
  KeyPair kp;
  kp.type_ = type;
  // Copies the seed, because raw32 may be a view into a caller's local buffer, as it is in
  // FromSeed.
  kp.raw_ = SecretBuffer(std::string(raw32));
  const char prefix = static_cast<char>(type);
  kp.public_ = EncodeKey(std::string_view(&prefix, 1),
                         std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return kp;
}

Result<KeyPair> KeyPair::FromSeed(std::string_view seed) {
  SecretBuffer raw;
  if (!Base32Decode(seed, raw)) return MakeError("nkeys: invalid seed encoding");
  std::string_view b = raw.View();
  // Two prefix bytes, the key and two checksum bytes make 36; the fixed indexing below relies on
  // this.
  if (b.size() != 2 + kRawKeySize + 2) return MakeError("nkeys: invalid seed length");
  // Low byte first, as EncodeKey writes it. The casts to unsigned char keep bytes from 0x80 up
  // from being sign-extended over the other half.
  uint16_t crc = static_cast<uint16_t>(static_cast<unsigned char>(b[b.size() - 2]) |
                                       (static_cast<unsigned char>(b[b.size() - 1]) << 8));
  if (Crc16(b.substr(0, b.size() - 2)) != crc) return MakeError("nkeys: invalid seed checksum");
  const auto b0 = static_cast<unsigned char>(b[0]);
  const auto b1 = static_cast<unsigned char>(b[1]);
  if ((b0 & 0xf8) != kPrefixSeed) return MakeError("nkeys: not a seed");
  // The type is split over both prefix bytes: its top three bits sit at the end of the first, its
  // low five at the start of the second. Type 0xA0 is stored as 0x95 0x00, gives (5 << 5) | 0 when
  // read back, and appears in text as the letters "SU".
  const uint8_t type = static_cast<uint8_t>(((b0 & 0x07) << 5) | ((b1 & 0xf8) >> 3));
  if (TypeName(type) == nullptr) return MakeError("nkeys: unsupported key type in seed");
  return FromRawSeed(static_cast<KeyType>(type), b.substr(2, kRawKeySize));
}

// The reverse of FromSeed: splits the type over two bytes again and has EncodeKey add the
// checksum. The text is built anew on each call.
SecretBuffer KeyPair::Seed() const {
  const uint8_t t = static_cast<uint8_t>(type_);
  const char prefix[2] = {static_cast<char>(kPrefixSeed | (t >> 5)),
                          static_cast<char>((t & 31) << 3)};
  return SecretBuffer(EncodeKey(std::string_view(prefix, 2), raw_.View()));
}

Result<std::string> KeyPair::Sign(std::string_view data) const {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_.View().data()),
      raw_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return MakeError("nkeys: cannot make an Ed25519 key");
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the message is passed
  // whole in one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return MakeError("nkeys: signing failed");
  }
  sig.resize(len);
  return sig;
}

bool VerifySignature(std::string_view publicKey, std::string_view data, std::string_view sig) {
  SecretBuffer raw;
  // A public key has one prefix byte instead of two, so 35 bytes in all; the key starts at offset
  // 1.
  if (!Base32Decode(publicKey, raw) || raw.size() != 1 + kRawKeySize + 2) return false;
  std::string_view b = raw.View();
  uint16_t crc = static_cast<uint16_t>(static_cast<unsigned char>(b[b.size() - 2]) |
                                       (static_cast<unsigned char>(b[b.size() - 1]) << 8));
  if (Crc16(b.substr(0, b.size() - 2)) != crc) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(b.data() + 1), 32));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // OpenSSL returns 1 only for a match and 0 or a negative number otherwise, so a plain truth test
  // would accept errors.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

Result<UserCredentials> ReadCredentialsFile(const std::string& path) {
  auto file = ReadSmallFile(path, "credentials file");
  if (!file.ok()) return file.error();
  auto fail = [&](const std::string& why) {
    return MakeError("nats: credentials file " + Quote(path) + ": " + why);
  };
  // The value of each armoured block: the lines between its BEGIN and END
  // delimiters.
  std::vector<std::string_view> blocks;
  const auto lines = Lines(file->View());
  // Takes the first two blocks by position, not by label: the JWT must come first and the seed
  // second. Text outside blocks is skipped.
  for (size_t i = 0; i < lines.size() && blocks.size() < 2; ++i) {
    if (!IsArmour(lines[i]) || lines[i].find("BEGIN") == std::string_view::npos) continue;
    size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    if (j >= lines.size() || IsArmour(lines[j])) {
      return fail("empty block");
    }
    // Allows one non-blank line per block: the next one after it must be the END delimiter, so a
    // value wrapped over two lines is refused.
    size_t end = j + 1;
    while (end < lines.size() && lines[end].empty()) ++end;
    if (end >= lines.size() || !IsArmour(lines[end]) ||
        lines[end].find("END") == std::string_view::npos) {
      return fail("block without its END line");
    }
    blocks.push_back(lines[j]);
    // Continues at the END line, and the loop's increment steps past it.
    i = end;
  }
  if (blocks.empty()) return fail("no user JWT block");
  if (blocks.size() < 2) return fail("no nkey seed block");
  if (!LooksLikeJWT(blocks[0])) return fail("the user JWT is malformed");
  auto kp = KeyPair::FromSeed(blocks[1]);
  if (!kp.ok()) return fail("the nkey seed is malformed: " + kp.error().Message());
  if (kp->Type() != KeyType::kUser) return fail("the nkey seed is not a user seed");
  UserCredentials creds;
  // Both values are copied out, because the blocks are views into the file's buffer, which ends
  // with this function.
  creds.jwt = std::string(blocks[0]);
  creds.seed = SecretBuffer(std::string(blocks[1]));
  return creds;
}

Result<SecretBuffer> ReadNKeySeedFile(const std::string& path) {
  auto file = ReadSmallFile(path, "nkey seed file");
  if (!file.ok()) return file.error();
  for (std::string_view line : Lines(file->View())) {
    // Other lines, such as notes, are passed over, but the first line starting with SU decides: if
    // it is malformed, the search does not go on to a later one.
    if (line.substr(0, 2) != "SU") continue;
    auto kp = KeyPair::FromSeed(line);
    if (!kp.ok()) {
      return MakeError("nats: nkey seed file " + Quote(path) +
                       ": the seed is malformed: " + kp.error().Message());
    }
    return SecretBuffer(std::string(line));
  }
  return MakeError("nats: nkey seed file " + Quote(path) + ": no user seed (a line starting SU)");
}

Result<AuthFields> SignNonce(const AuthFiles& files, std::string_view nonce) {
  AuthFields f;
  SecretBuffer seed;
  // The credentials file wins when both are set, though CheckAuthFiles refuses that combination.
  // With neither set, the fields come back empty and without an error.
  if (!files.creds_file.empty()) {
    auto creds = ReadCredentialsFile(files.creds_file);
    if (!creds.ok()) return creds.error();
    f.jwt = std::move(creds->jwt);
    seed = std::move(creds->seed);
  } else if (!files.nkey_file.empty()) {
    auto s = ReadNKeySeedFile(files.nkey_file);
    if (!s.ok()) return s.error();
    seed = std::move(*s);
  } else {
    return f;
  }
  auto kp = KeyPair::FromSeed(seed.View());
  if (!kp.ok()) return kp.error();
  auto sig = kp->Sign(nonce);
  if (!sig.ok()) return sig.error();
  // The public key is sent only with a bare seed. A credentials file always supplies a JWT here,
  // since ReadCredentialsFile refuses an empty one.
  if (f.jwt.empty()) f.nkey = kp->PublicKey();
  f.sig = Base64RawURL(*sig);
  return f;
}

Error CheckAuthFiles(const AuthFiles& files, const std::string& tlsCertFile,
                     const std::string& tlsKeyFile, const std::string& tlsCAFile) {
  if (!files.creds_file.empty() && !files.nkey_file.empty()) {
    return MakeError("nats: both a credentials file and an nkey seed file are set; use one");
  }
  if (!files.creds_file.empty()) {
    if (auto r = ReadCredentialsFile(files.creds_file); !r.ok()) return r.error();
  }
  if (!files.nkey_file.empty()) {
    if (auto r = ReadNKeySeedFile(files.nkey_file); !r.ok()) return r.error();
  }
  // Certificate and key must be both set or both empty; the message names the one that is missing.
  if (tlsCertFile.empty() != tlsKeyFile.empty()) {
    return MakeError(tlsCertFile.empty() ? "nats: a TLS client key needs its certificate"
                                         : "nats: a TLS client certificate needs its key");
  }
  const std::pair<const std::string*, const char*> tls[] = {
      {&tlsCertFile, "TLS client certificate"},
      {&tlsKeyFile, "TLS client key"},
      {&tlsCAFile, "TLS CA file"}};
  for (const auto& [path, what] : tls) {
    // An empty path means the option is not set, which is no error.
    if (path->empty()) continue;
    if (Error err = CheckReadable(*path, what)) return err;
  }
  return {};
}

}  // namespace brannow::nats
