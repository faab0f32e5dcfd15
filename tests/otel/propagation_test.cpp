/*
 * Checks how traceparent, tracestate and baggage texts are parsed, written back and carried in
 * headers. The table tests hand header texts to the parsers and compare the outcome, while the
 * propagator tests run Extract and Inject over an in-memory map of headers. Several inputs are
 * built to sit exactly on a limit or one step past it, so their lengths and counts matter. The
 * last test replaces the process-wide propagator and must put null back, because later tests in
 * the same process would otherwise see it.
 */
#include "otel/propagation.h"

#include <gtest/gtest.h>

#include <map>

#include "otel/baggage.h"
#include "otel/span_context.h"
#include "otel/trace.h"

namespace brannow::otel {
namespace {

// Both ids are lowercase because they serve twice: as header input and as the expected output of
// Hex().
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpan[] = "00f067aa0ba902b7";

// "k0=v,k1=v,...": n members.
std::string Members(int n) {
  // Members(2) gives "k0=v,k1=v" and Members(0) an empty string. The keys are all different, so a
  // long list runs into a count limit and never into a rule about repeated keys.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.append("k").append(std::to_string(i)).append("=v");
  }
  return out;
}

// Keeps headers in an ordered map and matches names exactly, so "Traceparent" is not found under
// "traceparent". An absent name reads as an empty string, the same as a header that was set to
// nothing.
class MapCarrier : public TextMapCarrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string> m = {}) : m_(std::move(m)) {}
  std::string Get(std::string_view key) const override {
    // The key is copied because a std::map with the default comparison can only be searched with
    // its own key type.
    auto it = m_.find(std::string(key));
    return it == m_.end() ? std::string() : it->second;
  }
  void Set(std::string_view key, std::string_view value) override {
    m_[std::string(key)] = std::string(value);
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : m_) out.push_back(k);
    return out;
  }
  // Public so that a test can compare all written headers at once, or see that none were written.
  std::map<std::string, std::string> m_;
};

TEST(TraceparentTest, Table) {
  // The part between version and flags is 51 characters: 32 and 16 hex digits and three dashes.
  // With two digits on either side the text comes to 55.
  const std::string base = std::string("-") + kTrace + "-" + kSpan + "-";
  struct Case {
    std::string text;
    bool ok;
    uint8_t flags = 0;
  };
  // The row with flags "09" shows that bits besides the sampled one survive: 9 is 8 + 1 and must
  // come back as 9. Most refused rows break a single rule, such as an all-zero id, uppercase hex,
  // a one-digit field or a leading blank.
  const Case cases[] = {
      {"00" + base + "01", true, 1},
      {"00" + base + "00", true, 0},
      {"00" + base + "09", true, 9},
      // Later versions: longer texts with a "-" after the flags are read.
      {"01" + base + "01", true, 1},
      {"cc" + base + "01-what-the-future-holds", true, 1},
      {"cc" + base + "01x", false},
      {"00" + base + "01-extra", false},  // version 00 is exactly 55 characters
      {"ff" + base + "01", false},
      {"0" + base + "01", false},
      {"00" + base + "1", false},
      {"00-" + std::string(32, '0') + "-" + kSpan + "-01", false},
      {"00-" + std::string(kTrace) + "-" + std::string(16, '0') + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpan) + "-01", false},
      {"00" + base + "0G", false},
      {"00_" + std::string(kTrace) + "-" + kSpan + "-01", false},
      {" 00" + base + "01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto tp = ParseTraceparent(c.text);
    // An ASSERT, because the accepted rows dereference the result below. It ends the whole table
    // at the first mismatch.
    ASSERT_EQ(tp.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(tp->trace_id.Hex(), kTrace);
    EXPECT_EQ(tp->span_id.Hex(), kSpan);
    EXPECT_EQ(tp->flags, c.flags) << c.text;
  }
}

TEST(TraceStateTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string header;  // written back
  };
  // The list may hold 32 members, so these two lie on either side of the limit. One member too
  // many refuses the whole list instead of cutting it short.
  const std::string thirtyTwo = Members(32), thirtyThree = Members(33);
  // Blanks around a member are dropped but those inside a value stay. A value may have 256
  // characters and not 257, and the part after "@" in the refused long key has 15 letters where
  // W3C Trace Context allows 14.
  const Case cases[] = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" a=1 ,\t, b=2 ", true, "a=1,b=2"},  // blanks and empty members
      {"tenant1@sys=x,a-b_c*d/e=y", true, "tenant1@sys=x,a-b_c*d/e=y"},
      {"a=with blank", true, "a=with blank"},
      {thirtyTwo, true, thirtyTwo},
      {thirtyThree, false, ""},
      {"A=1", false, ""},
      {"1a=1", false, ""},
      {"a=1,a=2", false, ""},
      {"a", false, ""},
      {"a=", false, ""},
      {"a=x,y", false, ""},
      {"a=b=c", false, ""},
      {"@sys=1", false, ""},
      {"t@=1", false, ""},
      {"t@toolongsystemid=1", false, ""},
      {"a=" + std::string(257, 'v'), false, ""},
      {"a=" + std::string(256, 'v'), true, "a=" + std::string(256, 'v')},
      {std::string(257, 'k') + "=1", false, ""},
  };
  for (const auto& c : cases) {
    auto ts = ParseTraceState(c.text);
    ASSERT_EQ(ts.ok(), c.ok) << c.text;
    // A refused text has no value to write back, so the header column is read only for accepted
    // rows.
    if (c.ok) {
      EXPECT_EQ(ts->Header(), c.header);
    }
  }
}

TEST(BaggageTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> members;
  };
  // Unlike trace state, baggage refuses empty members ("a=1,,b=2" and a trailing comma) but takes
  // an empty value and a repeated key, whose last value wins. The byte from "%FF" is not valid
  // UTF-8 and is replaced by U+FFFD, which is the three bytes ef bf bd.
  const Case cases[] = {
      {"userId=alice,serverNode=DF%2028,isProduction=false",
       true,
       {{"userId", "alice"}, {"serverNode", "DF 28"}, {"isProduction", "false"}}},
      {" a = 1 ;prop1;prop2=x , b=%E2%9C%93", true, {{"a", "1"}, {"b", "\xe2\x9c\x93"}}},
      {"a=%FF", true, {{"a", "\xef\xbf\xbd"}}},  // invalid UTF-8 after decoding
      {"a=1,a=2", true, {{"a", "2"}}},
      {"a=", true, {{"a", ""}}},
      {"a=%zz", false, {}},
      {"a=%4", false, {}},
      {"a=b c", false, {}},
      {"a=\"q\"", false, {}},
      {"=v", false, {}},
      {"k y=v", false, {}},
      {"a=1,,b=2", false, {}},
      {"novalue", false, {}},
      {"a=1;=x", false, {}},
      {"a=1,", false, {}},
  };
  for (const auto& c : cases) {
    auto bag = ParseBaggage(c.text);
    ASSERT_EQ(bag.ok(), c.ok) << c.text.substr(0, 80);
    if (!c.ok) continue;
    // Only keys and values are compared here; the properties after a ";" are checked separately
    // below.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : bag->Members()) got.emplace_back(m.key, m.value);
    EXPECT_EQ(got, c.members) << c.text;
  }
  auto props = ParseBaggage("a=1;p1;p2 = x");
  ASSERT_TRUE(props.ok());
  ASSERT_EQ(props->Members()[0].properties.size(), 2u);
  EXPECT_EQ(props->Members()[0].properties[0].key, "p1");
  // A property without "=" has no value at all, which is kept apart from an empty one.
  EXPECT_EQ(props->Members()[0].properties[0].value, std::nullopt);
  EXPECT_EQ(props->Members()[0].properties[1].value, "x");
  // Written back with the value percent-encoded and the properties kept.
  auto round = ParseBaggage("serverNode=DF%2028;p=1");
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->Header(), "serverNode=DF%2028;p=1");
}

// The limits drop the members that break them, each alone and whole; the
// rest of the header is kept.
TEST(BaggageTest, MembersOverTheLimitsAreDroppedAlone) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> keys;  // kept, in order
  };
  // Longer than 4096 bytes but well under 8192, so it tells a limit on one member from the limit
  // on the header.
  const std::string v5000(5000, 'v');
  // "a=" with this value takes 4002 bytes, and two such members with a comma take 8005. A third
  // would make 12008 and is dropped, while ",d=1" brings the total only to 8009 and still fits.
  const std::string v4000(4000, 'v');
  std::vector<std::string> first180;
  for (int i = 0; i < 180; ++i) first180.push_back(std::string("k").append(std::to_string(i)));
  // Exactly 8192 bytes.
  const std::string full = "a=" + std::string(8190, 'v');
  // In the row where "a" is repeated with a short value, "a" counts as 3 bytes: 3 + 1 + 4002 + 1 +
  // 4002 = 8009, so "c" fits. In the next row the last "a" no longer fits beside "b" and "c", and
  // "a" goes away altogether instead of falling back to 1.
  const Case cases[] = {
      {"a member over 4096 bytes is kept", "a=1,big=" + v5000 + ",z=2", {"a", "big", "z"}},
      {"the member that passes 8192 bytes is dropped, later ones that fit are kept",
       "a=" + v4000 + ",b=" + v4000 + ",c=" + v4000 + ",d=1",
       {"a", "b", "d"}},
      {"a header of exactly 8192 bytes is kept whole", full, {"a"}},
      {"a member alone over 8192 bytes leaves nothing", "a=" + std::string(8191, 'v'), {}},
      {"members past the 180th are dropped", Members(200), first180},
      {"a repeated key takes its last value's size",
       "a=" + v4000 + ",b=" + v4000 + ",a=1,c=" + v4000,
       {"a", "b", "c"}},
      {"a repeated key whose last value does not fit is dropped",
       "a=1,b=" + v4000 + ",c=" + v4000 + ",a=" + v4000,
       {"b", "c"}},
      {"the 180 kept members leave room for a repeated key", Members(181) + ",k0=w", first180},
  };
  for (const auto& c : cases) {
    auto bag = ParseBaggage(c.text);
    ASSERT_TRUE(bag.ok()) << c.name << ": " << bag.error().Message();
    std::vector<std::string> keys;
    for (const auto& m : bag->Members()) keys.push_back(m.key);
    EXPECT_EQ(keys, c.keys) << c.name;
    // What was kept must also be writable within the limit, separators included.
    EXPECT_LE(bag->Header().size(), Baggage::kMaxBytes) << c.name;
  }
  // The value of a repeated key is its last one, also past the member limit.
  auto repeated = ParseBaggage(Members(181) + ",k0=w");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->Get("k0")->value, "w");
  // Kept members are whole: the big one keeps all of its value.
  auto big = ParseBaggage("a=1,big=" + v5000);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Get("big")->value, v5000);
  // A syntax error still refuses the whole header, wherever it is.
  EXPECT_FALSE(ParseBaggage("a=" + v5000 + ",b=" + v5000 + ",c=%zz").ok());
  // Past the part that is read at all, members are dropped unread.
  std::string huge = "a=1";
  while (huge.size() < Baggage::kMaxReadBytes + 100) huge += ",x=" + std::string(1000, 'v');
  // The loop has already passed the read limit by at least 100 bytes, so this bad escape lies
  // beyond it. Had it been read, the whole header would have been refused, as in the check above.
  huge += ",z=%zz";
  auto cut = ParseBaggage(huge);
  ASSERT_TRUE(cut.ok());
  EXPECT_NE(cut->Get("a"), nullptr);
  EXPECT_EQ(cut->Get("z"), nullptr);
}

// Invalid UTF-8 is held as U+FFFD, which is written as nine characters: a
// header read within the limits can outgrow them when written back. Members
// that do not fit are left out whole, so the written header is always one a
// receiver accepts.
TEST(BaggageTest, WrittenHeaderKeepsToTheLimits) {
  // A member of 4078 characters whose 1358 bytes each become "%EF%BF%BD".
  std::string big = "big=";
  // Each "%FF" is three characters when read and nine when written, so the value grows from 4074
  // to 12222 characters and passes 8192.
  for (int i = 0; i < 1358; ++i) big += "%FF";
  auto grown = ParseBaggage("a=1," + big + ",z=2");
  ASSERT_TRUE(grown.ok());
  // All three members are held in memory; the big one is left out only when the header is written.
  ASSERT_EQ(grown->Members().size(), 3u);
  EXPECT_EQ(grown->Header(), "a=1,z=2");
  // With nothing that fits, no header is written at all.
  auto alone = ParseBaggage(big);
  ASSERT_TRUE(alone.ok());
  MapCarrier out;
  BaggagePropagator().Inject(ContextWithBaggage(Context::Background(), *alone), out);
  EXPECT_TRUE(out.m_.empty());

  // Members set in code: no more than 180, no more than 8192 bytes.
  Baggage many;
  // The keys differ, so 200 members are really set and k0 to k179 are expected in the written
  // header.
  for (int i = 0; i < 200; ++i) many.Set({std::string("k").append(std::to_string(i)), "v", {}});
  auto back = ParseBaggage(many.Header());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Members().size(), Baggage::kMaxMembers);
  EXPECT_EQ(back->Members().back().key, "k179");

  Baggage large;
  // Each member takes 3 + 3000 bytes. Two and a comma make 6007, and the third would bring that to
  // 9011, past 8192.
  for (int i = 0; i < 3; ++i) {
    large.Set({std::string("k").append(std::to_string(i)), std::string(3000, 'v'), {}});
  }
  EXPECT_EQ(large.Header().size(), 2 * 3003 + 1);  // the third does not fit
  EXPECT_TRUE(ParseBaggage(large.Header()).ok());
}

TEST(W3CPropagatorTest, ExtractsTheRemoteParentAndBaggage) {
  auto prop = NewW3CPropagator();
  MapCarrier carrier({{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"},
                      {"tracestate", "rojo=1,congo=2"},
                      {"baggage", "user=alice"}});
  Context ctx = prop->Extract(Context::Background(), carrier);
  SpanContext sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.IsValid());
  // The header has no field for this; extracting is what marks the parent as remote.
  EXPECT_TRUE(sc.remote);
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.trace_id.Hex(), kTrace);
  EXPECT_EQ(sc.span_id.Hex(), kSpan);
  EXPECT_EQ(sc.trace_state.Header(), "rojo=1,congo=2");
  ASSERT_NE(BaggageFromContext(ctx).Get("user"), nullptr);
  EXPECT_EQ(BaggageFromContext(ctx).Get("user")->value, "alice");

  // Injecting what was extracted writes the same headers back.
  MapCarrier out;
  // The maps can be compared exactly because the input is already in written form, without blanks,
  // escapes or repeated keys.
  prop->Inject(ctx, out);
  EXPECT_EQ(out.m_, carrier.m_);
}

TEST(W3CPropagatorTest, BadValuesLeaveTheContextAlone) {
  auto prop = NewW3CPropagator();
  const std::string good = std::string("00-") + kTrace + "-" + kSpan + "-01";
  struct Case {
    std::map<std::string, std::string> headers;
    bool parent;
    bool baggage;
    std::string state;
  };
  const std::string longState = Members(33);
  // Parent and baggage are judged independently: bad baggage leaves a good parent in place, and
  // baggage alone is taken without a parent. Trace state depends on the parent, so a valid state
  // beside a garbage traceparent is dropped, while a bad state does not cost a good parent.
  const Case cases[] = {
      {{}, false, false, ""},
      {{{"Traceparent", good}, {"Baggage", "a=1"}}, false, false, ""},  // names are exact
      {{{"traceparent", "garbage"}, {"tracestate", "a=1"}}, false, false, ""},
      {{{"traceparent", good}, {"tracestate", longState}}, true, false, ""},  // state dropped
      {{{"traceparent", good}, {"tracestate", "A=1"}}, true, false, ""},
      {{{"traceparent", good}, {"baggage", "a=%zz"}}, true, false, ""},
      {{{"baggage", "a=1"}}, false, true, ""},
  };
  for (const auto& c : cases) {
    MapCarrier carrier(c.headers);
    Context ctx = prop->Extract(Context::Background(), carrier);
    SpanContext sc = SpanContextFromContext(ctx);
    EXPECT_EQ(sc.IsValid(), c.parent);
    EXPECT_EQ(sc.trace_state.Header(), c.state);
    EXPECT_EQ(!BaggageFromContext(ctx).empty(), c.baggage);
  }
}

TEST(W3CPropagatorTest, ProcessWidePropagatorExtractsNothingUntilSet) {
  MapCarrier carrier({{"traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01"}});
  // Holds only as long as no earlier test in the process has left a propagator set.
  EXPECT_FALSE(
      SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), carrier))
          .IsValid());
  SetTextMapPropagator(NewW3CPropagator());
  EXPECT_TRUE(
      SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), carrier))
          .IsValid());
  // Null brings back the propagator that extracts nothing, both for the check below and for tests
  // that run later.
  SetTextMapPropagator(nullptr);
  EXPECT_FALSE(
      SpanContextFromContext(GetTextMapPropagator()->Extract(Context::Background(), carrier))
          .IsValid());
}

}  // namespace
}  // namespace brannow::otel
