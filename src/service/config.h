// The service's settings: built-in defaults, overlaid by an optional YAML
// file, overlaid by environment variables. Values are passed on unchecked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"

namespace brannow::service {

inline constexpr std::string_view kDefaultNATSURL = "nats://localhost:4222";
inline constexpr std::string_view kDefaultEngineURL = "http://workflow-engine:8080";
inline constexpr std::string_view kDefaultServiceEndpoint = "http://brannow:8091";
inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

struct ServerConfig {
  std::string Host = "0.0.0.0";  // "host", SERVER_HOST
  int64_t Port = 8091;           // "port", SERVER_PORT
};

// The bounds of the settings that are checked at start (CheckRanges).
inline constexpr int64_t kMinMaxInFlight = 1;
inline constexpr int64_t kMaxMaxInFlight = 256;

struct SubscriberConfig {
  std::string SubjectPrefix = "wf.cmd.service.brannow";  // "subject_prefix", NATS_SUBJECT_PREFIX
  std::string QueueGroup = "brannow";                    // "queue_group", NATS_QUEUE_GROUP
  // Commands handled at once by this replica, each holding a slot from its
  // delivery to its acknowledgement (1: one at a time, in order of
  // delivery). Commands of one instance_id always run one after another.
  int64_t MaxInFlight = 1;  // "max_in_flight", NATS_MAX_IN_FLIGHT; 1..256
  // The deadline of one command, from its delivery to its published answer.
  // The engine counts on 30 s; a shorter one suits test clusters.
  Duration CommandTimeout =
      std::chrono::seconds(30);  // "command_timeout", NATS_COMMAND_TIMEOUT; 2s..5m
  // "push" or "pull"; Load refuses any other text.
  std::string ConsumerMode = "push";  // "consumer_mode", NATS_CONSUMER_MODE
  // The acknowledgement wait of the durable consumers the service makes;
  // unset: the server's default. Load refuses one below kMinAckWait.
  std::optional<Duration> AckWait = std::nullopt;  // "ack_wait", NATS_ACK_WAIT
};

// The least acknowledgement wait the service accepts: a shorter one would
// have commands delivered again while they are being handled.
inline constexpr Duration kMinAckWait = std::chrono::seconds(5);

struct NATSConfig {
  std::string URL = std::string(kDefaultNATSURL);  // "url", NATS_URL
  SubscriberConfig Subscriber;                     // "subscriber"
  // Paths of credential files, empty for none (named as the nats tool names
  // them): a credentials file with a user JWT and its nkey seed, an nkey
  // seed file, a TLS client certificate and its key, and extra TLS roots.
  std::string Creds;  // "creds", NATS_CREDS
  std::string NKey;   // "nkey", NATS_NKEY
  std::string Cert;   // "cert", NATS_CERT
  std::string Key;    // "key", NATS_KEY
  std::string CA;     // "ca", NATS_CA
  // The subject prefix of the service's inboxes: request replies and the
  // push consumer's delivery subject. A deployment gives the service one of
  // its own so that account permissions can keep others from publishing
  // there.
  std::string InboxPrefix = "_INBOX";  // "inbox_prefix", NATS_INBOX_PREFIX
  // The client's reconnection after a lost connection: the pause between
  // rounds over the server list, and how many rounds before the connection
  // is closed for good (0: none; the service then ends at the first loss).
  Duration ReconnectWait = std::chrono::seconds(2);  // "reconnect_wait", NATS_RECONNECT_WAIT
  int64_t MaxReconnects = 60;                        // "max_reconnects", NATS_MAX_RECONNECTS
  // How often the client PINGs the server; two unanswered in a row count as
  // a lost connection.
  Duration PingInterval = std::chrono::seconds(8);  // "ping_interval", NATS_PING_INTERVAL
};

struct RegistryConfig {
  std::string EngineURL = std::string(kDefaultEngineURL);  // "engine_url", ENGINE_URL
  Duration HeartbeatInterval =
      std::chrono::seconds(30);  // "heartbeat_interval", HEARTBEAT_INTERVAL
};

// Free-form labels of the registration; absent when the file removed them.
using MetadataMap = std::optional<std::map<std::string, std::string>>;

struct ServiceConfig {
  std::string Name = "brannow";                                 // "name", SERVICE_NAME
  std::string Type = "external";                                // "type", SERVICE_TYPE
  std::string Endpoint = std::string(kDefaultServiceEndpoint);  // "endpoint", SERVICE_ENDPOINT
  MetadataMap Metadata = std::map<std::string, std::string>{
      {"description", "Kubernetes operations service for Vault bootstrap workflows"},
      {"version", "1.0.0"},
  };  // "metadata"; no environment override
};

struct KubernetesConfig {
  // The namespaces the operations may act in; empty: any. In the file a
  // list of names or one text of comma-separated names; in the environment
  // comma-separated. Blanks around names and empty names are dropped.
  std::vector<std::string>
      AllowedNamespaces;  // "allowed_namespaces", KUBERNETES_ALLOWED_NAMESPACES
};

// The service's own tracing; the exporter's settings are the standard
// OTEL_* variables, read by the tracing set-up.
struct TracingConfig {
  // A span for each command, its kubectl runs and its response publication.
  bool CommandSpans = false;  // "command_spans", TRACING_COMMAND_SPANS
};

// The service's own log lines.
struct LogConfig {
  // The least severe level written: debug adds a line per command and per
  // kubectl run. The start line and fatal lines are always written.
  LogLevel Level = LogLevel::kInfo;  // "level", LOG_LEVEL
};

struct Config {
  ServerConfig Server;          // "server"
  NATSConfig NATS;              // "nats"
  RegistryConfig Registry;      // "registry"
  ServiceConfig Service;        // "service"
  KubernetesConfig Kubernetes;  // "kubernetes"
  TracingConfig Tracing;        // "tracing"
  LogConfig Log;                // "log"

  friend bool operator==(const Config&, const Config&);
};

// Looks up one environment variable; nullopt when it is not set (a variable
// set to the empty text yields the empty text).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// An error in the configuration file, naming the file and the 1-based line.
class FileError : public ErrorBase {
 public:
  FileError(std::string path, int line, std::string message)
      : path_(std::move(path)), line_(line), message_(std::move(message)) {}
  std::string Message() const override;
  const std::string& Path() const { return path_; }
  int Line() const { return line_; }
  const std::string& Detail() const { return message_; }

 private:
  std::string path_;
  int line_;
  std::string message_;
};

// What a load noticed without failing, for the start's warnings and
// `brannow --check-config`.
struct LoadReport {
  struct Note {
    std::string key;  // dotted, "server.prot"
    int line = 0;     // 1-based line of the file
  };
  std::string path;        // the file looked for
  bool file_read = false;  // false: defaults and environment only
  // Keys of the file that no setting has (a typo, a key of another version):
  // ignored.
  std::vector<Note> unknown_keys;
  // Keys present with no value (or null): the value from the defaults or the
  // environment stays.
  std::vector<Note> empty_keys;
};

// Builds the configuration: defaults, then the YAML file (CONFIG_PATH when set
// and not empty, else "config.yaml"), with the environment applied over both.
// A missing or unreadable file is skipped; a file that does not decode fails
// the whole load with a FileError, and so does a TRACING_COMMAND_SPANS value
// that is neither true nor false (CheckEnv) or a setting out of its bounds
// (CheckRanges).
Result<Config> Load(const EnvLookup& env = ProcessEnv());
// The same, filling report (when not null) with what the file held that is
// ignored.
Result<Config> Load(const EnvLookup& env, LoadReport* report);

// The file Load reads: CONFIG_PATH when set and not empty, else
// "config.yaml".
std::string ConfigPath(const EnvLookup& env);

// Environment values that do not parse and are ignored, each as
// "NAME=\"value\": why" (SERVER_PORT, HEARTBEAT_INTERVAL).
std::vector<std::string> IgnoredEnvValues(const EnvLookup& env);

// Overlays the YAML text onto cfg. Only keys present in the text change cfg;
// unknown keys are ignored. `source` names the text in errors. On failure cfg
// may be partly changed.
Error ParseYAML(Config& cfg, std::string_view text, std::string_view source,
                LoadReport* report = nullptr);

// Bounds on reading the configuration file: a pipe or a device may not end.
struct FileLimits {
  size_t max_bytes = size_t{1} << 20;
  Duration read_timeout = std::chrono::seconds(10);
};

// Overlays the file at `path` onto cfg; a file that cannot be read (missing,
// access refused, a directory) leaves cfg alone and is no error. A regular
// file, a pipe or a device is read to its end; one larger than the limit or
// still open after the time limit fails with a FileError.
Error ParseYAMLFile(Config& cfg, const std::string& path, const FileLimits& limits = {},
                    LoadReport* report = nullptr);

// Overwrites fields from the environment. Unparsable SERVER_PORT and
// HEARTBEAT_INTERVAL values are ignored, and so is an unreadable
// TRACING_COMMAND_SPANS, which Load refuses beforehand.
void ApplyEnvOverrides(Config& cfg, const EnvLookup& env);

// The names of a comma-separated list, trimmed of blanks, empty ones dropped.
std::vector<std::string> SplitNameList(std::string_view text);

// The least heartbeat period the service runs with: a shorter one would have
// it flood the engine's registry with requests.
inline constexpr Duration kMinHeartbeatInterval = std::chrono::seconds(1);

// The heartbeat period to run with: a positive interval below
// kMinHeartbeatInterval is raised to it; zero or less (heartbeats off) and
// longer ones stay as they are. The entry point warns when it raises one.
Duration EffectiveHeartbeatInterval(Duration configured);

// The environment values that end the start when unreadable:
// TRACING_COMMAND_SPANS must be true or false (True, TRUE, False, FALSE
// too); NATS_MAX_IN_FLIGHT and NATS_MAX_RECONNECTS whole numbers;
// NATS_RECONNECT_WAIT, NATS_PING_INTERVAL, NATS_COMMAND_TIMEOUT and
// NATS_ACK_WAIT duration texts; LOG_LEVEL one of debug, info, warn, error.
// Empty counts as unset.
Error CheckEnv(const EnvLookup& env);

// The settings that must lie within bounds for the service to start, each
// refused with its key, its variable, the value and the bounds:
// nats.subscriber.max_in_flight 1..256, nats.reconnect_wait 1ms..10m,
// nats.max_reconnects 0..1000000, nats.ping_interval 100ms..10m,
// nats.subscriber.command_timeout 2s..5m.
Error CheckRanges(const Config& cfg);

// The subscriber settings Load refuses: a consumer mode other than "push"
// or "pull", an acknowledgement wait below kMinAckWait.
Error CheckSubscriber(const SubscriberConfig& s);

// A boolean as the YAML core schema writes it: true, True, TRUE, false,
// False, FALSE; nullopt for any other text.
std::optional<bool> ParseBool(std::string_view text);

// SERVER_PORT's syntax: decimal, optional sign, no blanks, 64-bit range.
std::optional<int64_t> ParseEnvInt(std::string_view text);

}  // namespace brannow::service
