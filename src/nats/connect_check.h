// The checks a connection makes of its settings before it tries any server,
// for callers that want to know whether a start would fail without
// connecting (brannow --check-config).
#pragma once

#include <string>

#include "core/error.h"
#include "nats/connection.h"

namespace brannow::nats {

// Fails as Connection::Connect would before its first connection attempt:
// a server list that does not parse, an inbox prefix that is no literal
// subject, credential and TLS files that are missing, unreadable, malformed
// or combined wrongly. Reads the files; opens no socket.
Error CheckConnectSettings(const std::string& urls, const ConnectOptions& opts);

}  // namespace brannow::nats
