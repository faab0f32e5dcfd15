// The command consumer on a NATS connection: NewConsumer connects, makes the
// JetStream context and gives the consumer its command source and response
// publisher over them. The only part of the service that names NATS types.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/consumer.h"

namespace brannow::service {

// The client's own settings.
struct NATSClientOptions {
  // Its logger defaults to the consumer's, so that disconnects, reconnects
  // and the final close are logged.
  nats::ConnectOptions connect;
  nats::JetStreamOptions jetstream;
};

// Connects to NATS at url and makes the JetStream context, the consumer's
// command source and response publisher. "failed to connect to NATS:
// <cause>" or "failed to create JetStream context: <cause>" on failure.
Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts = {},
                                              NATSClientOptions client = {});

}  // namespace brannow::service
