/*
 * Handles the command line and the reporting around loading the configuration. HandleCommandLine
 * either lets the service run or answers an option itself; for --check-config, CheckConfig loads
 * the configuration, gathers warnings and errors from the loader's report and from CheckValues,
 * and prints the effective values through PrintConfig. LoadForStart is the counterpart for a real
 * start and logs unknown keys instead of printing them. Values that can hold credentials pass
 * through MaskURLCredentials or MaskHeaders before they are printed.
 */
#include "service/cli.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "core/quote.h"
#include "core/version.h"
#include "nats/connect_check.h"
#include "service/nats_options.h"
#include "servicekit/telemetry.h"

namespace brannow::service {

namespace {

constexpr const char* kUsage =
    "usage: brannow [--help | --version | --check-config]\n"
    "  (no argument)   run the service\n"
    "  --help          show this text\n"
    "  --version       show the version, the commit and the build settings\n"
    "  --check-config  read the configuration as a start would (CONFIG_PATH, else\n"
    "                  config.yaml; then the environment), print the effective values\n"
    "                  with secrets masked, warn about what would be ignored; exit 1\n"
    "                  when the start would fail, 0 otherwise. Connects nowhere.\n"
    "Configuration and variables: docs/operations.md (Configuration).\n";

constexpr int kExitUsage = 2;

// The most warning lines the start writes about unknown keys.
constexpr size_t kMaxUnknownKeyLines = 20;

// Clang is asked about first because it defines __GNUC__ too and would otherwise be reported as
// gcc.
std::string BuildSettings() {
  std::ostringstream s;
#if defined(__clang__)
  s << "compiler: clang " << __clang_major__ << "." << __clang_minor__ << "\n";
#elif defined(__GNUC__)
  s << "compiler: gcc " << __GNUC__ << "." << __GNUC_MINOR__ << "." << __GNUC_PATCHLEVEL__ << "\n";
#endif
  s << "c++: " << __cplusplus << "\n";
#if defined(__OPTIMIZE__)
  s << "optimised: yes\n";
#else
  s << "optimised: no\n";
#endif
  // gcc announces sanitizers through macros, clang through __has_feature, hence the two sets of
  // tests. Each name brings its own leading space, so the list needs no separator.
  std::string sanitizers;
#if defined(__SANITIZE_ADDRESS__)
  sanitizers += " address";
#endif
#if defined(__SANITIZE_THREAD__)
  sanitizers += " thread";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  sanitizers += " address";
#endif
#if __has_feature(thread_sanitizer)
  sanitizers += " thread";
#endif
#endif
  s << "sanitizers:" << (sanitizers.empty() ? " none" : sanitizers) << "\n";
  // BOOST_VERSION packs three numbers: 108300 is 1.83.0. It is fixed when compiling, whereas the
  // OpenSSL and libyaml lines ask the library in use at run time.
  s << "boost: " << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000 << "."
    << BOOST_VERSION % 100 << "\n";
  s << "openssl: " << OpenSSL_version(OPENSSL_VERSION) << "\n";
  s << "libyaml: " << yaml_get_version_string() << "\n";
  return s.str();
}

// A text as a YAML double-quoted scalar (JSON's escapes are YAML's).
std::string YAMLQuoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

// why may be null when the reason is of no interest; otherwise it is set on failure and left alone
// on success.
bool Readable(const std::string& path, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  // Tested separately because access grants R_OK on a directory that could not be read as a file.
  if (S_ISDIR(st.st_mode)) {
    if (why) *why = "it is a directory";
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  return true;
}

// The OTEL_* variables whose values are secrets: only their member names
// are shown.
bool IsHeaderVariable(std::string_view name) {
  return name == "OTEL_EXPORTER_OTLP_HEADERS" || name == "OTEL_EXPORTER_OTLP_TRACES_HEADERS";
}

std::string MaskHeaders(const std::string& value) {
  std::string out;
  size_t start = 0;
  // start ends at size + 1, one past the last comma or the end, which is why the test is <=.
  // "a=1,b=2" becomes "a=***,b=***".
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string member = value.substr(start, comma - start);
    const size_t eq = member.find('=');
    if (!out.empty()) out += ",";
    out += (eq == std::string::npos ? member : member.substr(0, eq)) + "=***";
    start = comma + 1;
  }
  return out;
}

// The tracing variables a start reads, in the order the docs list them.
constexpr const char* kTracingVariables[] = {
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_TRACES_SAMPLER_ARG",
    "ENVIRONMENT",
    "CLUSTER_NAME",
    "OTEL_RESOURCE_ATTRIBUTES",
    "OTEL_SERVICE_NAME",
    "OTEL_BSP_MAX_QUEUE_SIZE",
    "OTEL_BSP_MAX_EXPORT_BATCH_SIZE",
    "OTEL_BSP_SCHEDULE_DELAY",
    "OTEL_BSP_EXPORT_TIMEOUT",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
    "OTEL_EXPORTER_OTLP_CERTIFICATE",
    "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE",
    "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE",
    "OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE",
    "OTEL_EXPORTER_OTLP_CLIENT_KEY",
    "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY",
};

// Writes the configuration as YAML in a fixed order. Texts are quoted so that a value such as
// "yes" or "1.0" stays a string. The environment part follows as comment lines, which a YAML
// reader skips.
void PrintConfig(std::ostream& out, const Config& cfg, const EnvLookup& env) {
  // An empty path stands for an unset one and is shown as null rather than as "".
  auto path = [](const std::string& p) { return p.empty() ? std::string("null") : YAMLQuoted(p); };
  out << "server:\n"
      << "  host: " << YAMLQuoted(cfg.Server.Host) << "\n"
      << "  port: " << cfg.Server.Port << "\n"
      << "nats:\n"
      << "  url: " << YAMLQuoted(MaskURLCredentials(cfg.NATS.URL)) << "\n"
      << "  subscriber:\n"
      << "    subject_prefix: " << YAMLQuoted(cfg.NATS.Subscriber.SubjectPrefix) << "\n"
      << "    queue_group: " << YAMLQuoted(cfg.NATS.Subscriber.QueueGroup) << "\n"
      << "    max_in_flight: " << cfg.NATS.Subscriber.MaxInFlight << "\n"
      << "    command_timeout: " << YAMLQuoted(FormatDuration(cfg.NATS.Subscriber.CommandTimeout))
      << "\n"
      << "    consumer_mode: " << YAMLQuoted(cfg.NATS.Subscriber.ConsumerMode) << "\n"
      << "    ack_wait: "
      << (cfg.NATS.Subscriber.AckWait ? YAMLQuoted(FormatDuration(*cfg.NATS.Subscriber.AckWait))
                                      : std::string("null"))
      << "\n"
      << "  reconnect_wait: " << YAMLQuoted(FormatDuration(cfg.NATS.ReconnectWait)) << "\n"
      << "  max_reconnects: " << cfg.NATS.MaxReconnects << "\n"
      << "  ping_interval: " << YAMLQuoted(FormatDuration(cfg.NATS.PingInterval)) << "\n"
      << "  creds: " << path(cfg.NATS.Creds) << "\n"
      << "  nkey: " << path(cfg.NATS.NKey) << "\n"
      << "  cert: " << path(cfg.NATS.Cert) << "\n"
      << "  key: " << path(cfg.NATS.Key) << "\n"
      << "  ca: " << path(cfg.NATS.CA) << "\n"
      << "  inbox_prefix: " << YAMLQuoted(cfg.NATS.InboxPrefix) << "\n"
      << "registry:\n"
      << "  engine_url: " << YAMLQuoted(MaskURLCredentials(cfg.Registry.EngineURL)) << "\n"
      << "  heartbeat_interval: " << YAMLQuoted(FormatDuration(cfg.Registry.HeartbeatInterval))
      << "\n"
      << "service:\n"
      << "  name: " << YAMLQuoted(cfg.Service.Name) << "\n"
      << "  type: " << YAMLQuoted(cfg.Service.Type) << "\n"
      << "  endpoint: " << YAMLQuoted(MaskURLCredentials(cfg.Service.Endpoint)) << "\n";
  // Unset and empty metadata are distinct states and are shown as null and {}.
  if (!cfg.Service.Metadata) {
    out << "  metadata: null\n";
  } else if (cfg.Service.Metadata->empty()) {
    out << "  metadata: {}\n";
  } else {
    out << "  metadata:\n";
    for (const auto& [k, v] : *cfg.Service.Metadata)
      out << "    " << YAMLQuoted(k) << ": " << YAMLQuoted(v) << "\n";
  }
  out << "kubernetes:\n";
  if (cfg.Kubernetes.AllowedNamespaces.empty()) {
    out << "  allowed_namespaces: []\n";
  } else {
    out << "  allowed_namespaces:\n";
    for (const auto& ns : cfg.Kubernetes.AllowedNamespaces)
      out << "    - " << YAMLQuoted(ns) << "\n";
  }
  out << "tracing:\n"
      << "  command_spans: " << (cfg.Tracing.CommandSpans ? "true" : "false") << "\n"
      << "log:\n"
      << "  level: " << LogLevelName(cfg.Log.Level) << "\n";
  bool first = true;
  for (const char* name : kTracingVariables) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    // The heading waits for the first variable that is set, so it does not appear above an empty
    // list.
    if (first) out << "# tracing environment\n";
    first = false;
    std::string shown = *v;
    if (IsHeaderVariable(name)) shown = MaskHeaders(shown);
    if (std::string_view(name) == "OTEL_EXPORTER_OTLP_ENDPOINT") shown = MaskURLCredentials(shown);
    out << "# " << name << "=" << YAMLQuoted(shown) << "\n";
  }
}

// The start's own checks past the configuration file: what the entry point
// and the runner would refuse or change.
void CheckValues(const Config& cfg, const EnvLookup& env, std::vector<std::string>& warnings,
                 std::vector<std::string>& errors) {
  // Findings that would make the start fail go to errors and decide the exit code; those under
  // which it would carry on go to warnings.
  if (cfg.Server.Port < 0 || cfg.Server.Port > 65535) {
    errors.push_back("server.port " + std::to_string(cfg.Server.Port) +
                     " is no TCP port (0 to 65535): the HTTP server cannot listen");
  }
  const Duration hb = cfg.Registry.HeartbeatInterval;
  // Zero and negative intervals mean "off" and are sorted out first, so that the next branch
  // speaks just of positive values that the service would alter.
  if (hb <= Duration::zero()) {
    warnings.push_back("registry.heartbeat_interval " + FormatDuration(hb) +
                       ": heartbeats are disabled");
  } else if (EffectiveHeartbeatInterval(hb) != hb) {
    warnings.push_back("registry.heartbeat_interval " + FormatDuration(hb) + " is below " +
                       FormatDuration(kMinHeartbeatInterval) + "; the service runs at " +
                       FormatDuration(EffectiveHeartbeatInterval(hb)));
  }
  if (cfg.NATS.Subscriber.QueueGroup.find_first_of(". \t") != std::string::npos) {
    errors.push_back("nats.subscriber.queue_group " + Quote(cfg.NATS.Subscriber.QueueGroup) +
                     " holds a dot or a blank: no durable consumer can have that name, the "
                     "service would never subscribe");
  }
  // A set Error converts to true, so this body runs when the check has failed.
  if (Error err = nats::CheckConnectSettings(cfg.NATS.URL, NATSConnectOptions(cfg.NATS))) {
    errors.push_back("NATS: " + err.Message());
  }
  // The tracing set-up makes its exporter and provider without contacting
  // the collector; nothing is recorded, so nothing is sent.
  std::vector<std::string> diag;
  TracingOptions opts;
  opts.env = env;
  // The logger keeps a reference to diag, which must therefore be declared before opts and tracing
  // so that it is destroyed after them.
  opts.diag = Logger([&diag](std::string_view line) { diag.emplace_back(line); });
  auto tracing = InitTracing(Context::Background(), cfg.Service.Name, std::move(opts));
  if (!tracing.ok()) {
    errors.push_back("tracing: " + tracing.error().Message());
  } else {
    // The trial set-up is shut down again at once; the one-second timeout bounds how long the
    // check may spend on that.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    std::ignore = (*tracing)(ctx);  // nothing was recorded: nothing to flush
  }
  // Read after the shutdown, so that lines logged there are included, and on the failure path as
  // well.
  for (const auto& line : diag) {
    // The warnings are log lines; their message and fields say it all.
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    warnings.push_back("tracing: " + text);
  }
}

}  // namespace

std::string MaskURLCredentials(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string url = text.substr(start, comma - start);
    const size_t scheme = url.find("://");
    // Without a scheme the authority starts at the beginning, so "bob:pw@h" is masked too.
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the first of these characters; an '@' behind it belongs to the path or
    // query and is left alone.
    const size_t end = url.find_first_of("/?#", authority);
    // The last '@' is the separator, so a password that contains one itself is covered entirely.
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) {
      const std::string user = url.substr(authority, at - authority);
      const size_t colon = user.find(':');
      const std::string masked =
          colon == std::string::npos ? "***" : user.substr(0, colon) + ":***";
      url = url.substr(0, authority) + masked + url.substr(at);
    }
    // Testing start rather than out keeps the comma after an empty first entry: ",a" stays ",a".
    if (start > 0) out += ",";
    out += url;
    start = comma + 1;
  }
  return out;
}

// Uses the same readability test as CheckConfig; the reason for a failure is not needed here.
std::string ConfigSource(const EnvLookup& env) {
  const std::string path = ConfigPath(env);
  return Readable(path, nullptr) ? path : "defaults and environment";
}

Result<Config> LoadForStart(const Logger& log, const EnvLookup& env) {
  LoadReport report;
  auto cfg = Load(env, &report);
  if (!cfg.ok()) return cfg;
  size_t shown = 0;
  for (const auto& k : report.unknown_keys) {
    // With 25 unknown keys, 20 get a line of their own and the summary below counts the other 5.
    if (++shown > kMaxUnknownKeyLines) break;
    log.Warn("Unknown configuration key, ignored",
             {{"key", k.key}, {"file", report.path}, {"line", k.line}});
  }
  if (report.unknown_keys.size() > kMaxUnknownKeyLines) {
    log.Warn("More unknown configuration keys, ignored",
             {{"count", static_cast<int64_t>(report.unknown_keys.size() - kMaxUnknownKeyLines)},
              {"file", report.path}});
  }
  // Applied after the warnings above, so they are written under the level in force until now and
  // not under the one just loaded.
  SetLogLevel(cfg->Log.Level);
  return cfg;
}

// The configuration goes to out and the findings to err, so the two can be redirected separately.
int CheckConfig(std::ostream& out, std::ostream& err, const EnvLookup& env) {
  std::vector<std::string> warnings, errors;
  const std::string path = ConfigPath(env);
  // An unreadable file is worth a warning only if CONFIG_PATH names it; a missing default file is
  // an ordinary way to start.
  const bool named = env("CONFIG_PATH").value_or("") != "";
  std::string why;
  if (!Readable(path, &why) && named) {
    warnings.push_back("CONFIG_PATH names " + Quote(path) + ", which cannot be read (" + why +
                       "): a start would run on defaults and environment alone");
  }
  for (const auto& v : IgnoredEnvValues(env)) warnings.push_back(v);

  LoadReport report;
  auto cfg = Load(env, &report);
  out << "# configuration: "
      << (report.file_read ? report.path : std::string("defaults and environment")) << "\n";
  if (!cfg.ok()) {
    // Warnings gathered so far are printed even when loading fails, since an unreadable file or an
    // ignored variable may explain the error.
    for (const auto& w : warnings) err << "warning: " << w << "\n";
    err << "error: " << cfg.error().Message() << "\n";
    return 1;
  }
  for (const auto& k : report.unknown_keys) {
    warnings.push_back(report.path + ":" + std::to_string(k.line) + ": unknown key " +
                       Quote(k.key) + ", ignored");
  }
  for (const auto& k : report.empty_keys) {
    warnings.push_back(report.path + ":" + std::to_string(k.line) + ": " + Quote(k.key) +
                       " has no value; the default (or the environment's value) stays");
  }
  // Runs before the printing below because it adds to both lists. Errors found here do not keep
  // the values from being shown.
  CheckValues(*cfg, env, warnings, errors);
  PrintConfig(out, *cfg, env);
  for (const auto& w : warnings) err << "warning: " << w << "\n";
  for (const auto& e : errors) err << "error: " << e << "\n";
  // Warnings alone leave the exit code at 0.
  return errors.empty() ? 0 : 1;
}

// nullopt tells the caller to run the service; a number is the exit code to end with.
std::optional<int> HandleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err, const EnvLookup& env) {
  if (argc <= 1) return std::nullopt;
  std::string action;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Arguments are judged from left to right and help answers at once: "--help --bad" exits with
    // 0, "--bad --help" with 2.
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if (a != "--version" && a != "--check-config") {
      err << "brannow: unknown argument " << Quote(a) << "\n" << kUsage;
      return kExitUsage;
    }
    // Repeating the same option is accepted; two different ones are not.
    if (!action.empty() && action != a) {
      err << "brannow: " << action << " and " << a << " exclude each other\n" << kUsage;
      return kExitUsage;
    }
    action = a;
  }
  if (action == "--version") {
    out << "brannow " << Version() << " (commit " << Commit() << ")\n" << BuildSettings();
    return 0;
  }
  // With at least one argument, all accepted by the loop, action is now --check-config.
  return CheckConfig(out, err, env);
}

}  // namespace brannow::service
