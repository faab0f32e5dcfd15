#include "service/nats_options.h"

namespace brannow::service {

nats::ConnectOptions NATSConnectOptions(const NATSConfig& cfg) {
  nats::ConnectOptions o;
  o.creds_file = cfg.Creds;
  o.nkey_file = cfg.NKey;
  o.tls_cert_file = cfg.Cert;
  o.tls_key_file = cfg.Key;
  o.tls_ca_file = cfg.CA;
  o.inbox_prefix = cfg.InboxPrefix;
  o.reconnect_wait = cfg.ReconnectWait;
  o.max_reconnect_attempts = static_cast<int>(cfg.MaxReconnects);
  o.ping_interval = cfg.PingInterval;
  return o;
}

}  // namespace brannow::service
