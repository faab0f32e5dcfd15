#include "ops/manifests.h"

#include "yaml/scalar.h"

namespace brannow::ops {

std::string ServiceAccountManifest(std::string_view name, std::string_view ns) {
  std::string m;
  m += "apiVersion: v1\n";
  m += "kind: ServiceAccount\n";
  m += "metadata:\n";
  m += "  name: ";
  m += yaml::ScalarText(name);
  m += "\n  namespace: ";
  m += yaml::ScalarText(ns);
  m += "\nautomountServiceAccountToken: true\n";
  return m;
}

std::string TokenSecretManifest(std::string_view secretName, std::string_view ns,
                                std::string_view saName) {
  std::string m;
  m += "apiVersion: v1\n";
  m += "kind: Secret\n";
  m += "metadata:\n";
  m += "  name: ";
  m += yaml::ScalarText(secretName);
  m += "\n  namespace: ";
  m += yaml::ScalarText(ns);
  m += "\n  annotations:\n";
  m += "    kubernetes.io/service-account.name: ";
  m += yaml::ScalarText(saName);
  m += "\ntype: kubernetes.io/service-account-token\n";
  return m;
}

std::string AuthDelegatorBindingManifest(std::string_view bindingName, std::string_view saName,
                                         std::string_view saNamespace) {
  std::string m;
  m += "apiVersion: rbac.authorization.k8s.io/v1\n";
  m += "kind: ClusterRoleBinding\n";
  m += "metadata:\n";
  m += "  name: ";
  m += yaml::ScalarText(bindingName);
  m += "\nroleRef:\n";
  m += "  apiGroup: rbac.authorization.k8s.io\n";
  m += "  kind: ClusterRole\n";
  m += "  name: system:auth-delegator\n";
  m += "subjects:\n";
  m += "  - kind: ServiceAccount\n";
  m += "    name: ";
  m += yaml::ScalarText(saName);
  m += "\n    namespace: ";
  m += yaml::ScalarText(saNamespace);
  m += "\n";
  return m;
}

}  // namespace brannow::ops
