// The OTLP/HTTP trace exporter: each batch as one protobuf body, POSTed to the
// endpoint's path followed by "/v1/traces" over the exporter's HTTP client
// (one kept-alive connection to the collector; TLS only for an https
// endpoint), optionally gzip-compressed, with the configured headers.
// Retryable answers (429, 502, 503, 504, and failures to reach the collector)
// are retried with exponential back-off; a Retry-After makes a wait longer,
// never shorter than the back-off step, and no wait reaches past the export's
// deadline or the retry budget. A success's body is read up to 64 KiB for its
// partial_success (spans the collector rejected), logged at most once a
// minute; a longer body is left unread and the export still succeeds.
// Diagnostics name headers by name only, never by value.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "http/client.h"
#include "otel/env.h"
#include "otel/trace.h"

namespace brannow::otlp {

struct RetryPolicy {
  bool enabled = true;
  Duration initial_interval = std::chrono::seconds(5);
  Duration max_interval = std::chrono::seconds(30);
  Duration max_elapsed = std::chrono::minutes(1);
  // Each wait is drawn from [interval * (1 - jitter), interval * (1 + jitter)].
  double jitter = 0.5;
};

struct OTLPHTTPExporterOptions {
  std::string endpoint;  // base URL; "/v1/traces" is appended to its path
  http::HeaderList headers;
  bool gzip = false;
  Duration timeout = std::chrono::seconds(10);  // one HTTP exchange
  http::TLSOptions tls;
  // Certificate material was configured: an http endpoint refuses it.
  bool tls_configured = false;
  RetryPolicy retry;
  Logger diag;
};

// Fills the options from the standard exporter variables, each in its general
// ("OTEL_EXPORTER_OTLP_HEADERS") and trace-specific
// ("OTEL_EXPORTER_OTLP_TRACES_HEADERS", which wins) form: HEADERS,
// COMPRESSION, TIMEOUT (milliseconds), CERTIFICATE, CLIENT_CERTIFICATE,
// CLIENT_KEY (file paths). The endpoint is the one given, whatever the
// variables name. Malformed values are reported on diag and skipped.
OTLPHTTPExporterOptions ExporterOptionsFromEnvironment(const otel::EnvLookup& env,
                                                       std::string endpoint, const Logger& diag);

// The partial_success of an ExportTraceServiceResponse.
struct PartialSuccess {
  int64_t rejected_spans = 0;
  std::string error_message;
};

// Reads an ExportTraceServiceResponse; nullopt for bytes that are no such
// message. An absent partial_success reads as zero and empty.
std::optional<PartialSuccess> DecodeExportTraceServiceResponse(std::string_view body);

class OTLPHTTPExporter : public otel::SpanExporter {
 public:
  // Fails for an endpoint that is no http or https URL, and for certificate
  // material given with an http endpoint.
  static Result<std::shared_ptr<OTLPHTTPExporter>> New(OTLPHTTPExporterOptions options);

  Error Export(const Context& ctx, const std::vector<otel::SpanData>& batch) override;
  Error Shutdown(const Context& ctx) override;

  // The URL batches are sent to.
  const std::string& URL() const { return url_; }

 private:
  OTLPHTTPExporter(OTLPHTTPExporterOptions options, http::ClientRequest request);
  Error Send(const Context& ctx, const http::ClientRequest& req);

  const OTLPHTTPExporterOptions options_;
  const http::ClientRequest request_;  // the URL and headers; the body per batch
  // Logs a partial success, the first at once and then at most one line a
  // minute, with the number of such answers since the last line.
  void NotePartialSuccess(const PartialSuccess& ps);

  const std::string url_;
  http::Client client_;
  std::atomic<bool> shutdown_{false};
  RateLimitedLog partial_log_{options_.diag};
};

// Reads a Retry-After value: delay-seconds or an HTTP date; nullopt when it
// is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value,
                                        std::chrono::system_clock::time_point now);

// gzip (RFC 1952) of data.
Result<std::string> Gzip(std::string_view data);

}  // namespace brannow::otlp
