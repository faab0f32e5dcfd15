// The consumer's command source in pull mode: the members of the queue group
// share one durable pull consumer named after it, and each asks for no more
// commands than it has free slots. The consumer itself does not know which
// kind of source it talks to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "nats/jetstream.h"
#include "nats/jetstream_pull.h"
#include "service/command_source.h"

namespace brannow::service {

// How the commands reach the service: a durable push consumer with a
// delivery group (the default), or a durable pull consumer.
enum class ConsumerMode { kPush, kPull };

// "push" or "pull".
const char* ToString(ConsumerMode mode);
// The mode named by text ("push", "pull"); nullopt for any other text.
std::optional<ConsumerMode> ParseConsumerMode(std::string_view text);

// A command source that pulls from the durable pull consumer and leaves the
// rest (connection state, flush, close) to base. onAck, when set, is told the
// reply subject of every acknowledgement sent.
std::shared_ptr<CommandSource> NewPullCommandSource(
    std::shared_ptr<CommandSource> base, std::shared_ptr<nats::JetStream> js,
    nats::PullOptions opts, Logger logger,
    std::function<void(const std::string& reply)> onAck = {});

// Logs a warning with both values when the service was given an
// acknowledgement wait (configured, not 0) and attached to an existing
// consumer whose own differs; the consumer is used as it is.
void WarnIfAckWaitDiffers(const Logger& logger, Duration configured,
                          const nats::ConsumerInfo& info);

}  // namespace brannow::service
