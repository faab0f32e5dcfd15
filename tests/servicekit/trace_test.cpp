/*
 * Checks how trace context is read from NATS message headers. The carrier tests use
 * natsHeaderCarrier directly, while the extraction tests install a RecordingPropagator that reads
 * "traceparent" through the carrier and stores it in the returned Context under kTraceKey. Finding
 * that key therefore shows that the installed propagator ran and saw the value. The propagator is
 * process-wide, so a test that installs one has to reset it before the next test runs.
 */
#include "servicekit/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "servicekit/otel.h"

namespace brannow {
namespace {

// Contexts are keyed by this variable's address; its value plays no part.
const int kTraceKey = 0;

// Records what it saw and marks the context it returns.
class RecordingPropagator : public TextMapPropagator {
 public:
  // Each call overwrites seen and keys, so they describe the latest extraction only. With no
  // traceparent the context comes back without kTraceKey.
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    seen = carrier.Get("traceparent");
    keys = carrier.Keys();
    if (seen.empty()) return ctx;
    return WithValue(ctx, &kTraceKey, seen);
  }
  // Mutable because Extract is const and the propagator is installed through a pointer to const.
  mutable std::string seen;
  mutable std::vector<std::string> keys;
};

class PropagatorScope {
 public:
  explicit PropagatorScope(std::shared_ptr<const TextMapPropagator> p) {
    SetTextMapPropagator(std::move(p));
  }
  // Resets to null instead of bringing back an earlier propagator, so scopes must not be nested.
  // It also runs when a failed ASSERT leaves the test early.
  ~PropagatorScope() { SetTextMapPropagator(nullptr); }
};

nats::Message WithHeaders(std::initializer_list<std::pair<const char*, const char*>> hs) {
  nats::Message m;
  m.has_headers = true;
  // Add keeps repeated names, so one header can be given several values in order.
  for (auto& [k, v] : hs) m.headers.Add(k, v);
  return m;
}

TEST(HeaderCarrierTest, GetAndKeysAreExact) {
  nats::Message m = WithHeaders({{"traceparent", "00-a-b-01"},
                                 {"traceparent", "second"},
                                 {"Baggage", "k=v"},
                                 {"tracestate", "x=1"}});
  natsHeaderCarrier c(&std::as_const(m.headers));
  EXPECT_EQ(c.Get("traceparent"), "00-a-b-01");  // the first value
  EXPECT_EQ(c.Get("Traceparent"), "");
  EXPECT_EQ(c.Get("baggage"), "");
  EXPECT_EQ(c.Get("Baggage"), "k=v");
  auto keys = c.Keys();
  // Sorting frees the check from the order of Keys. The repeated traceparent is listed once, and
  // "Baggage" comes first because capitals sort before lower case.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"Baggage", "traceparent", "tracestate"}));
}

TEST(HeaderCarrierTest, NoHeaders) {
  natsHeaderCarrier c(static_cast<const nats::Headers*>(nullptr));
  EXPECT_EQ(c.Get("traceparent"), "");
  EXPECT_TRUE(c.Keys().empty());
  c.Set("traceparent", "x");  // ignored, no crash
  EXPECT_EQ(c.Get("traceparent"), "");
}

TEST(HeaderCarrierTest, SetReplacesAllValues) {
  nats::Headers h;
  h.Add("traceparent", "a");
  h.Add("traceparent", "b");
  // The carrier writes through to h, so the result is checked on h itself: "a" and "b" are both
  // gone.
  natsHeaderCarrier c(&h);
  c.Set("traceparent", "c");
  ASSERT_NE(h.Values("traceparent"), nullptr);
  EXPECT_EQ(*h.Values("traceparent"), std::vector<std::string>{"c"});
}

TEST(ExtractTest, DefaultPropagatorReturnsTheContextUnchanged) {
  const int parentKey = 0;
  Context parent = WithValue(Context::Background(), &parentKey, 7);
  // The header is a well-formed traceparent, so the missing trace value is due to the default
  // propagator and not to bad input.
  nats::Message m = WithHeaders({{"traceparent",
                                  "00-0af7651916cd43dd8448eb211c80319c-"
                                  "b7ad6b7169203331-01"}});
  Context got = ExtractNatsTraceContext(parent, m);
  ASSERT_NE(got.Value(&parentKey), nullptr);
  EXPECT_EQ(std::any_cast<int>(*got.Value(&parentKey)), 7);
  EXPECT_EQ(got.Value(&kTraceKey), nullptr);
  EXPECT_FALSE(got.Done());
}

TEST(ExtractTest, InstalledPropagatorReadsTheMessageHeaders) {
  auto prop = std::make_shared<RecordingPropagator>();
  PropagatorScope scope(prop);

  Context got =
      ExtractNatsTraceContext(Context::Background(), WithHeaders({{"traceparent", "00-x-y-01"}}));
  ASSERT_NE(got.Value(&kTraceKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*got.Value(&kTraceKey)), "00-x-y-01");

  // A capitalised name is a different header: no remote parent.
  got = ExtractNatsTraceContext(Context::Background(), WithHeaders({{"Traceparent", "00-x-y-01"}}));
  EXPECT_EQ(got.Value(&kTraceKey), nullptr);
  // The recorded key proves that the propagator did run, so the missing value comes from the
  // case-sensitive lookup.
  EXPECT_EQ(prop->keys, std::vector<std::string>{"Traceparent"});

  // A message without a header block.
  got = ExtractNatsTraceContext(Context::Background(), nats::Message{});
  EXPECT_EQ(got.Value(&kTraceKey), nullptr);
  // Had Extract not run again, keys would still hold "Traceparent" from the call before.
  EXPECT_TRUE(prop->keys.empty());
}

TEST(ExtractTest, ResettingRestoresTheNoopPropagator) {
  SetTextMapPropagator(std::make_shared<RecordingPropagator>());
  SetTextMapPropagator(nullptr);
  // Resetting with null must still leave an object that callers can use without a null check.
  ASSERT_NE(GetTextMapPropagator(), nullptr);
  Context got =
      ExtractNatsTraceContext(Context::Background(), WithHeaders({{"traceparent", "00-x-y-01"}}));
  EXPECT_EQ(got.Value(&kTraceKey), nullptr);
}

TEST(OtelFacadeTest, ForwardsExtraction) {
  auto prop = std::make_shared<RecordingPropagator>();
  PropagatorScope scope(prop);
  // Goes through the otel namespace and must reach the same installed propagator.
  Context got = otel::ExtractNatsTraceContext(Context::Background(),
                                              WithHeaders({{"traceparent", "00-x-y-01"}}));
  ASSERT_NE(got.Value(&kTraceKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*got.Value(&kTraceKey)), "00-x-y-01");
}

}  // namespace
}  // namespace brannow
