// The NATS client options that the configured credentials ask for, shared by
// the service and brannowctl so both connect the same way.
#pragma once

#include "nats/connection.h"
#include "service/config.h"

namespace brannow::service {

// Default client options with the credentials files of `cfg`: credentials
// file, nkey seed file, TLS client certificate and key, and extra TLS roots;
// and the inbox prefix.
nats::ConnectOptions NATSConnectOptions(const NATSConfig& cfg);

}  // namespace brannow::service
