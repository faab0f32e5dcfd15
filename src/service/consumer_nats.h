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
#include "service/consumer_pull.h"

namespace brannow::service {

// The client's own settings.
struct NATSClientOptions {
  // Its logger defaults to the consumer's, so that disconnects, reconnects
  // and the final close are logged.
  nats::ConnectOptions connect;
  nats::JetStreamOptions jetstream;
  // Push (a durable consumer with a delivery group) or pull (one durable
  // pull consumer the members ask for work, each up to the consumer's
  // max_in_flight slots). The acknowledgement wait of the consumers made is
  // jetstream.consumer_ack_wait.
  ConsumerMode mode = ConsumerMode::kPush;
  nats::PullOptions pull;
};

// What the push and the pull source hand the consumer of a NATS message:
// its header fields and its JetStream metadata in the consumer's own types.
Headers HeadersOf(const nats::Message& m);
Result<MessageMetadata> MetadataOf(const Result<nats::JSMetadata>& md);
// What the consumer learns of a durable consumer with this configuration
// on that stream (the stream's creation time asked of the server).
DeliveryFacts FactsOf(const nats::ConsumerConfig& c, const std::string& stream,
                      nats::JetStream& js);
// What a poll of a durable consumer saw: gone when the server has neither it
// nor its stream. Whether it moved is for the source to say.
Result<ConsumerState> StateOf(const Result<nats::ConsumerInfo>& info);

// Connects to NATS at url and makes the JetStream context, the consumer's
// command source and response publisher. "failed to connect to NATS:
// <cause>" or "failed to create JetStream context: <cause>" on failure.
Result<std::unique_ptr<Consumer>> NewConsumer(const std::string& url, std::string subject,
                                              std::string queueGroup,
                                              std::shared_ptr<CommandHandler> handler,
                                              Logger logger, ConsumerOptions opts = {},
                                              NATSClientOptions client = {});

}  // namespace brannow::service
