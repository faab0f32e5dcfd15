/*
 * Sends batches of spans to a collector over HTTP, with settings that can be read from environment
 * variables. ExporterOptionsFromEnvironment gathers the options, New checks the endpoint and
 * builds a request that lacks just the body, and Export copies that request, adds the encoded and
 * perhaps gzipped batch and hands it to Send, which repeats it until it succeeds, fails for good
 * or runs out of time. The parsers at the top serve these steps: header lists, Retry-After dates
 * and a minimal protobuf reader for the collector's answer. Shutdown sets an atomic flag that
 * Export tests before anything else.
 */
#include "otlp/exporter.h"

#include <unistd.h>
#include <zlib.h>

#include <strings.h>
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <ctime>
#include <random>
#include <utility>

#include "core/file.h"
#include "core/strings.h"
#include "otlp/proto.h"

namespace brannow::otlp {

namespace {

// The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
// char above 0x7F can be.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "k1=v1,k2=v2" with percent-encoded values. Only the position of a bad
// member is reported: its text may hold a credential.
http::HeaderList ParseHeaders(std::string_view text, const std::string& var, const Logger& diag) {
  http::HeaderList out;
  size_t index = 0;
  while (true) {
    // The text is split at commas before any decoding, so a comma inside a value has to arrive as
    // %2C: "k=a%2Cb" gives one header k with the value "a,b".
    auto comma = text.find(',');
    std::string_view member = TrimBlanks(text.substr(0, comma));
    // Empty members are counted as well, so the reported position matches the text: in "a=1,,b"
    // the malformed member is number 3.
    ++index;
    if (!member.empty()) {
      // The first '=' separates key and value; later ones belong to the value, as in base64
      // padding.
      auto eq = member.find('=');
      std::string_view key = TrimBlanks(member.substr(0, eq));
      std::string value;
      bool ok = eq != std::string_view::npos && !key.empty() &&
                std::all_of(key.begin(), key.end(),
                            [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
      if (ok) {
        auto decoded = PercentDecode(TrimBlanks(member.substr(eq + 1)));
        ok = decoded.has_value();
        if (ok) value = std::move(*decoded);
      }
      // A decoded line break or NUL would forge header lines.
      if (ok && value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) ok = false;
      if (ok) {
        out.emplace_back(std::string(key), std::move(value));
      } else {
        diag.Warn("Ignoring malformed member of " + var, {{"member", static_cast<int64_t>(index)}});
      }
    }
    // This test comes before the removal because comma + 1 would wrap to 0 for npos and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The trace-specific variable when set, else the general one.
std::optional<std::pair<std::string, std::string>> Setting(const otel::EnvLookup& env,
                                                           const std::string& suffix) {
  for (const std::string& name :
       {"OTEL_EXPORTER_OTLP_TRACES_" + suffix, "OTEL_EXPORTER_OTLP_" + suffix}) {
    // The name is returned with the value so that a later warning can say which of the two
    // variables was at fault.
    if (auto v = otel::NonEmpty(env, name)) return std::make_pair(name, *v);
  }
  return std::nullopt;
}

std::optional<std::string> ReadPEMFile(const std::string& var, const std::string& path,
                                       const Logger& diag) {
  constexpr size_t kMax = 1 << 20;
  if (auto text = ReadFile(path, kMax)) return std::move(*text);
  diag.Warn("Cannot read the file named by " + var, {{"path", path}});
  return std::nullopt;
}

// Succeeds only when the whole text is a number that fits an int. After a failure out must not be
// used: "1a" has already stored 1 in it.
bool ReadNumber(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110's preferred date form).
bool ParseIMFFixdate(std::string_view v, std::tm& tm) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length is tested first, which makes the fixed positions below valid. The weekday's letters
  // are not compared with the date.
  if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT") {
    return false;
  }
  auto month = kMonths.find(v.substr(8, 3));
  // The names are three letters each, so a real month starts at a multiple of 3. "Nov" is found at
  // 30 and becomes month 10 (counted from 0), while "anF" is found at 1 and refused.
  if (month == std::string_view::npos || month % 3 != 0) return false;
  int day, year, h, m, sec;
  if (!ReadNumber(v.substr(5, 2), day) || !ReadNumber(v.substr(12, 4), year) ||
      !ReadNumber(v.substr(17, 2), h) || !ReadNumber(v.substr(20, 2), m) ||
      !ReadNumber(v.substr(23, 2), sec)) {
    return false;
  }
  // Second 60 is let through for leap seconds.
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1900) return false;
  tm.tm_mday = day;
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return true;
}

// Texts a collector sends reach a log line cut to this many bytes.
constexpr std::size_t kMaxLoggedText = 1024;

// At most `max` bytes of text, cut before a UTF-8 sequence rather than in it.
std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte that would be dropped, and it exists because the text is longer
  // than max. While it is a continuation byte (10xxxxxx) the cut lies inside a sequence and moves
  // back. With max 1024 and a three-byte character starting at 1023, end becomes 1023. The "..."
  // comes on top of the limit.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Takes seven bits per byte, lowest group first, until a byte without the high bit: 0x96 0x01
// gives 0x16 + (1 << 7) = 150. The bytes read are removed from in, on failure too. Input that ends
// early, or a tenth byte that still announces another, is refused.
bool ReadVarint(std::string_view& in, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    out |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Calls fn(field, wire type, number, bytes) for each field of a protobuf
// message; false for malformed input or when fn returns false.
template <class Fn>
bool ForEachField(std::string_view in, Fn&& fn) {
  while (!in.empty()) {
    uint64_t key = 0;
    if (!ReadVarint(in, key)) return false;
    // A key holds the field number above three bits of wire type: 0x0A is field 1 with wire type
    // 2.
    const auto field = static_cast<uint32_t>(key >> 3);
    const int wire = static_cast<int>(key & 7);
    uint64_t number = 0;
    std::string_view bytes;
    switch (wire) {
      case 0:
        if (!ReadVarint(in, number)) return false;
        break;
      case 1:
      case 5: {
        // Fixed-width values are stepped over without being decoded, so fn sees number 0 and empty
        // bytes for them.
        const std::size_t n = wire == 1 ? 8 : 4;
        if (in.size() < n) return false;
        in.remove_prefix(n);
        break;
      }
      case 2: {
        uint64_t len = 0;
        // The length is compared as 64 bits before it is narrowed to size_t, so a huge one cannot
        // shrink into a plausible one.
        if (!ReadVarint(in, len) || len > in.size()) return false;
        bytes = in.substr(0, static_cast<std::size_t>(len));
        in.remove_prefix(static_cast<std::size_t>(len));
        break;
      }
      default:
        return false;  // groups are not used by OTLP
    }
    // Protobuf has no field number 0. The value has been consumed by now, so fn can ignore a field
    // by returning true.
    if (field == 0 || !fn(field, wire, number, bytes)) return false;
  }
  return true;
}

}  // namespace

OTLPHTTPExporterOptions ExporterOptionsFromEnvironment(const otel::EnvLookup& env,
                                                       std::string endpoint, const Logger& diag) {
  OTLPHTTPExporterOptions o;
  o.endpoint = std::move(endpoint);
  o.diag = diag;
  if (auto s = Setting(env, "HEADERS")) o.headers = ParseHeaders(s->second, s->first, diag);
  if (auto s = Setting(env, "COMPRESSION")) {
    if (s->second == "gzip") {
      o.gzip = true;
    } else if (s->second != "none") {
      diag.Warn("Ignoring unknown compression in " + s->first, {{"value", s->second}});
    }
  }
  if (auto s = Setting(env, "TIMEOUT")) {
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(s->second.data(), s->second.data() + s->second.size(), ms);
    // Trailing text such as "10s" is refused along with zero and negative numbers, and the default
    // timeout stays. The upper limit of 2^40 ms, about 34.8 years, would fit even a 64-bit count
    // of nanoseconds (about 1.1e18).
    if (ec != std::errc() || p != s->second.data() + s->second.size() || ms <= 0 ||
        ms > (int64_t{1} << 40)) {
      diag.Warn("Ignoring invalid value of " + s->first, {{"value", s->second}});
    } else {
      o.timeout = std::chrono::milliseconds(ms);
    }
  }
  // Files are read only for an https endpoint; for any other one the exporter
  // refuses the settings as a whole.
  const bool https = o.endpoint.size() >= 6 && strncasecmp(o.endpoint.c_str(), "https:", 6) == 0;
  auto read = [&](const std::pair<std::string, std::string>& s) -> std::optional<std::string> {
    // Set before the scheme is looked at and whether or not the file can be read, because New uses
    // this flag to refuse an http endpoint.
    o.tls_configured = true;
    if (!https) return std::nullopt;
    return ReadPEMFile(s.first, s.second, diag);
  };
  if (auto s = Setting(env, "CERTIFICATE")) {
    if (auto pem = read(*s)) {
      o.tls.ca_pem = *pem;
      o.tls.system_roots = false;  // the named certificates replace the system's
    }
  }
  if (auto s = Setting(env, "CLIENT_CERTIFICATE")) {
    if (auto pem = read(*s)) o.tls.client_cert_pem = *pem;
  }
  if (auto s = Setting(env, "CLIENT_KEY")) {
    if (auto pem = read(*s)) o.tls.client_key_pem = *pem;
  }
  return o;
}

// Does all checks that can fail before an exporter exists, so the constructor needs no error path.
// The request is built once here and serves as the template for every batch.
Result<std::shared_ptr<OTLPHTTPExporter>> OTLPHTTPExporter::New(OTLPHTTPExporterOptions options) {
  auto parsed = boost::urls::parse_uri(options.endpoint);
  if (!parsed) return MakeError("invalid endpoint URL: " + parsed.error().message());
  boost::urls::url u = *parsed;
  const std::string scheme = AsciiLower(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return MakeError("endpoint URL scheme must be http or https, not \"" + scheme + "\"");
  }
  if (u.host_address().empty()) return MakeError("endpoint URL has no host");
  if (scheme == "http" && options.tls_configured) {
    return MakeError(
        "a certificate, client certificate or key is configured but the endpoint is an http URL");
  }
  // Trailing slashes go first so that the join yields a single one: "/" becomes "/v1/traces" and
  // "/base//" becomes "/base/v1/traces".
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/v1/traces");
  u.remove_query();
  u.remove_fragment();
  auto req = http::NewRequest("POST", std::string(u.buffer()));
  if (!req.ok()) return req.error();
  if (req->target.unsendable) return req->target.unsendable;
  // This assignment replaces the whole list, so it has to precede the appended headers. It copies,
  // since options is still needed for the exporter below.
  req->headers = options.headers;
  // Fixed ones after the configured ones, so they cannot be replaced.
  req->headers.emplace_back("Content-Type", "application/x-protobuf");
  if (options.gzip) req->headers.emplace_back("Content-Encoding", "gzip");
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<OTLPHTTPExporter>(
      new OTLPHTTPExporter(std::move(options), std::move(*req)));
}

// Members are initialised in the order the class declares them: url_ reads request_, and client_
// and partial_log_ read options_, so both sources must stay declared ahead of their users.
OTLPHTTPExporter::OTLPHTTPExporter(OTLPHTTPExporterOptions options, http::ClientRequest request)
    : options_(std::move(options)),
      request_(std::move(request)),
      url_(request_.target.display),
      client_([this] {
        http::ClientOptions o;
        o.exchange_limit = options_.timeout;
        o.user_agent = "brannow-otlp-exporter/1.0";
        o.tls = options_.tls;
        return o;
      }()) {}

// Compresses in one call: the output buffer is sized for the worst case first and cut to the real
// length afterwards.
Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return MakeError("gzip: cannot initialise");
  }
  // deflateBound needs the initialised stream, as the bound depends on the parameters chosen
  // above. With that much room a single Z_FINISH call can complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The length is taken while the stream still exists, and the stream is released before rc is
  // judged, so the error path frees it as well.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return MakeError("gzip: compression failed");
  return out;
}

std::optional<Duration> ParseRetryAfter(std::string_view v,
                                        std::chrono::system_clock::time_point now) {
  v = TrimBlanks(v);
  if (v.empty()) return std::nullopt;
  int64_t secs = 0;
  // Seconds are tried first. Digits that overflow 64 bits do not count as a number here; they fall
  // through to the date form and end as nullopt.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec == std::errc() && p == v.data() + v.size()) {
    if (secs < 0) return std::nullopt;
    // Capped at 2^32 seconds, about 136 years, which still fits a 64-bit nanosecond count (about
    // 4.3e18).
    return std::chrono::seconds(std::min<int64_t>(secs, int64_t{1} << 32));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  std::tm tm{};
  if (!ParseIMFFixdate(v, tm)) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  const time_t at = timegm(&tm);
  const auto when = std::chrono::system_clock::from_time_t(at);
  // A moment already past means no extra wait, so in Send the back-off step alone decides.
  if (when <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(when - now);
}

// Encodes and compresses once, however many attempts Send makes. After Shutdown even an empty
// batch is an error; before it, an empty batch succeeds without a request.
Error OTLPHTTPExporter::Export(const Context& ctx, const std::vector<otel::SpanData>& batch) {
  if (shutdown_.load()) return MakeError("exporter is shut down");
  if (batch.empty()) return {};
  // A copy per call leaves the shared template untouched, so concurrent exports do not see each
  // other's bodies.
  http::ClientRequest req = request_;
  if (options_.gzip) {
    auto z = Gzip(EncodeExportTraceServiceRequest(batch));
    if (!z.ok()) return z.error();
    req.body = std::move(*z);
  } else {
    req.body = EncodeExportTraceServiceRequest(batch);
  }
  return Send(ctx, req);
}

Error OTLPHTTPExporter::Send(const Context& ctx, const http::ClientRequest& req) {
  const RetryPolicy& rp = options_.retry;
  // The retry budget is measured from here and so includes the time spent in the exchanges, not
  // just the waits.
  const auto start = SteadyClock::now();
  Duration interval = rp.initial_interval;
  // A small generator: thread-local state is reserved in every thread.
  thread_local std::minstd_rand gRng{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    auto res = client_.Do(ctx, req);
    Error err;
    bool retryable = false;
    std::optional<Duration> throttle;
    if (res.ok()) {
      const int st = res->status;
      if (st >= 200 && st < 300) {
        // The status alone decides success. A body that is incomplete, empty or undecodable merely
        // goes without a partial-success note, and rejected spans are not sent again.
        if (res->body_complete && !res->body.empty()) {
          if (auto ps = DecodeExportTraceServiceResponse(res->body);
              ps && (ps->rejected_spans != 0 || !ps->error_message.empty())) {
            NotePartialSuccess(*ps);
          }
        }
        return {};
      }
      err =
          MakeError("POST \"" + url_ + "\": collector answered with status " + std::to_string(st));
      retryable = st == 429 || st == 502 || st == 503 || st == 504;
      if (auto ra = res->Header("Retry-After")) {
        throttle = ParseRetryAfter(*ra, std::chrono::system_clock::now());
      }
    } else {
      err = res.error();
      // A failure without any answer is worth another attempt unless the caller's context has
      // ended.
      retryable = !ctx.Done();
    }
    if (!retryable || !rp.enabled) return err;

    Duration wait = interval;
    if (rp.jitter > 0) {
      std::uniform_real_distribution<double> d(1 - rp.jitter, 1 + rp.jitter);
      // The jitter scales this one wait and leaves interval alone, so the growth stays regular.
      // With 5 s and jitter 0.5 the wait lies between 2.5 s and 7.5 s.
      wait = std::chrono::duration_cast<Duration>(interval * d(gRng));
    }
    // A collector may ask for a longer pause, never for a shorter one.
    if (throttle) wait = std::max(wait, *throttle);
    const auto now = SteadyClock::now();
    const auto deadline = ctx.Deadline();
    // Checked before sleeping, so no time is spent on a wait that cannot lead to another attempt.
    // With the default budget of 60 s, 50 s elapsed and a wait of 12 s end the export now. A wait
    // that ends exactly at the deadline counts as too long.
    if (now - start + wait > rp.max_elapsed || (deadline && now + wait >= *deadline)) {
      return Wrap("giving up after " + std::to_string(attempt) + " attempts", err);
    }
    if (ctx.WaitFor(wait)) return Wrap("retry abandoned", ctx.Err());
    // Starting from the defaults the steps are 5, 7.5, 11.25, 16.875, 25.3125 and then 30 s.
    interval =
        std::min<Duration>(std::chrono::duration_cast<Duration>(interval * 1.5), rp.max_interval);
  }
}

void OTLPHTTPExporter::NotePartialSuccess(const PartialSuccess& ps) {
  // Whether this one was logged or counted as a repeat makes no difference here.
  std::ignore = partial_log_.Warn(
      "partial_success", "OTLP collector rejected spans of an export",
      {{"rejected_spans", ps.rejected_spans},
       {"error_message", CutText(CleanPeerText(ps.error_message), kMaxLoggedText)}});
}

// The flag is set before the connections are closed, so an export that begins later is refused. An
// export already past that test is neither stopped nor awaited here.
Error OTLPHTTPExporter::Shutdown(const Context&) {
  shutdown_.store(true);
  client_.CloseIdleConnections();
  return {};
}

// A false from the inner callback ends both walks and gives nullopt. An empty body has no fields
// and decodes to zero and an empty message. When a field occurs twice the later value stays.
std::optional<PartialSuccess> DecodeExportTraceServiceResponse(std::string_view body) {
  PartialSuccess out;
  bool ok = ForEachField(body, [&](uint32_t field, int wire, uint64_t, std::string_view bytes) {
    if (field != 1) return true;  // unknown fields are skipped
    if (wire != 2) return false;
    return ForEachField(bytes, [&](uint32_t f, int w, uint64_t n, std::string_view b) {
      if (f == 1) {
        if (w != 0) return false;
        out.rejected_spans = static_cast<int64_t>(n);
      } else if (f == 2) {
        if (w != 2) return false;
        out.error_message = std::string(b);
      }
      return true;
    });
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace brannow::otlp
