/*
 * Builds the process's tracing from environment variables and the given options: exporter,
 * resource, sampler and batch processor go into one tracer provider, which is then installed
 * globally with the W3C propagator. The error returns all come before that installation, so they
 * leave the global provider and propagator as they were. The caller gets back a function that
 * shuts the provider down.
 */
#include "servicekit/telemetry.h"

#include <cctype>
#include <charconv>

#include "core/quote.h"
#include "otel/batch_processor.h"
#include "otel/propagation.h"

namespace brannow {

// Skips leading blanks and one plus sign, which std::from_chars does not accept. Text after the
// number is ignored: " +0.25x" gives 0.25, while "abc" and "1e999" are errors. No limits are
// applied to the value here.
Result<double> ParseSamplerArg(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return MakeError(Quote(text) + ": value out of range");
  }
  if (ec != std::errc()) return MakeError(Quote(text) + " does not begin with a number");
  return v;
}

Result<TracingShutdown> InitTracing(const Context& ctx, const std::string& serviceName) {
  return InitTracing(ctx, serviceName, TracingOptions{});
}

// ctx is unused: making the exporter contacts nobody.
Result<TracingShutdown> InitTracing([[maybe_unused]] const Context& ctx,
                                    const std::string& serviceName, TracingOptions options) {
  // Refers into options, so options must not be moved from as a whole while env is in use.
  const otel::EnvLookup& env = options.env;
  const std::string endpoint =
      otel::NonEmpty(env, "OTEL_EXPORTER_OTLP_ENDPOINT").value_or(kDefaultOTLPEndpoint);

  auto exporterOptions = otlp::ExporterOptionsFromEnvironment(env, endpoint, options.diag);
  if (options.retry) exporterOptions.retry = *options.retry;
  auto exporter = otlp::OTLPHTTPExporter::New(std::move(exporterOptions));
  if (!exporter.ok()) return Wrap("creating OTLP trace exporter", exporter.error());
  // Runs before the sampler argument is parsed, so the callback may have seen an exporter even
  // when the set-up then fails.
  if (options.on_exporter) options.on_exporter(**exporter);

  double ratio = 1.0;
  if (auto arg = otel::NonEmpty(env, "OTEL_TRACES_SAMPLER_ARG")) {
    auto r = ParseSamplerArg(*arg);
    if (!r.ok()) return Wrap("parsing OTEL_TRACES_SAMPLER_ARG", r.error());
    ratio = *r;
  }
  const std::string deploymentEnv = otel::NonEmpty(env, "ENVIRONMENT").value_or("development");
  const std::string clusterName = otel::NonEmpty(env, "CLUSTER_NAME").value_or("docker-desktop");

  otel::Resource res;
  res.attributes = {{"service.name", serviceName},
                    {"service.version", std::string("1.0.0")},
                    {"deployment.environment.name", deploymentEnv},
                    {"k8s.cluster.name", clusterName}};
  res.schema_url = otel::kSemConvSchemaURL;

  otel::TracerProviderOptions tpo;
  tpo.resource = otel::ResourceFromEnvironment(env, options.diag).Merge(res);
  // The ratio decides only for spans without a parent; others follow their parent's decision,
  // which keeps a trace whole. With 0.25, about a quarter of new traces are sampled.
  tpo.sampler = otel::ParentBasedSampler(otel::TraceIDRatioBasedSampler(ratio));
  tpo.processor = std::make_shared<otel::BatchSpanProcessor>(
      *exporter, otel::BatchOptionsFromEnvironment(env, options.diag));
  auto tp = otel::TracerProvider::New(std::move(tpo));
  if (options.on_provider) options.on_provider(tp);

  otel::SetTracerProvider(tp);
  otel::SetTextMapPropagator(otel::NewW3CPropagator());
  // The function holds its own copy of tp, so it shuts down this provider even if another has been
  // installed globally since.
  return TracingShutdown([tp](const Context& shutdownCtx) { return tp->Shutdown(shutdownCtx); });
}

}  // namespace brannow
