/*
 * Validates connection settings in three steps (server list, inbox prefix, then credential and TLS
 * files) and returns the first error. Connection::Connect runs the same steps in the same order,
 * so a change here belongs there too.
 */
#include "nats/connect_check.h"

#include "nats/auth.h"
#include "nats/protocol.h"

namespace brannow::nats {

Error CheckConnectSettings(const std::string& urls, const ConnectOptions& opts) {
  auto servers = detail::ParseServerURLs(urls);
  if (!servers) return servers.error();
  if (!LiteralSubject(opts.inbox_prefix)) {
    return MakeError("nats: invalid inbox prefix \"" + opts.inbox_prefix +
                     "\": dot-separated tokens, none empty or a wildcard");
  }
  return CheckAuthFiles({opts.creds_file, opts.nkey_file}, opts.tls_cert_file, opts.tls_key_file,
                        opts.tls_ca_file);
}

}  // namespace brannow::nats
