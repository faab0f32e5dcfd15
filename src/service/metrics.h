// The service's own metrics, served at "/metrics": commands by operation,
// status and error code with their durations, kubectl runs by result,
// responses that could not be published, the NATS connection, build info and
// the process metrics.
//
// Every label value comes from a closed set: a text outside it (an operation
// the service does not know, a status or error code no part of the service
// sets) is counted as "unknown", so outside input cannot grow the metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "servicekit/registry.h"

namespace brannow::service {

// The process-wide registry with every family of the service.
metrics::Registry& ServiceMetrics();

// One command handled: its operation text as received, the response's status
// and error code (empty when no response was made), and the time from receipt
// to the end of the response's publication.
void RecordCommand(std::string_view operation, std::string_view status, std::string_view errorCode,
                   Duration elapsed);
// A response that could not be published.
void RecordPublishFailure();
// A command acknowledged although no publication of its response was
// confirmed, once its duplicate window ran out.
void RecordResponseAbandoned();
// A waiting command dropped without running: it had waited nearly its ack
// wait and is delivered again elsewhere.
void RecordDroppedStale();
// A command given back with a NAK: "shutdown", "busy" or "unconfirmed".
void RecordHandedBack(std::string_view reason);
// One kubectl run: "success" or the failure's kind.
void RecordKubectlRun(std::string_view result);

// Where the NATS gauges are read at scrape time; until set (or when a
// function is empty) they read as not connected and zero reconnects.
void SetNATSMetricsSource(std::function<bool()> connected, std::function<uint64_t()> reconnects);

// Where brannow_consumer_subscribed is read at scrape time: whether the
// command subscription is in place. Reads as 0 until set.
void SetSubscriptionMetricsSource(std::function<bool()> subscribed);
// The command subscription was re-attached (reason "stalled": the consumer
// held commands and delivered none; "delivery_moved": it delivers to another
// subject; "consumer_deleted": it was made again; in pull mode also
// "heartbeat_missed", "leadership_change", "server_shutdown",
// "pull_refused", "reconnect" and "recreate_failed").
void RecordConsumerReattach(std::string_view reason);
// The mode brannow_consumer_mode reports as running ("push" until set).
void SetConsumerModeMetric(std::string_view mode);

// A command message delivered more than once (its delivery count above 1):
// redelivered after its ack wait, handed back, or left unacknowledged.
void RecordCommandRedelivery();
// A message on the command subject that is no command ("Bad command payload").
void RecordBadPayload();
// How long one kubectl run of an operation took, start to exit.
void RecordKubectlDuration(std::string_view operation, Duration elapsed);
// The registration's state: 1 while registered with the engine.
void SetRegistryRegistered(bool registered);
// A heartbeat that failed: "status" (answered 400 or more) or "unreachable".
void RecordHeartbeatFailure(std::string_view reason);

// Fills the registry client's hooks so that brannow_registry_registered and
// brannow_registry_heartbeat_failures_total follow it.
void WatchRegistry(registry::ClientOptions& options);
// Slots: commands taken from the delivery queue and not yet answered (delta
// +1 when one is taken, -1 when it is acknowledged or handed back), the
// configured number of slots, and one command's wait from its delivery to
// the start of its handling.
void AddCommandsInFlight(int64_t delta);
void SetMaxInFlight(int64_t slots);
void RecordSlotWait(Duration waited);

// The "/metrics" handler: the exposition text of ServiceMetrics().
void ServeMetrics(const http::Request& req, http::Response& res);

// The closed label sets, exposed for tests.
std::string_view OperationLabel(std::string_view operation);
std::string_view StatusLabel(std::string_view status);
std::string_view ErrorCodeLabel(std::string_view code);
std::string_view KubectlResultLabel(std::string_view result);
std::string_view ReattachReasonLabel(std::string_view reason);
std::string_view HeartbeatFailureLabel(std::string_view reason);

}  // namespace brannow::service
