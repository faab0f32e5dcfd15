// The fixed manifests of the resource-creation operations. Values go into
// their lines as they are; callers keep line breaks out of them, and values
// that would open a quoted text or a flow collection, which may run on over
// the following lines.
#pragma once

#include <string>
#include <string_view>

namespace brannow::service {

std::string ServiceAccountManifest(std::string_view name, std::string_view ns);
std::string TokenSecretManifest(std::string_view secretName, std::string_view ns,
                                std::string_view saName);
// Binds the one account to the ClusterRole system:auth-delegator.
std::string AuthDelegatorBindingManifest(std::string_view bindingName, std::string_view saName,
                                         std::string_view saNamespace);

}  // namespace brannow::service
