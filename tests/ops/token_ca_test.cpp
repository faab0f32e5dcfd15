#include "ops/token_ca.h"

#include <gtest/gtest.h>

namespace brannow::ops {
namespace {

// "eyJhbGciOiJSUzI1NiJ9.x" and a PEM header.
const std::string kTokenB64 = "ZXlKaGJHY2lPaUpTVXpJMU5pSjkueA==";
const std::string kCAB64 = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==";

std::string Secret(const std::string& data) {
  return R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"data":)" + data + "}";
}

TEST(BuildTokenAndCAJSON, MakesTheCompactSortedDocument) {
  auto doc = buildTokenAndCAJSON(Secret(R"({"token":" )" + kTokenB64 + R"( ","ca.crt":")" + kCAB64 +
                                        R"(","namespace":"ZGVmYXVsdA==","n":1})"));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*doc, R"({"kubernetes_ca_cert":")" + kCAB64 +
                      R"(","token_reviewer_jwt":"eyJhbGciOiJSUzI1NiJ9.x"})");
}

TEST(BuildTokenAndCAJSON, CertificateIsEncodedAgainWithPadding) {
  // Wrapped base64 in the secret comes out as one padded line.
  auto doc = buildTokenAndCAJSON(Secret(R"({"token":"dA==","ca.crt":"YWJj\nZA=="})"));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*doc, R"({"kubernetes_ca_cert":"YWJjZA==","token_reviewer_jwt":"t"})");
}

TEST(BuildTokenAndCAJSON, Failures) {
  struct Case {
    std::string secret;
    std::string prefix;
  } cases[] = {
      {"{not json", "invalid secret payload: "},
      {"[1,2]", "invalid secret payload: "},
      {Secret(R"("text")"), "invalid secret payload: "},
      {Secret(R"({"token":5,"ca.crt":"YQ=="})"), "invalid secret payload: "},
      {R"({"kind":"Secret"})", "secret token field is empty"},
      {Secret("null"), "secret token field is empty"},
      {"null", "secret token field is empty"},
      {Secret("{}"), "secret token field is empty"},
      {Secret(R"({"token":" \n","ca.crt":"YQ=="})"), "secret token field is empty"},
      {Secret(R"({"token":"dA=="})"), "secret ca.crt field is empty"},
      {Secret(R"({"token":"dA==","ca.crt":"  \t "})"), "secret ca.crt field is empty"},
      {Secret(R"({"token":"%%%","ca.crt":"??"})"),
       "invalid base64 token in secret: illegal base64 data at input byte 0"},
      {Secret(R"({"token":"dA==","ca.crt":"YQ"})"),
       "invalid base64 ca.crt in secret: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto doc = buildTokenAndCAJSON(c.secret);
    ASSERT_FALSE(doc.ok()) << c.secret;
    EXPECT_EQ(doc.error().Message().rfind(c.prefix, 0), 0u)
        << c.secret << " -> " << doc.error().Message();
  }
}

TEST(BuildTokenAndCAJSON, TokenBytesThatAreNoUTF8BecomeReplacementCharacters) {
  auto doc = buildTokenAndCAJSON(Secret(R"({"token":"/w==","ca.crt":"YQ=="})"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"kubernetes_ca_cert":"YQ==","token_reviewer_jwt":"\ufffd"})");
}

TEST(InjectKubernetesHost, Table) {
  const std::string doc = R"({"kubernetes_ca_cert":"YQ==","token_reviewer_jwt":"t"})";
  struct Case {
    std::string doc;
    std::string host;
    std::string want;
  } cases[] = {
      {doc, "", doc},
      {doc, " \t", doc},
      {"anything", "", "anything"},  // blank host: unchanged without decoding
      {doc, " https://10.0.0.1:6443 ",
       R"({"kubernetes_ca_cert":"YQ==","kubernetes_host":"https://10.0.0.1:6443","token_reviewer_jwt":"t"})"},
      {R"({"kubernetes_host":"old","a":"b"})", "new", R"({"a":"b","kubernetes_host":"new"})"},
      {doc, "https://h/?a=1&b=<2>",
       R"({"kubernetes_ca_cert":"YQ==","kubernetes_host":"https://h/?a=1\u0026b=\u003c2\u003e","token_reviewer_jwt":"t"})"},
  };
  for (const auto& c : cases) {
    auto out = injectKubernetesHost(c.doc, c.host);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
  for (std::string bad : {"{", "[]", R"({"a":1})"}) {
    auto out = injectKubernetesHost(bad, "h");
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error().Message().rfind("invalid token_and_ca payload: ", 0), 0u);
  }
}

}  // namespace
}  // namespace brannow::ops
