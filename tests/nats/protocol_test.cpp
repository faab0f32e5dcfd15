/*
 * Checks the text formats around a NATS connection and the Headers container behind them. Server
 * URLs are parsed from single entries and lists, and must print again without their credentials.
 * Header blocks are written from Headers and parsed back into a Message, with ValidateHeaders
 * refusing names and values that the block format cannot carry. The last tests work on Headers
 * directly, where order, repeated values and lookups must survive erasing.
 */
#include "nats/protocol.h"

#include <gtest/gtest.h>

namespace brannow::nats::detail {
namespace {

TEST(ServerURLsTest, ParsesTheAcceptedForms) {
  struct Case {
    std::string in;
    bool tls;
    std::string host;
    uint16_t port;
    std::string user, password, token;
  };
  // A missing port becomes 4222 and a missing scheme means no TLS. Text before the @ is a user and
  // password if it has a colon, otherwise a token. Percent codes are decoded after the split, so
  // al%40ice:p%3Ass gives al@ice and p:ss, with neither decoded character taken as a separator.
  // IPv6 brackets are not part of the host.
  std::vector<Case> cases = {
      {"nats://127.0.0.1:4333", false, "127.0.0.1", 4333, "", "", ""},
      {"nats://example.com", false, "example.com", 4222, "", "", ""},
      {"127.0.0.1:5000", false, "127.0.0.1", 5000, "", "", ""},
      {"tls://secure.example:443/", true, "secure.example", 443, "", "", ""},
      {"NATS://u:p@h:1", false, "h", 1, "u", "p", ""},
      {"nats://al%40ice:p%3Ass@h", false, "h", 4222, "al@ice", "p:ss", ""},
      {"nats://s3cr3t@h:2", false, "h", 2, "", "", "s3cr3t"},
      {"nats://[::1]:4222", false, "::1", 4222, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseServerURLs(c.in);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    const auto& u = r->front();
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.token, c.token);
    EXPECT_EQ(u.Redacted().find('@'), std::string::npos);
  }
}

TEST(ServerURLsTest, ListsAndRedaction) {
  // Spaces around entries are trimmed and the empty entry between the two commas is skipped, which
  // leaves three servers.
  auto r = ParseServerURLs(" nats://a:1 , tls://user:pw@b:2,,nats://c ");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Redacted(), "nats://a:1");
  EXPECT_EQ((*r)[1].Redacted(), "tls://b:2");
  EXPECT_EQ((*r)[2].Redacted(), "nats://c:4222");
  // The brackets come back in print, since without them the port could not be told from the
  // address.
  EXPECT_EQ(ParseServerURLs("nats://[::1]:7")->front().Redacted(), "nats://[::1]:7");
}

TEST(ServerURLsTest, RefusesBadInputWithoutEchoingIt) {
  // An empty list is an error too, not a success with no servers. Port 0 and ports above 65535 are
  // refused, as is an IPv6 address without brackets.
  for (std::string bad : {"", " , ", "http://secret@h:1", "nats://secret@:1", "nats://secret@h:0",
                          "nats://secret@h:99999", "nats://secret@h:x", "nats://secret@h/path",
                          "nats://secret@h:1?q", "nats://se%zzcret@h", "nats://secret@::1"}) {
    SCOPED_TRACE(bad);
    auto r = ParseServerURLs(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  }
}

TEST(HeaderBlockTest, RoundTripKeepsOrderCaseAndRepeatedValues) {
  Headers h;
  h.Add("traceparent", "00-abc-def-01");
  h.Add("Baggage", "k=v");
  h.Add("X", "1");
  h.Add("X", "2");
  std::string block;
  // A repeated name takes one line per value, yet Keys lists it once, at its first place.
  AppendHeaderBlock(block, h);
  EXPECT_EQ(block,
            "NATS/1.0\r\ntraceparent: 00-abc-def-01\r\nBaggage: k=v\r\nX: 1\r\nX: 2\r\n\r\n");
  Message m;
  ASSERT_FALSE(ParseHeaderBlock(block, m));
  EXPECT_TRUE(m.has_headers);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.headers, h);
  EXPECT_EQ(m.headers.Keys(), (std::vector<std::string>{"traceparent", "Baggage", "X"}));
}

TEST(HeaderBlockTest, StatusLines) {
  struct Case {
    std::string block;
    int status;
    std::string text;
    size_t headers;
  };
  // The last column counts distinct names. A block without a status gives 0, and spaces around a
  // value are removed while those inside it stay.
  std::vector<Case> cases = {
      {"NATS/1.0 503\r\n\r\n", 503, "", 0},
      {"NATS/1.0 404 No Messages\r\n\r\n", 404, "No Messages", 0},
      {"NATS/1.0 100 Idle Heartbeat\r\nNats-Last-Consumer: 5\r\n\r\n", 100, "Idle Heartbeat", 1},
      {"NATS/1.0\r\nk:   spaced value  \r\n\r\n", 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Message m;
    ASSERT_FALSE(ParseHeaderBlock(c.block, m));
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.status_text, c.text);
    EXPECT_EQ(m.headers.size(), c.headers);
  }
  Message m;
  ASSERT_FALSE(ParseHeaderBlock("NATS/1.0\r\nk:   spaced value  \r\n\r\n", m));
  EXPECT_EQ(m.headers.Get("k"), "spaced value");
  EXPECT_TRUE(ParseHeaderBlock("HTTP/1.1 200\r\n\r\n", m));
  EXPECT_TRUE(ParseHeaderBlock("NATS/1.0 abc\r\n\r\n", m));
}

TEST(HeaderBlockTest, ValidationRefusesWhatWouldBreakTheBlock) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // An empty value is fine, an empty name is not. The value "v\r\nX: y" would be written as two
  // lines and read back as a second header X, and a colon in a name would move the point where
  // name and value divide.
  std::vector<Case> cases = {
      {"traceparent", "00-x", true}, {"Nats-Msg-Id", "", true}, {"", "v", false},
      {"a:b", "v", false},           {"a b", "v", false},       {"k", "v\r\nX: y", false},
      {"k", "line\nbreak", false},   {"k\r\n", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Headers h;
    h.Add(c.name, c.value);
    // ValidateHeaders returns an error that tests true on failure, so the negation means accepted.
    EXPECT_EQ(!ValidateHeaders(h), c.ok);
  }
}

TEST(HeadersTest, SetReplacesAndEraseRemoves) {
  Headers h;
  h.Add("a", "1");
  h.Add("a", "2");
  h.Set("a", "3");
  EXPECT_EQ(*h.Values("a"), std::vector<std::string>{"3"});
  EXPECT_TRUE(h.Erase("a"));
  EXPECT_FALSE(h.Erase("a"));
  EXPECT_FALSE(h.Has("a"));
  // Get gives an empty string for a missing name as well as for an empty value; Has tells them
  // apart.
  EXPECT_EQ(h.Get("a"), "");
}

std::string Name(int i) {
  std::string s = "n";
  s += std::to_string(i);
  return s;
}

TEST(HeadersTest, ManyNamesKeepOrderAndLookUpsAfterErase) {
  // Past the size where names are indexed, lookups, repeats and erasing
  // behave as with a few names.
  Headers h;
  for (int i = 0; i < 100; ++i) h.Add(Name(i), std::to_string(i));
  h.Add("n7", "again");
  // The second value for n7 adds no name.
  EXPECT_EQ(h.size(), 100u);
  EXPECT_EQ(*h.Values("n7"), (std::vector<std::string>{"7", "again"}));
  EXPECT_TRUE(h.Erase("n3"));
  EXPECT_FALSE(h.Has("n3"));
  EXPECT_EQ(h.Get("n99"), "99");
  EXPECT_EQ(h.Get("n4"), "4");
  h.Set("n50", "x");
  EXPECT_EQ(*h.Values("n50"), std::vector<std::string>{"x"});
  EXPECT_EQ(h.Keys().front(), "n0");
  // With n3 gone, n4 moves up to position 3, so the others keep their order.
  EXPECT_EQ(h.Keys()[3], "n4");
  // Erases n4 to n93, which leaves the first three names and the last six.
  for (int i = 0; i < 90; ++i) h.Erase(Name(i + 4));
  EXPECT_EQ(h.Keys(),
            (std::vector<std::string>{"n0", "n1", "n2", "n94", "n95", "n96", "n97", "n98", "n99"}));
  EXPECT_EQ(h.Get("n97"), "97");
  Headers copy;
  for (const auto& k : h.Keys()) copy.Add(k, h.Get(k));
  // A container that grew and shrank must equal one that was never large. Copying with Get is
  // enough here, as each name left has a single value.
  EXPECT_EQ(copy, h);
}

}  // namespace
}  // namespace brannow::nats::detail
