/*
 * Runs the OTLP exporter against local HTTP and TLS servers and checks what it sends, when it
 * tries again and what it reports. Spans come from a real tracer through TwoSpans, MakeExporter
 * builds exporters from a map of environment variables with short retry times, and the recorded
 * bodies are read back by protobuf field number. Timing checks leave slack for slow machines, but
 * their intervals, budgets and deadlines are chosen together, so changing one can empty a test of
 * its meaning. An Error converts to true when something failed, so ASSERT_FALSE on an export means
 * that it succeeded.
 */
#include "otlp/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "otel/batch_processor.h"
#include "otel/trace.h"
#include "testing/log_capture.h"
#include "testing/protobuf_wire.h"
#include "testing/recording_http_server.h"
#include "testing/tls_http_server.h"
#include "testing/wait.h"

namespace brannow::otlp {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordedRequest;
using testing::RecordingHTTPServer;
using testing::WireMessage;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window zlib allows, and adding 16 makes it accept only a gzip wrapper, so a
  // zlib or raw deflate body is refused.
  inflateInit2(&zs, 15 + 16);
  // The output has to fit in this 1 MiB, because inflate is called once with Z_FINISH and the
  // buffer is not grown.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  // Z_STREAM_END means the stream was complete and its checksum matched. Damaged or cut input, or
  // output too big for the buffer, gives the marker text instead.
  return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

otel::EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup stays usable after the caller's map is gone.
  // An absent name gives nullopt, which differs from a variable set to an empty string.
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

std::shared_ptr<OTLPHTTPExporter> MakeExporter(const std::string& endpoint,
                                               std::map<std::string, std::string> vars = {},
                                               const LogCapture& log = {},
                                               Duration budget = 500ms) {
  auto o = ExporterOptionsFromEnvironment(Env(std::move(vars)), endpoint, log.Log());
  // These replace the retry times taken from the options so that tests finish quickly. Without
  // jitter the pauses are predictable, and the 500 ms default budget leaves room for several of at
  // most 100 ms.
  o.retry.initial_interval = 50ms;
  o.retry.max_interval = 100ms;
  o.retry.max_elapsed = budget;
  o.retry.jitter = 0;
  auto e = OTLPHTTPExporter::New(std::move(o));
  // The streamed message is evaluated only when the check fails, so error() is not asked of a good
  // result.
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? *e : nullptr;
}

// Two spans of one trace, the second a child of the first, through a real
// tracer so ids, parents and times are the ones the SDK makes.
std::vector<otel::SpanData> TwoSpans(std::string* traceHex, std::string* parentHex) {
  // Keeps finished spans in the order in which they end, which is the order the tests later find
  // in the request.
  struct Capture : otel::SpanProcessor {
    void OnEnd(otel::SpanData&& s) override { spans.push_back(std::move(s)); }
    Error ForceFlush(const Context&) override { return {}; }
    Error Shutdown(const Context&) override { return {}; }
    std::vector<otel::SpanData> spans;
  };
  auto cap = std::make_shared<Capture>();
  otel::TracerProviderOptions o;
  o.resource.attributes = {{"service.name", std::string("brannow")}, {"k", int64_t{7}}};
  o.resource.schema_url = otel::kSemConvSchemaURL;
  o.processor = cap;
  auto tp = otel::TracerProvider::New(std::move(o));
  auto tracer = tp->GetTracer("brannow/test", "0.1");
  auto parent =
      tracer->StartSpan("parent", Context::Background(), {otel::SpanKind::kServer, {}, false});
  // One attribute of each kind that AttrTexts can decode. The negative integer is there for its
  // encoding as a varint.
  parent->SetAttribute("s", std::string("text"));
  parent->SetAttribute("b", true);
  parent->SetAttribute("d", 1.5);
  parent->SetAttribute("i", int64_t{-3});
  // The parent reaches the child only through this context; without it the child would start a
  // trace of its own.
  auto child = tracer->StartSpan("child", otel::ContextWithSpan(Context::Background(), parent));
  child->AddEvent("ev", {{"n", int64_t{1}}});
  child->SetStatus(otel::StatusCode::kError, "broke");
  // The child must end first: the body test takes the first exported span to be the child.
  child->End();
  parent->End();
  *traceHex = parent->GetContext().trace_id.Hex();
  *parentHex = parent->GetContext().span_id.Hex();
  return cap->spans;
}

std::string Hex(const std::string& b) {
  static const char* k = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would index in front of the table. A
  // byte 0xaf becomes "af".
  for (unsigned char c : b) out += {k[c >> 4], k[c & 15]};
  return out;
}

// Turns KeyValue messages into text, with the key from field 1 and the value from field 2. The
// letter in front names the field that held the value, so the integer 7 ("i:7") cannot pass for
// the string "7" ("s:7").
std::map<std::string, std::string> AttrTexts(const std::vector<WireMessage>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    WireMessage any = kv.Message(2);
    std::string v;
    if (any.Has(1)) v = "s:" + any.Bytes(1);
    if (any.Has(2)) v = "b:" + std::to_string(any.Number(2));
    // A negative int64 travels as its 64-bit two's complement, so -3 arrives as 2^64 - 3 and the
    // cast turns it back.
    if (any.Has(3)) v = "i:" + std::to_string(static_cast<int64_t>(any.Number(3)));
    if (any.Has(4)) {
      double d;
      uint64_t bits = any.Number(4);
      // The field holds the bit pattern of the double, so the bits are copied; converting the
      // number would give a different value.
      std::memcpy(&d, &bits, sizeof d);
      v = "d:" + std::to_string(d);
    }
    out[kv.Bytes(1)] = v;
  }
  return out;
}

TEST(OTLPExporterTest, BodyCarriesResourceScopeAndSpans) {
  RecordingHTTPServer server;
  auto exp = MakeExporter(server.URL());
  std::string trace, parentID;
  auto spans = TwoSpans(&trace, &parentID);
  ASSERT_EQ(spans.size(), 2u);
  ASSERT_FALSE(exp->Export(Context::Background(), spans));
  ASSERT_EQ(server.RequestCount(), 1u);
  RecordedRequest r = server.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/traces");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.Header("Content-Encoding"), std::nullopt);

  // The nesting is request, field 1 resource spans, field 2 scope spans, field 2 spans. The
  // indexes below follow this path.
  auto req = WireMessage::Parse(r.body);
  ASSERT_TRUE(req);
  auto rss = req->Messages(1);
  ASSERT_EQ(rss.size(), 1u);
  EXPECT_EQ(rss[0].Bytes(3), "https://opentelemetry.io/schemas/1.32.0");
  auto resAttrs = AttrTexts(rss[0].Message(1).Messages(1));
  EXPECT_EQ(resAttrs,
            (std::map<std::string, std::string>{{"service.name", "s:brannow"}, {"k", "i:7"}}));
  auto scopes = rss[0].Messages(2);
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].Message(1).Bytes(1), "brannow/test");
  EXPECT_EQ(scopes[0].Message(1).Bytes(2), "0.1");
  auto ss = scopes[0].Messages(2);
  ASSERT_EQ(ss.size(), 2u);
  // Ended first, exported first: the child.
  const WireMessage& child = ss[0];
  const WireMessage& parent = ss[1];
  EXPECT_EQ(child.Bytes(5), "child");
  EXPECT_EQ(parent.Bytes(5), "parent");
  EXPECT_EQ(Hex(child.Bytes(1)), trace);
  EXPECT_EQ(Hex(parent.Bytes(1)), trace);
  EXPECT_EQ(Hex(parent.Bytes(2)), parentID);
  EXPECT_EQ(Hex(child.Bytes(4)), parentID);
  // A root span leaves the field out altogether instead of sending eight zero bytes.
  EXPECT_FALSE(parent.Has(4));
  EXPECT_EQ(parent.Number(6), 2u);  // SERVER
  EXPECT_EQ(child.Number(6), 1u);   // INTERNAL
  // Wire type 1 is a fixed 64-bit value. The number alone would not show whether the time had been
  // sent as a varint, which a collector would not accept for this field.
  EXPECT_EQ(child.All(7)[0].wire, 1);
  EXPECT_LE(child.Number(7), child.Number(8));
  // The bound is in nanoseconds since the epoch, so a time written in seconds, milliseconds or
  // microseconds would fall far below it.
  EXPECT_GT(child.Number(7), 1'600'000'000'000'000'000u);
  EXPECT_EQ(AttrTexts(parent.Messages(9)),
            (std::map<std::string, std::string>{
                {"s", "s:text"}, {"b", "b:1"}, {"d", "d:1.500000"}, {"i", "i:-3"}}));
  auto events = child.Messages(11);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Bytes(2), "ev");
  EXPECT_EQ(AttrTexts(events[0].Messages(3)), (std::map<std::string, std::string>{{"n", "i:1"}}));
  EXPECT_EQ(child.Message(15).Bytes(2), "broke");
  EXPECT_EQ(child.Message(15).Number(3), 2u);
  // Wire type 5 is a fixed 32-bit value, the type the protocol gives to span flags.
  EXPECT_EQ(child.All(16)[0].wire, 5);
  // 0x001 is the sampled flag and 0x100 says that it is known whether the parent is remote. 0x200,
  // which would say that it is remote, stays clear.
  EXPECT_EQ(child.Number(16), 0x101u);  // sampled, parent known to be local
}

TEST(OTLPExporterTest, PathPrefixGzipAndHeaders) {
  RecordingHTTPServer server;
  LogCapture log;
  struct Case {
    std::string suffix;
    std::map<std::string, std::string> vars;
    std::string target;
    bool gzip;
    std::map<std::string, std::string> headers;
  };
  // A slash at the end of the endpoint is not doubled in the target. The variables for traces win
  // over the general ones, and the header lists are not merged: "x-trace" replaces "x-general". In
  // the list with bad members the good ones are still sent, decoded from "s3cr%3Dt%20x" to "s3cr=t
  // x", while the value that decodes to a line break is left out.
  const Case cases[] = {
      {"/otlp", {}, "/otlp/v1/traces", false, {}},
      {"/otlp/", {}, "/otlp/v1/traces", false, {}},
      {"/", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, "/v1/traces", true, {}},
      {"",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
        {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}},
       "/v1/traces",
       false,
       {}},
      {"",
       {{"OTEL_EXPORTER_OTLP_HEADERS",
         "api-key=s3cr%3Dt%20x, x-b = 2 ,broken,bad%=v,x-c=%0d%0aInjected: 1"}},
       "/v1/traces",
       false,
       {{"api-key", "s3cr=t x"}, {"x-b", "2"}}},
      {"",
       {{"OTEL_EXPORTER_OTLP_HEADERS", "x-general=1"},
        {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-trace=2"}},
       "/v1/traces",
       false,
       {{"x-trace", "2"}}},
  };
  std::string trace, parentID;
  auto spans = TwoSpans(&trace, &parentID);
  size_t n = 0;
  for (const auto& c : cases) {
    auto exp = MakeExporter(server.URL() + c.suffix, c.vars, log);
    ASSERT_FALSE(exp->Export(Context::Background(), spans));
    // The server is shared by all rows, so each export must add exactly one request. A retry would
    // show up here as well.
    ASSERT_EQ(server.RequestCount(), ++n);
    RecordedRequest r = server.Requests().back();
    EXPECT_EQ(r.target, c.target);
    std::string body = r.body;
    if (c.gzip) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      body = Gunzip(body);
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), std::nullopt);
    }
    auto req = WireMessage::Parse(body);
    ASSERT_TRUE(req) << c.target;
    EXPECT_EQ(req->Message(1).Messages(2)[0].Messages(2).size(), 2u);
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r.Header(k), v) << k;
    // Holds for each row: the only one that sets this header also sets the variable that replaces
    // it.
    EXPECT_EQ(r.Header("x-general").has_value(), false);
    EXPECT_EQ(r.Header("Injected"), std::nullopt);
  }
  // Bad members are reported by position, values never.
  EXPECT_THAT(log.All(), HasSubstr("Ignoring malformed member of OTEL_EXPORTER_OTLP_HEADERS"));
  EXPECT_THAT(log.All(), Not(HasSubstr("s3cr")));
  EXPECT_THAT(log.All(), Not(HasSubstr("Injected")));
}

TEST(OTLPExporterTest, RetriesRetryableAnswers) {
  struct Case {
    std::vector<int> statuses;  // answers in turn; the last one repeats
    bool ok;
    size_t requests;
  };
  // 429, 502, 503 and 504 are tried again, while 400 and 500 end the export after one request. A
  // request count of 0 means that no exact number is expected.
  const Case cases[] = {
      {{503, 200}, true, 2}, {{429, 502, 504, 200}, true, 4}, {{400}, false, 1}, {{500}, false, 1},
      {{503}, false, 0},  // until the retry budget is spent
  };
  std::string trace, parentID;
  auto spans = TwoSpans(&trace, &parentID);
  for (const auto& c : cases) {
    // A new server for each case, so that the request count starts at zero.
    RecordingHTTPServer server;
    // Shared and atomic because the handler holds its own copy of the pointer and answers requests
    // while the test thread waits in Export.
    auto count = std::make_shared<std::atomic<size_t>>(0);
    server.RespondWith([count, st = c.statuses](const RecordedRequest&) {
      size_t i = (*count)++;
      // The index stops at the last entry: with {503, 200} the third and later requests would get
      // 200 too.
      return CannedResponse::Status(st[std::min(i, st.size() - 1)]);
    });
    auto exp = MakeExporter(server.URL());
    Error err = exp->Export(Context::Background(), spans);
    EXPECT_EQ(!err, c.ok) << c.statuses[0] << ": " << err.Message();
    if (c.requests) {
      EXPECT_EQ(server.RequestCount(), c.requests) << c.statuses[0];
    } else {
      // Pauses of at most 100 ms in a 500 ms budget allow about five retries, so more than three
      // requests leaves room for a slow machine.
      EXPECT_GT(server.RequestCount(), 3u);
      EXPECT_THAT(err.Message(), HasSubstr("giving up after"));
      EXPECT_THAT(err.Message(), HasSubstr("status 503"));
    }
  }
}

TEST(OTLPExporterTest, RetryAfterIsHonoured) {
  RecordingHTTPServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  server.RespondWith([count](const RecordedRequest&) {
    if ((*count)++ > 0) return CannedResponse::Status(200);
    auto r = CannedResponse::Status(429);
    r.headers.emplace_back("Retry-After", "1");
    return r;
  });
  // The default budget of 500 ms would be used up before the one-second pause that the server asks
  // for.
  auto exp = MakeExporter(server.URL(), {}, {}, 5s);
  std::string trace, parentID;
  ASSERT_FALSE(exp->Export(Context::Background(), TwoSpans(&trace, &parentID)));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The back-off alone is at most 100 ms here, so a gap this long can only come from the header.
  // The missing 50 ms is slack.
  EXPECT_GE(reqs[1].received - reqs[0].received, 950ms);

  // A fixed clock makes the date form exact: 08:49:47 is 10 seconds after it. A date already past
  // means no wait, whereas text that cannot be read, or a negative number, gives no value at all.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:47 GMT", now), std::chrono::seconds(10));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:00 GMT", now), Duration::zero());
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-1", now), std::nullopt);
}

// A collector that answers 503 with "Retry-After: 0" (or any pause shorter
// than the back-off step) gets no more requests than the back-off allows.
TEST(OTLPExporterTest, RetryAfterNeverShortensTheBackOff) {
  RecordingHTTPServer server;
  auto r = CannedResponse::Status(503);
  r.headers.emplace_back("Retry-After", "0");
  server.Respond(r);
  auto o = ExporterOptionsFromEnvironment(Env({}), server.URL(), Logger());
  // Initial and longest interval are equal, so each pause is 200 ms and the gaps between requests
  // can be checked one by one.
  o.retry.initial_interval = 200ms;
  o.retry.max_interval = 200ms;
  o.retry.max_elapsed = 1s;
  o.retry.jitter = 0;
  auto exp = OTLPHTTPExporter::New(std::move(o));
  ASSERT_TRUE(exp.ok());
  std::string trace, parentID;
  Error err = (*exp)->Export(Context::Background(), TwoSpans(&trace, &parentID));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("giving up after"));
  auto reqs = server.Requests();
  // With fewer than two requests the loop below would compare nothing and still pass.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_LE(reqs.size(), 6u);  // 1 s of 200 ms steps
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_GE(reqs[i].received - reqs[i - 1].received, 190ms) << i;
  }
}

// A pause that would outlast the export's deadline is not waited for.
TEST(OTLPExporterTest, NoWaitReachesPastTheExportsDeadline) {
  RecordingHTTPServer server;
  auto r = CannedResponse::Status(429);
  r.headers.emplace_back("Retry-After", "30");
  server.Respond(r);
  // The retry budget is far longer than the 30 s the server asks for, so only the deadline of the
  // context can rule the wait out.
  auto exp = MakeExporter(server.URL(), {}, {}, 2min);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  std::string trace, parentID;
  const auto start = SteadyClock::now();
  Error err = exp->Export(ctx, TwoSpans(&trace, &parentID));
  ASSERT_TRUE(err);
  // The exporter gives up at once, without a second request, and the message keeps the status that
  // caused it.
  EXPECT_THAT(err.Message(), HasSubstr("giving up after 1 attempts"));
  EXPECT_THAT(err.Message(), HasSubstr("status 429"));
  EXPECT_LT(SteadyClock::now() - start, 20s);  // far from the 30 s asked for
  EXPECT_EQ(server.RequestCount(), 1u);
}

// Builds the response by hand. 0x08 is field 1 as a varint, and 0x12 and 0x0a are fields 2 and 1
// with a length. The count and both lengths are written as one byte, so each must stay below 128.
// For 3 and "bad span" the inner part is 08 03 12 08 and eight letters, 12 bytes in all.
std::string PartialSuccessBody(int64_t rejected, const std::string& message) {
  std::string inner;
  inner += '\x08';
  inner += static_cast<char>(rejected);  // small values: one varint byte
  inner += '\x12';
  inner += static_cast<char>(message.size());
  inner += message;
  // 0x1a is field 3 with a length, followed by the length 1 and the letter x. The hex escape ends
  // before that letter because x is not a hex digit.
  std::string body = "\x1a\x01x";  // an unknown field first, skipped
  body += '\x0a';
  body += static_cast<char>(inner.size());
  return body + inner;
}

TEST(OTLPExporterTest, DecodesExportTraceServiceResponse) {
  auto ps = DecodeExportTraceServiceResponse(PartialSuccessBody(3, "bad span"));
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->rejected_spans, 3);
  EXPECT_EQ(ps->error_message, "bad span");
  // An empty body is a valid protobuf message with all fields at their defaults, so it counts as
  // nothing rejected.
  auto empty = DecodeExportTraceServiceResponse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rejected_spans, 0);
  // In turn: a length of 5 with one byte left, a varint field without its value, a group start
  // (wire type 3), and a varint whose last byte still has the continuation bit set.
  for (const std::string& bad : {std::string("\x0a\x05\x08"), std::string("\x08"),
                                 std::string("\x0b"), std::string("\x0a\x02\x08\x80")}) {
    EXPECT_FALSE(DecodeExportTraceServiceResponse(bad)) << Hex(bad);
  }
}

TEST(OTLPExporterTest, PartialSuccessIsLoggedAtMostOnceAMinute) {
  RecordingHTTPServer server;
  auto r = CannedResponse::Status(200);
  r.headers.emplace_back("Content-Type", "application/x-protobuf");
  // The message carries terminal colour codes, which must not reach the log as they are.
  r.body = PartialSuccessBody(3, "span \x1b[31mtoo old\x1b[0m");
  server.Respond(r);
  LogCapture log;
  auto exp = MakeExporter(server.URL(), {}, log);
  std::string trace, parentID;
  const auto spans = TwoSpans(&trace, &parentID);
  // Rejected spans do not make the export fail, so all three calls succeed while only the first is
  // logged.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(exp->Export(Context::Background(), spans));
  auto lines = log.Parsed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "OTLP collector rejected spans of an export");
  EXPECT_EQ(lines[0].obj.at("rejected_spans").as_int64(), 3);
  EXPECT_EQ(lines[0].obj.at("error_message").as_string(), "span too old");  // escapes removed
}

TEST(OTLPExporterTest, ExportsShareOneConnectionAndLongBodiesDoNotFailThem) {
  RecordingHTTPServer server;
  auto exp = MakeExporter(server.URL());
  std::string trace, parentID;
  const auto spans = TwoSpans(&trace, &parentID);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(exp->Export(Context::Background(), spans));
  // A hundred exports one after another use a single kept-alive connection.
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Requests().back().Header("Connection"), std::nullopt);

  // A success with a body past 64 KiB: still a success, and the connection
  // is given up instead of read to the end.
  auto r = CannedResponse::Status(200);
  r.body = std::string(100 * 1024, 'x');
  server.Respond(r);
  ASSERT_FALSE(exp->Export(Context::Background(), spans));
  server.Respond(CannedResponse::Status(200));
  ASSERT_FALSE(exp->Export(Context::Background(), spans));
  // The export with the long body still went over the first connection. That one was then given
  // up, so the export after it had to open the second.
  EXPECT_EQ(server.Connections(), 2u);
  // Shutdown closes it.
  ASSERT_FALSE(exp->Shutdown(Context::Background()));
  // Both connections count: the one given up earlier and the one closed by Shutdown.
  EXPECT_TRUE(server.WaitForClosedByClient(2, 5s));
}

TEST(OTLPExporterTest, CollectorThatNeverAnswersDoesNotHoldTheServiceUp) {
  RecordingHTTPServer server;
  server.Respond(CannedResponse::NeverAnswer());
  LogCapture log;
  // The export timeout is in milliseconds. Each request that gets no answer is cut off after 200
  // ms, which gives the 25 s worked out below for 125 batches.
  auto o = ExporterOptionsFromEnvironment(Env({{"OTEL_EXPORTER_OTLP_TIMEOUT", "200"}}),
                                          server.URL(), log.Log());
  o.retry.initial_interval = 50ms;
  o.retry.jitter = 0;
  auto exp = OTLPHTTPExporter::New(std::move(o));
  ASSERT_TRUE(exp.ok());
  otel::BatchSpanProcessorOptions bo;
  bo.max_queue_size = 64;
  bo.max_export_batch_size = 8;
  bo.schedule_delay = 10ms;
  bo.diag = log.Log();
  // The test keeps its own pointer beside the provider's so that it can read the number of dropped
  // spans.
  auto bsp = std::make_shared<otel::BatchSpanProcessor>(*exp, bo);
  otel::TracerProviderOptions to;
  to.processor = bsp;
  auto tp = otel::TracerProvider::New(std::move(to));
  auto tracer = tp->GetTracer("t");
  // Waiting for the collector, the 125 batches would take 25 s or more of
  // export timeouts; recording that never waits is done long before.
  std::atomic<bool> recorded{false};
  std::thread recorder([&] {
    for (int i = 0; i < 1000; ++i) tracer->StartSpan("s")->End();
    recorded = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return recorded.load(); }, 10s))
      << "recording spans must not wait for the collector";
  recorder.join();
  // 1000 spans are recorded into a queue of 64 while the exporter is stuck, so the surplus is
  // dropped instead of holding the recorder up.
  EXPECT_GT(bsp->Dropped(), 0u);
  // Makes sure an export is really under way before the shutdown is timed.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // A full queue is 8 batches, or 1.6 s of timeouts at 200 ms each. That is more than this
  // deadline, so Shutdown has to give up and say so.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  const auto s0 = SteadyClock::now();
  Error err = tp->Shutdown(ctx);
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Message();
  EXPECT_LT(SteadyClock::now() - s0, 2s);
}

TEST(OTLPExporterTest, HTTPSWithATestCertificate) {
  const auto cert = testing::MakeTestCertificate();
  testing::TLSHTTPServer server(cert);
  const std::string caFile = ::testing::TempDir() + "/otlp-ca.pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before an exporter reads it.
  std::ofstream(caFile) << cert.cert_pem;
  const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/collector";
  std::string trace, parentID;
  auto spans = TwoSpans(&trace, &parentID);

  // Without the certificate the peer is not trusted and nothing is sent.
  auto untrusted = MakeExporter(url);
  Error err = untrusted->Export(Context::Background(), spans);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("certificate verify failed"));
  // The handshake fails before any HTTP is sent, so the server has no request to record.
  EXPECT_TRUE(server.Requests().empty());

  // A handshake on a loaded, sanitized build can take longer than the short
  // retry budget of the other cases.
  auto exp = MakeExporter(url, {{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", caFile}}, {}, 10s);
  Error sent = exp->Export(Context::Background(), spans);
  ASSERT_FALSE(sent) << sent.Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/collector/v1/traces");
  auto body = WireMessage::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  // The path leads to the trace id of the first span, which shows that the body came through TLS
  // intact.
  EXPECT_EQ(Hex(body->Message(1).Messages(2)[0].Messages(2)[0].Bytes(1)), trace);
  std::remove(caFile.c_str());
}

TEST(OTLPExporterTest, BadEndpointsAndTLSMaterialForHTTP) {
  LogCapture log;
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> vars;
    std::string error;  // empty: made
  };
  // Certificate settings on an http endpoint are refused, whether or not the file can be read. On
  // an https endpoint an unreadable CA file is only logged and the exporter is still made.
  // "collector:4318" fails on its scheme because the text before the colon is read as one.
  const Case cases[] = {
      {"http://collector:4318",
       {{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}},
       "the endpoint is an http URL"},
      {"http://collector:4318",
       {{"OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "/nonexistent/k.pem"}},
       "the endpoint is an http URL"},
      {"https://collector:4318", {{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}}, ""},
      {"collector:4318", {}, "scheme must be http or https"},
      {"not a url", {}, "invalid endpoint URL"},
      {"http://collector:4318", {}, ""},
  };
  for (const auto& c : cases) {
    auto o = ExporterOptionsFromEnvironment(Env(c.vars), c.endpoint, log.Log());
    auto e = OTLPHTTPExporter::New(std::move(o));
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.endpoint << ": " << e.error().Message();
    } else {
      // An ASSERT, because error() is read next and exists only on a failed result.
      ASSERT_FALSE(e.ok()) << c.endpoint;
      EXPECT_THAT(e.error().Message(), HasSubstr(c.error));
    }
  }
  // Comes from the https row, whose exporter was made in spite of the unreadable file.
  EXPECT_THAT(log.All(), HasSubstr("Cannot read the file named by OTEL_EXPORTER_OTLP_CERTIFICATE"));
}

}  // namespace
}  // namespace brannow::otlp
