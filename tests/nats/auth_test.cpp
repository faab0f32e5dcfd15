// nkeys, credentials files and nonce signing, without a server.
#include "nats/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/nats_auth.h"

namespace brannow::nats {
namespace {

// Checks encodings, nkey pairs and the reading of credentials files against published vectors and
// against the key pair's own results. Hex turns digit pairs into raw bytes for the comparisons and
// ignores an odd last digit. The file tests write seeds and JWTs to a temporary directory, read
// them back with ReadCredentialsFile, ReadNKeySeedFile or SignNonce, and compare the outcome with
// a direct Sign. Failure cases look for a part of the message that names the cause, and several
// also check that secret text is not quoted in it.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(EncodingTest, KnownVectors) {
  // CRC-16/XMODEM's check value.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  // No input leaves the CRC at its starting value, zero.
  EXPECT_EQ(Crc16(""), 0);
  // RFC 4648 vectors, without padding.
  const std::pair<const char*, const char*> b32[] = {{"", ""},
                                                     {"f", "MY"},
                                                     {"fo", "MZXQ"},
                                                     {"foo", "MZXW6"},
                                                     {"foob", "MZXW6YQ"},
                                                     {"fooba", "MZXW6YTB"},
                                                     {"foobar", "MZXW6YTBOI"}};
  // Five bits make a character: "f" is 01100110, split into 01100 (M) and 110 filled up with zeros
  // to 11000 (Y).
  for (auto [in, out] : b32) EXPECT_EQ(Base32NoPad(in), out) << in;
  // The last pair covers both characters in which the URL alphabet differs: bytes fb ff split into
  // 62, 63 and 60, written "-", "_" and "8".
  const std::pair<std::string, const char*> b64[] = {
      {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& [in, out] : b64) EXPECT_EQ(Base64RawURL(in), out) << in;
}

TEST(KeyPairTest, SignsLikeEd25519) {
  // RFC 8032, section 7.1, test 1 (empty message) and test 2.
  auto kp = KeyPair::FromRawSeed(
      KeyType::kUser, Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp) << kp.error().Message();
  auto sig = kp->Sign("");
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic, so the bytes can be compared exactly.
  EXPECT_EQ(*sig, Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  // The public key in text form carries the raw key after its prefix byte.
  std::string raw(32, '\0');
  const std::string pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string prefixed = std::string(1, static_cast<char>(KeyType::kUser)) + pub;
  // The checksum covers the prefix byte as well as the key, so it has to be taken before its own
  // bytes are added.
  uint16_t crc = Crc16(prefixed);
  // Low byte first. The whole is 1 + 32 + 2 = 35 bytes, which makes 56 base32 characters.
  prefixed.push_back(static_cast<char>(crc & 0xff));
  prefixed.push_back(static_cast<char>(crc >> 8));
  EXPECT_EQ(kp->PublicKey(), Base32NoPad(prefixed));
  EXPECT_TRUE(VerifySignature(kp->PublicKey(), "", *sig));
  // The same signature over another message must fail; otherwise the check above would prove
  // nothing.
  EXPECT_FALSE(VerifySignature(kp->PublicKey(), "x", *sig));

  auto kp2 = KeyPair::FromRawSeed(
      KeyType::kUser, Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(kp2);
  // The message is the single byte 0x72, not the two digits.
  auto sig2 = kp2->Sign(Hex("72"));
  ASSERT_TRUE(sig2);
  EXPECT_EQ(*sig2, Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
}

TEST(KeyPairTest, SeedTextRoundTripsForEveryType) {
  const std::pair<KeyType, char> types[] = {
      {KeyType::kUser, 'U'}, {KeyType::kAccount, 'A'}, {KeyType::kOperator, 'O'}};
  for (auto [type, letter] : types) {
    KeyPair kp = testing::NewKeyPair(type);
    SecretBuffer seed = kp.Seed();
    // A seed has two prefix bytes, 32 key bytes and two checksum bytes: 36 bytes or 288 bits,
    // which fill 58 characters.
    ASSERT_EQ(seed.size(), 58u);
    EXPECT_EQ(seed.View()[0], 'S');
    // The type letter stands second in a seed, after the S, but first in a public key.
    EXPECT_EQ(seed.View()[1], letter);
    ASSERT_EQ(kp.PublicKey().size(), 56u);
    EXPECT_EQ(kp.PublicKey()[0], letter);
    auto back = KeyPair::FromSeed(seed.View());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Type(), type);
    EXPECT_EQ(back->PublicKey(), kp.PublicKey());
  }
  // A seed made by other NATS tooling, published in an example: its checksum
  // and prefix must read as an account seed.
  auto other = KeyPair::FromSeed("SAAGNKC24HXG5TD5XKKSWSVFRRKYQGZXF5LCTNXNNWCHO6C4WX3OTDQQNU");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Type(), KeyType::kAccount);
  EXPECT_EQ(other->PublicKey()[0], 'A');
}

TEST(KeyPairTest, MalformedSeedsAreRefusedWithoutQuotingThem) {
  KeyPair kp = testing::NewKeyPair(KeyType::kUser);
  const std::string seed(kp.Seed().View());
  std::string flipped = seed;
  // Swaps one character for another of the alphabet, so the text still decodes and the checksum is
  // what catches it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The reasons also fix the order of the checks. A public key has 56 characters and fails on
  // length before its type is looked at, while a row of 58 letters A passes length, alphabet and
  // checksum and fails at the prefix.
  const std::pair<std::string, const char*> cases[] = {
      {"", "length"},
      {seed.substr(0, 56), "length"},  // whole bytes, two short
      {flipped, "checksum"},
      {[&] {
         std::string s = seed;
         // The base32 alphabet has the digits 2 to 7 only, so a 1 cannot be decoded.
         s[5] = '1';
         return s;
       }(),
       "encoding"},
      {kp.PublicKey(), "length"},
      {std::string(seed.size(), 'A'), "not a seed"},  // zero bytes, zero checksum
  };
  for (const auto& [text, why] : cases) {
    auto r = KeyPair::FromSeed(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Message().find(why), std::string::npos) << r.error().Message();
    // find reports an empty string at position 0 of any message, so the check cannot be made for
    // the empty case.
    if (!text.empty()) {
      EXPECT_EQ(r.error().Message().find(text), std::string::npos);
    }
  }
}

class CredsFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return tmp_.Write(name, text);
  }
  testing::TempDir tmp_{"brannow-creds"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(CredsFileTest, ReadsNscLayoutAndSignsTheNonce) {
  testing::OperatorSetup s = testing::NewOperatorSetup();
  std::string text = testing::CredsFileText(s.user_jwt, s.user);
  std::string crlf;
  // Makes a copy with Windows line ends. Both forms must give the same JWT and seed, with no
  // carriage return left on either.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& t : {text, crlf}) {
    const std::string path = Write("user.creds", t);
    auto creds = ReadCredentialsFile(path);
    ASSERT_TRUE(creds) << creds.error().Message();
    EXPECT_EQ(creds->jwt, s.user_jwt);
    EXPECT_EQ(creds->seed.View(), s.user.Seed().View());

    // The first path is a credentials file, the second a bare nkey seed file; here only the first
    // is set.
    auto f = SignNonce({path, ""}, "nonce-123");
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->jwt, s.user_jwt);
    EXPECT_EQ(f->nkey, "");  // the JWT names the user
    EXPECT_FALSE(f->sig.empty());
    EXPECT_EQ(f->sig.find_first_of("+/="), std::string::npos);  // URL alphabet, no padding
    // Signing again gives the same bytes, so the text form can be compared in full.
    auto direct = s.user.Sign("nonce-123");
    EXPECT_EQ(f->sig, Base64RawURL(*direct));
  }
}

TEST_F(CredsFileTest, NKeySeedFileGivesPublicKeyAndSignature) {
  KeyPair kp = testing::NewKeyPair(KeyType::kUser);
  // The seed stands after a comment and a blank line, with spaces around it; the reader has to
  // pass over all of these.
  const std::string path =
      Write("user.nk", "# my seed\n\n  " + std::string(kp.Seed().View()) + "  \n");
  auto f = SignNonce({"", path}, "abc");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->jwt, "");
  EXPECT_EQ(f->nkey, kp.PublicKey());
  EXPECT_EQ(f->sig, Base64RawURL(*kp.Sign("abc")));

  // Having no files configured is not an error: the result is there, with its fields empty.
  auto none = SignNonce({"", ""}, "abc");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sig.empty() && none->nkey.empty() && none->jwt.empty());
}

TEST_F(CredsFileTest, BadFilesAreClearErrorsThatNeverShowTheSeed) {
  testing::OperatorSetup s = testing::NewOperatorSetup();
  const std::string seed(s.user.Seed().View());
  const std::string good = testing::CredsFileText(s.user_jwt, s.user);
  std::string badSeed = good;
  // Alters one character of the seed inside the file text, so the block is found but its checksum
  // no longer fits.
  badSeed[badSeed.find(seed) + 20] = seed[20] == 'A' ? 'B' : 'A';
  // The seed is valid but of the wrong type: an account's key beside a user's JWT.
  std::string accountSeed = testing::CredsFileText(s.user_jwt, s.account);
  // The cases go from no block at all, through a missing, malformed or unclosed block, to a bad
  // seed and a file of 70 * 1024 = 71680 bytes, which is over the size limit.
  const std::pair<std::string, const char*> cases[] = {
      {"", "no user JWT block"},
      {"just text\n", "no user JWT block"},
      {good.substr(0, good.find("-----BEGIN USER NKEY SEED")), "no nkey seed block"},
      {"-----BEGIN NATS USER JWT-----\nnot-a-jwt\n------END NATS USER JWT------\n" +
           good.substr(good.find("-----BEGIN USER NKEY SEED")),
       "user JWT is malformed"},
      {"-----BEGIN NATS USER JWT-----\n" + s.user_jwt + "\n", "without its END line"},
      {badSeed, "nkey seed is malformed"},
      {accountSeed, "not a user seed"},
      {std::string(70 * 1024, 'x'), "file too large"},
  };
  int i = 0;
  for (const auto& [text, why] : cases) {
    const std::string path = Write("c" + std::to_string(i++).append(".creds"), text);
    auto r = ReadCredentialsFile(path);
    ASSERT_FALSE(r) << why;
    const std::string msg = r.error().Message();
    EXPECT_NE(msg.find(why), std::string::npos) << msg;
    // The path must be in the message, so that whoever reads it knows which file to mend.
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_EQ(msg.find(seed.substr(2, 20)), std::string::npos) << msg;
  }
  auto missing = ReadCredentialsFile(dir_ + "/missing.creds");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  // A directory exists and can even be opened for reading, so it takes a check of the file type to
  // refuse it.
  auto dir = ReadCredentialsFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Message().find("not a regular file"), std::string::npos);

  // User seeds start with SU. One line here starts like an account seed and the other like a
  // public key, so neither is taken.
  auto noSeed = ReadNKeySeedFile(Write("empty.nk", "SAAB\nUABC\n"));
  ASSERT_FALSE(noSeed);
  EXPECT_NE(noSeed.error().Message().find("no user seed"), std::string::npos);
}

TEST_F(CredsFileTest, CheckAuthFilesRefusesConflictsAndHalfPairs) {
  testing::OperatorSetup s = testing::NewOperatorSetup();
  const std::string creds = Write("u.creds", testing::CredsFileText(s.user_jwt, s.user));
  const std::string nk = Write("u.nk", std::string(s.user.Seed().View()) + "\n");
  // Not a real certificate, and still accepted below as certificate, key and CA: this check looks
  // at the files and not at what is in them.
  const std::string pem = Write("x.pem", "pem");
  EXPECT_FALSE(CheckAuthFiles({creds, ""}, "", "", ""));
  EXPECT_FALSE(CheckAuthFiles({"", nk}, pem, pem, pem));
  // A row breaks one rule: both kinds of credentials at once, half of a certificate pair, a
  // missing file, or a directory in place of a file.
  struct Case {
    AuthFiles files;
    std::string cert, key, ca;
    const char* why;
  } cases[] = {
      {{creds, nk}, "", "", "", "use one"},
      {{"", ""}, pem, "", "", "certificate needs its key"},
      {{"", ""}, "", pem, "", "key needs its certificate"},
      {{"", ""}, dir_ + "/no.pem", pem, "", "TLS client certificate"},
      {{"", ""}, "", "", dir_, "not a regular file"},
      {{dir_ + "/none.creds", ""}, "", "", "", "credentials file"},
  };
  for (const auto& c : cases) {
    Error err = CheckAuthFiles(c.files, c.cert, c.key, c.ca);
    // An Error is true when it holds a failure, so this is the reverse of the two accepted calls
    // above.
    ASSERT_TRUE(err) << c.why;
    EXPECT_NE(err.Message().find(c.why), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace brannow::nats
