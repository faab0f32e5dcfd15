#include "service/metrics.h"

#include <array>
#include <atomic>
#include <mutex>

#include "core/version.h"
#include "metrics/process.h"
#include "ops/handler.h"
#include "ops/kubectl_error.h"
#include "otel/batch_processor.h"

namespace brannow::service {

namespace {

constexpr std::string_view kUnknown = "unknown";

// Upper bounds in seconds: the usual Prometheus ones up to 10 s, then 20 s and
// the 30-second command deadline.
const std::vector<double> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                             1,     2.5,  5,     10,   20,  30};

// From half a millisecond (a free slot) to the 30-second deadline.
const std::vector<double> kSlotWaitBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,   0.5,   1,      2.5,   5,    10,    30};

template <size_t N>
std::string_view InSet(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return s;
  }
  return kUnknown;
}

struct NATSSource {
  std::mutex mu;
  std::function<bool()> connected;
  std::function<uint64_t()> reconnects;
};

constexpr std::array<std::string_view, 9> kReattachReasons = {
    "stalled",          "delivery_moved",    "consumer_deleted",
    "heartbeat_missed", "leadership_change", "server_shutdown",
    "pull_refused",     "reconnect",         "recreate_failed"};

constexpr std::array<std::string_view, 2> kConsumerModes = {"push", "pull"};

constexpr std::array<std::string_view, 2> kHeartbeatFailures = {"status", "unreachable"};

// kubectl runs: from a quick apply to a run killed at the command's deadline.
const std::vector<double> kKubectlBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30};

// The instruments that answer the operator's usual questions: redeliveries,
// bad payloads, kubectl time by operation, the registration, dropped spans.
struct OperatorInstruments {
  metrics::CounterFamily* redeliveries = nullptr;
  metrics::CounterFamily* bad_payloads = nullptr;
  metrics::HistogramFamily* kubectl_durations = nullptr;
  metrics::CounterFamily* heartbeat_failures = nullptr;
  std::atomic<bool> registered{false};

  void Add(metrics::Registry& registry) {
    redeliveries = &registry.AddCounter(
        "brannow_command_redeliveries_total",
        "Command messages received with a delivery count above 1: delivered again after their "
        "ack wait, handed back, or left unacknowledged.");
    redeliveries->With({});
    bad_payloads = &registry.AddCounter(
        "brannow_bad_payloads_total",
        "Messages on the command subject that are no command; acknowledged, not answered.");
    bad_payloads->With({});
    kubectl_durations = &registry.AddHistogram("brannow_kubectl_duration_seconds",
                                               "Time of one kubectl run, from start to exit.",
                                               {"operation"}, kKubectlBounds);
    heartbeat_failures = &registry.AddCounter(
        "brannow_registry_heartbeat_failures_total",
        "Heartbeats that failed, by reason: status (the engine answered 400 or more) or "
        "unreachable (no answer).",
        {"reason"});
    for (std::string_view r : kHeartbeatFailures) heartbeat_failures->With({std::string(r)});
    registry.AddCallback("brannow_registry_registered",
                         "Whether the service is registered with the engine (1) or not (0).",
                         metrics::Type::kGauge, [this] {
                           return std::vector<metrics::Sample>{
                               {{}, registered.load(std::memory_order_relaxed) ? 1.0 : 0.0}};
                         });
    registry.AddCallback(
        "brannow_spans_dropped_total",
        "Spans dropped because the tracing queue was full (OTEL_BSP_MAX_QUEUE_SIZE).",
        metrics::Type::kCounter, [] {
          return std::vector<metrics::Sample>{{{}, static_cast<double>(otel::DroppedSpansTotal())}};
        });
  }
};

struct Instruments {
  metrics::Registry registry;
  metrics::CounterFamily& commands;
  metrics::HistogramFamily& durations;
  metrics::CounterFamily& kubectl_runs;
  metrics::CounterFamily& publish_failures;
  metrics::CounterFamily& responses_abandoned;
  metrics::CounterFamily& dropped_stale;
  metrics::CounterFamily& handed_back;
  NATSSource nats;
  metrics::CounterFamily* reattaches = nullptr;
  std::mutex subscribed_mu;
  std::function<bool()> subscribed;
  OperatorInstruments ops;
  metrics::HistogramFamily* slot_wait = nullptr;
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> max_in_flight{1};
  std::mutex mode_mu;
  std::string mode = "push";

  Instruments()
      : commands(registry.AddCounter("brannow_commands_total",
                                     "Commands handled, by operation, response status and error "
                                     "code.",
                                     {"operation", "status", "error_code"})),
        durations(registry.AddHistogram(
            "brannow_command_duration_seconds",
            "Time from receipt of a command to the end of its response's publication.",
            {"operation"}, kDurationBounds)),
        kubectl_runs(registry.AddCounter("brannow_kubectl_runs_total",
                                         "kubectl runs, by result: success or the failure's kind.",
                                         {"result"})),
        publish_failures(registry.AddCounter("brannow_response_publish_failures_total",
                                             "Responses that could not be published.")),
        responses_abandoned(registry.AddCounter(
            "brannow_responses_abandoned_total",
            "Commands acknowledged without a confirmed response: no publication was "
            "acknowledged and the response stream's duplicate window was running out.")),
        dropped_stale(registry.AddCounter(
            "brannow_commands_dropped_stale_total",
            "Commands dropped without running because they waited nearly their ack wait "
            "and the server delivers them again.")),
        handed_back(registry.AddCounter(
            "brannow_commands_handed_back_total",
            "Commands given back to the server with a negative acknowledgement, by reason: "
            "shutdown, busy (waiting behind a long command) or unconfirmed (response not "
            "acknowledged).",
            {"reason"})) {
    // Series known in advance start at zero, so rates and alerts see them
    // before the first event.
    publish_failures.With({});
    responses_abandoned.With({});
    dropped_stale.With({});
    for (std::string_view r : {"shutdown", "busy", "unconfirmed"})
      handed_back.With({std::string(r)});
    for (std::string_view r :
         {"success", ops::kinds::kAlreadyExists, ops::kinds::kNotFound, ops::kinds::kForbidden,
          ops::kinds::kUnauthorized, ops::kinds::kUnknown}) {
      kubectl_runs.With({std::string(r)});
    }
    registry.AddCallback("brannow_nats_connected",
                         "Whether the NATS connection is established (1) or not (0).",
                         metrics::Type::kGauge, [this] {
                           std::function<bool()> f;
                           {
                             std::lock_guard lk(nats.mu);
                             f = nats.connected;
                           }
                           return std::vector<metrics::Sample>{{{}, f && f() ? 1.0 : 0.0}};
                         });
    registry.AddCallback(
        "brannow_nats_reconnects_total",
        "Times the NATS connection was re-established after a loss.", metrics::Type::kCounter,
        [this] {
          std::function<uint64_t()> f;
          {
            std::lock_guard lk(nats.mu);
            f = nats.reconnects;
          }
          return std::vector<metrics::Sample>{{{}, f ? static_cast<double>(f()) : 0.0}};
        });
    reattaches = &registry.AddCounter(
        "brannow_consumer_reattach_total",
        "Times the command subscription was re-attached, by reason: stalled (commands waited "
        "and none came), delivery_moved (the consumer delivers to another subject or became "
        "another kind), consumer_deleted (the durable consumer was made again); in pull mode "
        "also heartbeat_missed, leadership_change, server_shutdown, pull_refused (a pull "
        "request refused), reconnect and recreate_failed (a re-attachment that failed and is "
        "tried again).",
        {"reason"});
    for (std::string_view r : kReattachReasons) reattaches->With({std::string(r)});
    registry.AddCallback("brannow_consumer_subscribed",
                         "Whether the command subscription is in place (1) or not (0).",
                         metrics::Type::kGauge, [this] {
                           std::function<bool()> f;
                           {
                             std::lock_guard lk(subscribed_mu);
                             f = subscribed;
                           }
                           return std::vector<metrics::Sample>{{{}, f && f() ? 1.0 : 0.0}};
                         });
    registry.AddCallback(
        "brannow_commands_in_flight",
        "Commands holding a slot: taken from the delivery queue and not yet "
        "acknowledged or handed back.",
        metrics::Type::kGauge, [this] {
          return std::vector<metrics::Sample>{{{}, static_cast<double>(in_flight.load())}};
        });
    registry.AddCallback(
        "brannow_max_in_flight", "The configured number of slots (nats.subscriber.max_in_flight).",
        metrics::Type::kGauge, [this] {
          return std::vector<metrics::Sample>{{{}, static_cast<double>(max_in_flight.load())}};
        });
    slot_wait = &registry.AddHistogram(
        "brannow_command_slot_wait_seconds",
        "Time from the delivery of a command to the start of its handling: waiting for a free "
        "slot, then for the command before it of the same instance.",
        {}, kSlotWaitBounds);
    slot_wait->With({});
    registry.AddCallback("brannow_consumer_mode",
                         "How commands arrive: 1 for the running mode (push or pull).",
                         metrics::Type::kGauge, [this] {
                           std::string running;
                           {
                             std::lock_guard lk(mode_mu);
                             running = mode;
                           }
                           std::vector<metrics::Sample> out;
                           for (std::string_view m : kConsumerModes) {
                             out.push_back({{{"mode", std::string(m)}}, m == running ? 1.0 : 0.0});
                           }
                           return out;
                         });
    registry.AddCallback("brannow_build_info",
                         "Always 1; the labels name the version and the source commit.",
                         metrics::Type::kGauge, [] {
                           return std::vector<metrics::Sample>{
                               {{{"version", Version()}, {"commit", Commit()}}, 1.0}};
                         });
    ops.Add(registry);
    metrics::AddProcessMetrics(registry);
  }
};

Instruments& Get() {
  static Instruments* inst = new Instruments();  // never destroyed: used until _exit
  return *inst;
}

}  // namespace

std::string_view OperationLabel(std::string_view operation) {
  static constexpr std::array<std::string_view, 6> kOps = {"health_check",     "create-sa",
                                                           "create-sa-secret", "create-crb",
                                                           "wait-sa-secret",   "read-local-file"};
  return InSet(kOps, operation);
}

std::string_view StatusLabel(std::string_view status) {
  static constexpr std::array<std::string_view, 2> kStatuses = {"success", "error"};
  return InSet(kStatuses, status);
}

std::string_view ErrorCodeLabel(std::string_view code) {
  // The empty text is the code of a success.
  static constexpr std::array<std::string_view, 15> kCodes = {
      "",
      ops::codes::kInvalidInput,
      ops::codes::kUnknownOperation,
      ops::codes::kHandlerError,
      ops::codes::kKubectlError,
      ops::codes::kKubectlForbidden,
      ops::codes::kKubectlNotFound,
      ops::codes::kKubectlUnauthorized,
      ops::codes::kTimeout,
      ops::codes::kCancelled,
      ops::codes::kInvalidPath,
      ops::codes::kPathOutsideAllowedDirectory,
      ops::codes::kPathNotAllowed,
      ops::codes::kReadFileFailed,
      ops::codes::kResponseTooLarge,
  };
  return InSet(kCodes, code);
}

std::string_view KubectlResultLabel(std::string_view result) {
  static constexpr std::array<std::string_view, 6> kResults = {"success",
                                                               ops::kinds::kAlreadyExists,
                                                               ops::kinds::kNotFound,
                                                               ops::kinds::kForbidden,
                                                               ops::kinds::kUnauthorized,
                                                               ops::kinds::kUnknown};
  return InSet(kResults, result);
}

std::string_view ReattachReasonLabel(std::string_view reason) {
  return InSet(kReattachReasons, reason);
}

metrics::Registry& ServiceMetrics() { return Get().registry; }

void RecordCommand(std::string_view operation, std::string_view status, std::string_view errorCode,
                   Duration elapsed) {
  Instruments& m = Get();
  const std::string op(OperationLabel(operation));
  m.commands.With({op, std::string(StatusLabel(status)), std::string(ErrorCodeLabel(errorCode))})
      .Inc();
  m.durations.With({op}).Observe(std::chrono::duration<double>(elapsed).count());
}

void RecordPublishFailure() { Get().publish_failures.With({}).Inc(); }

void RecordResponseAbandoned() { Get().responses_abandoned.With({}).Inc(); }

void RecordDroppedStale() { Get().dropped_stale.With({}).Inc(); }

void RecordHandedBack(std::string_view reason) {
  static constexpr std::array<std::string_view, 3> kReasons = {"shutdown", "busy", "unconfirmed"};
  Get().handed_back.With({std::string(InSet(kReasons, reason))}).Inc();
}

void RecordKubectlRun(std::string_view result) {
  Get().kubectl_runs.With({std::string(KubectlResultLabel(result))}).Inc();
}

void SetNATSMetricsSource(std::function<bool()> connected, std::function<uint64_t()> reconnects) {
  Instruments& m = Get();
  std::lock_guard lk(m.nats.mu);
  m.nats.connected = std::move(connected);
  m.nats.reconnects = std::move(reconnects);
}

void SetSubscriptionMetricsSource(std::function<bool()> subscribed) {
  Instruments& m = Get();
  std::lock_guard lk(m.subscribed_mu);
  m.subscribed = std::move(subscribed);
}

void RecordConsumerReattach(std::string_view reason) {
  Get().reattaches->With({std::string(ReattachReasonLabel(reason))}).Inc();
}

std::string_view HeartbeatFailureLabel(std::string_view reason) {
  return InSet(kHeartbeatFailures, reason);
}

void RecordCommandRedelivery() { Get().ops.redeliveries->With({}).Inc(); }

void RecordBadPayload() { Get().ops.bad_payloads->With({}).Inc(); }

void RecordKubectlDuration(std::string_view operation, Duration elapsed) {
  Get()
      .ops.kubectl_durations->With({std::string(OperationLabel(operation))})
      .Observe(std::chrono::duration<double>(elapsed).count());
}

void SetRegistryRegistered(bool registered) {
  Get().ops.registered.store(registered, std::memory_order_relaxed);
}

void RecordHeartbeatFailure(std::string_view reason) {
  Get().ops.heartbeat_failures->With({std::string(HeartbeatFailureLabel(reason))}).Inc();
}

void WatchRegistry(registry::ClientOptions& options) {
  options.on_registered = SetRegistryRegistered;
  options.on_heartbeat_failure = RecordHeartbeatFailure;
}

void AddCommandsInFlight(int64_t delta) { Get().in_flight.fetch_add(delta); }

void SetMaxInFlight(int64_t slots) { Get().max_in_flight.store(slots); }

void RecordSlotWait(Duration waited) {
  Get().slot_wait->With({}).Observe(std::chrono::duration<double>(waited).count());
}

void SetConsumerModeMetric(std::string_view mode) {
  Instruments& m = Get();
  std::lock_guard lk(m.mode_mu);
  m.mode = std::string(InSet(kConsumerModes, mode));
}

void ServeMetrics(const http::Request&, http::Response& res) {
  res.set(http::bhttp::field::content_type, metrics::kContentType);
  res.body() = ServiceMetrics().WriteText();
}

}  // namespace brannow::service
