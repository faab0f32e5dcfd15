// The token-and-CA document that configures Vault's Kubernetes auth: compact
// JSON, keys ascending, with "kubernetes_ca_cert", "token_reviewer_jwt" and,
// when known, "kubernetes_host".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace brannow::ops {

// The document from a Secret object's "data" entries "token" and "ca.crt".
Result<std::string> buildTokenAndCAJSON(std::string_view secretJSON);

// The document with "kubernetes_host" set to the trimmed host; unchanged when
// host is blank.
Result<std::string> injectKubernetesHost(std::string_view tokenAndCAJSON, std::string_view host);

}  // namespace brannow::ops
