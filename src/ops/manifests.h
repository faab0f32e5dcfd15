// The fixed manifests of the resource-creation operations. Each value goes
// into its line as it is when YAML reads it back as that very text, and in
// double quotes with escapes otherwise (a name such as "no", "null", "0123"
// or "[a]"), so a value never changes kind nor leaves its line. Values must
// be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace brannow::ops {

std::string ServiceAccountManifest(std::string_view name, std::string_view ns);
std::string TokenSecretManifest(std::string_view secretName, std::string_view ns,
                                std::string_view saName);
// Binds the one account to the ClusterRole system:auth-delegator.
std::string AuthDelegatorBindingManifest(std::string_view bindingName, std::string_view saName,
                                         std::string_view saNamespace);

}  // namespace brannow::ops
