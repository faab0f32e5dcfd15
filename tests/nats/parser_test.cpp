/*
 * Feeds hand-written NATS byte streams to Parser and compares what comes out with lists of
 * expected events. Recorder is the receiving end: it turns callbacks into lines of text, and its
 * limited_sid and limit fields decide how large a message the parser may deliver. A table of valid
 * exchanges is replayed with the bytes split in many ways, since a stream can break anywhere.
 * Further tests cover size limits, malformed lines, skipped messages and server error texts. A
 * Parser carries its buffer, payload limit and failed state from one Feed to the next, so cases
 * that must not affect each other get their own.
 */
#include "nats/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nats/protocol.h"

namespace brannow::nats {
namespace {

// Writes every event as one line of text, so sequences compare easily.
class Recorder : public ParserEvents {
 public:
  std::vector<std::string> events;
  void OnInfo(const ServerInfo& info) override {
    events.push_back("INFO max_payload=" + std::to_string(info.max_payload) +
                     " headers=" + std::to_string(info.headers) +
                     " urls=" + std::to_string(info.connect_urls.size()));
  }
  void OnMsg(uint64_t sid, Message m) override {
    std::string e = "MSG " + m.subject + " sid=" + std::to_string(sid) + " reply=" + m.reply +
                    " data=" + m.data;
    // Tells an HMSG from a MSG: a header block without a status still adds status=0, a plain MSG
    // adds nothing.
    if (m.has_headers) {
      e += " status=" + std::to_string(m.status);
      for (const auto& [k, vs] : m.headers) {
        for (const auto& v : vs) e += " " + k + ":" + v;
      }
    }
    events.push_back(e);
  }
  void OnPing() override { events.push_back("PING"); }
  void OnPong() override { events.push_back("PONG"); }
  void OnOk() override { events.push_back("+OK"); }
  void OnErr(const std::string& text) override { events.push_back("-ERR " + text); }
  void OnBadHeaders(const std::string& subject, const Error& why) override {
    events.push_back("BAD " + subject);
    bad_why = why.Message();
  }
  // Messages on limited_sid may have at most limit bytes.
  size_t MessageLimit(uint64_t sid) override { return sid == limited_sid ? limit : SIZE_MAX; }
  void OnTooLarge(uint64_t sid, const std::string& subject, size_t size) override {
    events.push_back("TOO LARGE " + subject + " sid=" + std::to_string(sid) +
                     " size=" + std::to_string(size));
  }
  // Kept out of events, so the exchange table can expect "BAD bad" without fixing the wording of
  // the reason.
  std::string bad_why;
  // With these defaults no message is too large: even sid 0, which matches, gets SIZE_MAX.
  uint64_t limited_sid = 0;
  size_t limit = SIZE_MAX;
};

// One exchange per kind of server message, with the events it must give.
struct Exchange {
  std::string name;
  std::string bytes;
  std::vector<std::string> events;
};

// The sizes must agree with the bytes. In the HMSG with a reply, the header block is 10 bytes for
// NATS/1.0 and its CRLF, 6 for "A: b" and its CRLF and 2 for the blank line, so 18; xyz makes the
// total 21. The CRLF that closes a message counts in neither size. The INFO comes first and lowers
// the limit to 2048 for the joined stream, so later entries must stay within that.
const std::vector<Exchange> kExchanges = {
    {"INFO",
     "INFO {\"max_payload\":2048,\"headers\":true,\"connect_urls\":[\"10.0.0.1:4222\"]}\r\n",
     {"INFO max_payload=2048 headers=1 urls=1"}},
    {"MSG", "MSG foo.bar 7 5\r\nhello\r\n", {"MSG foo.bar sid=7 reply= data=hello"}},
    {"MSG, lower case, with reply, empty body",
     "msg foo.bar 7 _INBOX.x 0\r\n\r\n",
     {"MSG foo.bar sid=7 reply=_INBOX.x data="}},
    {"MSG whose body holds CRLF",
     "MSG bin 1 6\r\na\r\nb\r\n\r\n",
     {"MSG bin sid=1 reply= data=a\r\nb\r\n"}},
    {"MSG with tabs between fields", "MSG\tt\t9\t2\r\nok\r\n", {"MSG t sid=9 reply= data=ok"}},
    {"HMSG with reply and headers",
     "HMSG h 2 reply 18 21\r\nNATS/1.0\r\nA: b\r\n\r\nxyz\r\n",
     {"MSG h sid=2 reply=reply data=xyz status=0 A:b"}},
    {"HMSG with a status only",
     "HMSG st 3 16 16\r\nNATS/1.0 503\r\n\r\n\r\n",
     {"MSG st sid=3 reply= data= status=503"}},
    {"HMSG with a bad header block, skipped", "HMSG bad 4 4 4\r\nXXXX\r\n", {"BAD bad"}},
    {"PING", "PING\r\n", {"PING"}},
    {"PONG", "PONG\r\n", {"PONG"}},
    {"+OK", "+OK\r\n", {"+OK"}},
    {"-ERR", "-ERR 'Authorization Violation'\r\n", {"-ERR authorization violation"}},
    {"-ERR without quotes", "-ERR Stale Connection\r\n", {"-ERR stale connection"}},
};

// Feeds the pieces in order; every Feed must succeed and nothing may be left.
std::vector<std::string> FeedPieces(const std::vector<std::string_view>& pieces) {
  Recorder r;
  Parser p;
  for (auto piece : pieces) {
    Error err = p.Feed(piece, r);
    // EXPECT, because a failing ASSERT returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(p.Buffered(), 0u);
  return r.events;
}

// Whole, in two pieces at every byte, and one byte at a time.
void ExpectSameEventsWhateverTheSplit(std::string_view bytes,
                                      const std::vector<std::string>& events) {
  EXPECT_EQ(FeedPieces({bytes}), events);
  // The cut runs from 0 up to and including the size, so the first and last rounds pass an empty
  // piece, which Feed must accept.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A failure leaves this helper at the first bad cut but not the calling test, so the remaining
    // exchanges still run.
    ASSERT_EQ(FeedPieces({bytes.substr(0, cut), bytes.substr(cut)}), events);
  }
  std::vector<std::string_view> bytewise;
  for (size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
  EXPECT_EQ(FeedPieces(bytewise), events);
}

TEST(ParserTest, EveryKindOfMessageGivesTheSameEventsWhateverTheSplit) {
  std::string all;
  std::vector<std::string> all_events;
  for (const auto& x : kExchanges) {
    SCOPED_TRACE(x.name);
    ExpectSameEventsWhateverTheSplit(x.bytes, x.events);
    all += x.bytes;
    all_events.insert(all_events.end(), x.events.begin(), x.events.end());
  }
  // And all of them back to back, as one stream.
  ExpectSameEventsWhateverTheSplit(all, all_events);
}

// The limit is inclusive, and for an HMSG it bounds headers and body together: 12 header bytes and
// the 4 of abcd make 16.
TEST(ParserTest, AMessageOfExactlyMaxPayloadIsRead) {
  const std::string body(16, 'z');
  Recorder r;
  Parser p(16);
  ASSERT_FALSE(
      p.Feed("MSG a 1 16\r\n" + body + "\r\nHMSG a 1 12 16\r\nNATS/1.0\r\n\r\nabcd\r\n", r));
  EXPECT_EQ(r.events, (std::vector<std::string>{"MSG a sid=1 reply= data=" + body,
                                                "MSG a sid=1 reply= data=abcd status=0"}));
}

TEST(ParserTest, BadSizesAndLinesAreProtocolErrorsBeforeAnyArithmetic) {
  struct Case {
    std::string in;
    std::string error;  // part of the error text
  };
  // 2^64 - 2 and 2^64 - 1 still fit in 64 bits, but adding 2 for the closing CRLF would wrap them
  // to 0 and 1, which look like tiny messages. 2^64 itself does not fit, so it already fails as a
  // number. Without an INFO the limit is 1048576, which makes 1048577 the smallest size refused.
  const std::vector<Case> cases = {
      // Sizes near the top of the integer range once wrapped the arithmetic.
      {"MSG a 1 18446744073709551614\r\n", "exceeds max_payload"},
      {"MSG a 1 18446744073709551615\r\nx", "exceeds max_payload"},
      {"MSG a 1 18446744073709551616\r\n", "bad message size"},
      {"HMSG a 1 18446744073709551614 18446744073709551614\r\n", "exceeds max_payload"},
      {"HMSG a 1 18446744073709551615 3\r\nabc\r\n", "header larger than message"},
      {"HMSG a 1 10 5\r\n", "header larger than message"},
      // Bounded by the announced max_payload, not buffered whole.
      {"MSG a 1 1000000000000\r\n", "exceeds max_payload 1048576"},
      {"MSG a 1 1048577\r\n", "exceeds max_payload"},
      {"MSG a 1 -1\r\n", "bad message size"},
      {"MSG a 1 +3\r\nabc\r\n", "bad message size"},
      {"MSG a 1 \r\n", "bad MSG line"},
      {"MSG a x 3\r\nabc\r\n", "bad sid"},
      {"MSG a 1 2 3 4\r\n", "bad MSG line"},
      {"HMSG a 1 x 3\r\nabc\r\n", "bad header size"},
      {"MSG a 1 3\r\nabcXY", "not followed by CRLF"},
      {"INFO {\"max_payload\":-1}\r\n", "max_payload out of range"},
      {"INFO {\"max_payload\":0}\r\n", "max_payload out of range"},
      {"INFO {\"max_payload\":18446744073709551615}\r\n", "max_payload out of range"},
      {"INFO {\"max_payload\":1e9}\r\n", "max_payload is not an integer"},
      {"INFO {\"max_payload\":134217728}\r\n", "max_payload out of range"},
      {"INFO {nope\r\n", "bad INFO"},
      {"HELLO\r\n", "unknown operation"},
      {std::string(70 * 1024, 'x'), "control line too long"},
      {"MSG " + std::string(70 * 1024, 'a') + " 1 1\r\n", "control line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    Recorder r;
    Parser p;
    Error err = p.Feed(c.in, r);
    ASSERT_TRUE(err);
    // Searching from position 0 with rfind can match at the start alone, so this tests the prefix.
    EXPECT_EQ(err.Message().rfind("nats: protocol error: ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(p.Buffered(), 0u);
    // It stays failed: nothing more is read from this stream.
    EXPECT_TRUE(p.Feed("PING\r\n", r));
    EXPECT_TRUE(r.events.empty());
    // The same error when the bytes come one at a time (but for the long
    // lines, to keep this quick).
    if (c.in.size() > 1000) continue;
    // The loop stops at the first error, because later calls would fail as well. Each substr is a
    // temporary that ends with its Feed call, so the parser must hold its own copy of an
    // unfinished line.
    Parser bytewise;
    Error first;
    for (size_t i = 0; i < c.in.size() && !first; ++i) first = bytewise.Feed(c.in.substr(i, 1), r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), err.Message());
    EXPECT_TRUE(r.events.empty());
  }
}

// A new limit holds from the next message on, even within one Feed: the 4-byte MSG behind the INFO
// is measured against 4, not against the 1 MiB given to the constructor.
TEST(ParserTest, AnInfoChangesTheLimitForWhatFollows) {
  Recorder r;
  Parser p(1024 * 1024);
  ASSERT_FALSE(p.Feed("INFO {\"max_payload\":4}\r\nMSG a 1 4\r\nabcd\r\n", r));
  EXPECT_EQ(p.MaxPayload(), 4);
  // An INFO without max_payload (a cluster update) keeps the limit.
  ASSERT_FALSE(p.Feed("INFO {\"connect_urls\":[]}\r\n", r));
  EXPECT_EQ(p.MaxPayload(), 4);
  // The control line is enough to fail; no body has been sent yet.
  Error err = p.Feed("MSG a 1 5\r\n", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("message size 5 exceeds max_payload 4"), std::string::npos)
      << err.Message();
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[1], "MSG a sid=1 reply= data=abcd");
}

TEST(ParserTest, AMessageOverTheReceiversLimitIsReadPastWithoutBeingKept) {
  // Sid 5 takes at most 10 bytes: its 3 MB message is dropped as it comes,
  // the messages around it (and a fitting one on sid 5) are read as usual.
  const std::string big(3 * 1024 * 1024, 'b');
  // The total of an HMSG includes its 12-byte header block, so 12 bytes fewer of big follow and
  // the total stays 3145728. That total is also the size OnTooLarge reports.
  const std::string stream = "MSG a 1 2\r\nok\r\nHMSG _R.1 5 12 " + std::to_string(big.size()) +
                             "\r\nNATS/1.0\r\n\r\n" + big.substr(12) +
                             "\r\nMSG _R.2 5 3\r\nfit\r\nPING\r\n";
  const std::vector<std::string> want = {"MSG a sid=1 reply= data=ok",
                                         "TOO LARGE _R.1 sid=5 size=" + std::to_string(big.size()),
                                         "MSG _R.2 sid=5 reply= data=fit", "PING"};
  for (size_t piece : {size_t{64 * 1024}, size_t{1000}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Recorder r;
    r.limited_sid = 5;
    r.limit = 10;
    // Under the default limit of 1 MiB the big message would be a protocol error and end the
    // stream, instead of being passed over for its receiver alone.
    Parser p(64 * 1024 * 1024);
    size_t most = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_FALSE(p.Feed(std::string_view(stream).substr(at, piece), r));
      most = std::max(most, p.Buffered());
    }
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(p.Buffered(), 0u);
    // Nothing of the big message was held, beyond the piece it came in.
    if (piece < stream.size()) {
      // The spare 64 bytes leave room for an unfinished control line from the piece before. The
      // round with the whole stream in one piece is left out, as that piece contains the big
      // message anyway.
      EXPECT_LE(most, piece + 64);
    }
  }
  // The bytes after a dropped message must still be its CRLF.
  Recorder r;
  r.limited_sid = 5;
  r.limit = 1;
  Parser p;
  // abc is 3 bytes against a limit of 1, so it is dropped, and XY then stands where the CRLF
  // belongs.
  Error err = p.Feed("MSG a 5 3\r\nabcXY", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not followed by CRLF"), std::string::npos) << err.Message();
}

TEST(ParserTest, HeaderBlocksWithTooManyFieldsAreSkippedWithAClearReason) {
  auto block = [](size_t fields) {
    std::string b = "NATS/1.0\r\n";
    for (size_t i = 0; i < fields; ++i) {
      b += 'N';
      b += std::to_string(i);
      b += ": v\r\n";
    }
    return b + "\r\n";
  };
  // At the limit, one past it and far past it. The 170000 fields take about 1.9 MB, more than the
  // default payload limit, hence the 64 MiB given to the parser.
  for (size_t fields : {detail::kMaxHeaderFields, detail::kMaxHeaderFields + 1, size_t{170000}}) {
    SCOPED_TRACE(fields);
    const std::string b = block(fields);
    Recorder r;
    Parser p(64 * 1024 * 1024);
    ASSERT_FALSE(p.Feed("HMSG s 1 " + std::to_string(b.size()) + " " +
                            std::to_string(b.size() + 1) + "\r\n" + b + "x\r\nPING\r\n",
                        r));
    ASSERT_EQ(r.events.size(), 2u);
    // A refused block costs one message, not the stream: reading goes on right behind it.
    EXPECT_EQ(r.events[1], "PING");
    if (fields <= detail::kMaxHeaderFields) {
      EXPECT_EQ(r.events[0].rfind("MSG s sid=1 reply= data=x status=0 N0:v N1:v", 0), 0u);
    } else {
      EXPECT_EQ(r.events[0], "BAD s");
      EXPECT_EQ(r.bad_why, "nats: header block has more than 1024 fields");
    }
  }
}

TEST(ParserTest, ServerErrorTextsAreCleanedAndCut) {
  Recorder r;
  Parser p;
  // The colour sequence must go as a whole; dropping just its escape byte would leave [31m in the
  // text. The other control byte and the quotes go too, and the letters are lowered.
  std::string in = "-ERR 'Bad\x1b[31m Thing\x01'\r\n-ERR '";
  // 60000 bytes still fit in a control line, unlike the 70 KiB lines refused above, so the text
  // gets as far as being cut.
  in.append(60000, 'e');
  in.append("'\r\n");
  ASSERT_FALSE(p.Feed(in, r));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], "-ERR bad thing");
  // 5 is the length of the "-ERR " that Recorder adds. The 1024 bytes include the note about the
  // cut.
  EXPECT_LE(r.events[1].size(), 5 + 1024u);
  EXPECT_NE(r.events[1].find("[cut: 60000 bytes in all]"), std::string::npos);
}

TEST(ParserTest, ServerInfoReadsTheFieldsItUses) {
  // The unused server_id does no harm, and the number among the URLs is passed over rather than
  // failing the whole INFO.
  auto info = ParseServerInfo(
      R"({"server_id":"x","max_payload":67108864,"headers":true,"tls_required":true,)"
      R"("auth_required":true,"connect_urls":["a:1",2,"b:2"]})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->max_payload, 64 * 1024 * 1024);
  EXPECT_TRUE(info->max_payload_given);
  EXPECT_TRUE(info->headers && info->tls_required && info->auth_required);
  EXPECT_EQ(info->connect_urls, (std::vector<std::string>{"a:1", "b:2"}));
  auto bare = ParseServerInfo("{}");
  ASSERT_TRUE(bare.ok());
  // This flag tells the 1 MiB default from a value the server sent, a difference that matters when
  // a later INFO without the field must keep the current limit.
  EXPECT_FALSE(bare->max_payload_given);
  EXPECT_EQ(bare->max_payload, 1024 * 1024);
  EXPECT_FALSE(ParseServerInfo("[]").ok());
}

}  // namespace
}  // namespace brannow::nats
