// "create-sa", "create-sa-secret" and "create-crb": read the inputs, fill a
// fixed manifest and apply it; an object that already exists counts as made.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/handler.h"
#include "service/helpers.h"
#include "service/kubectl_error.h"
#include "service/manifests.h"

namespace brannow::service {

namespace {

// True when s holds a character that would end or break its manifest line:
// C0 controls, DEL, C1 controls (U+0080..U+009F), U+2028 or U+2029.
bool BreaksLine(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (i + 1 < s.size()) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return true;
      if (b == 0xE2 && b1 == 0x80 && i + 2 < s.size()) {
        auto b2 = static_cast<unsigned char>(s[i + 2]);
        if (b2 == 0xA8 || b2 == 0xA9) return true;
      }
    }
  }
  return false;
}

// True when s would begin a YAML node that is more than a plain one-line
// text: a quoted scalar or a flow collection may run on over the template's
// following lines and swallow their keys, and a tag or an anchor may put
// either in front of one.
bool OpensYAMLNode(std::string_view s) {
  return !s.empty() && std::string_view("\"'[{!&").find(s.front()) != std::string_view::npos;
}

// The first value, in reading order, that may not go into a manifest line.
Error CheckValues(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [key, value] : values) {
    if (BreaksLine(value)) {
      return MakeError(std::string(key) +
                       " must not contain control characters or line separators");
    }
    if (OpensYAMLNode(value)) {
      return MakeError(std::string(key) + " must not begin with any of \"'[{!&");
    }
    // The rest of the line would be a comment: the object would get a
    // shorter name than the one reported.
    if (value.find(" #") != std::string_view::npos) {
      return MakeError(std::string(key) + " must not contain \" #\"");
    }
  }
  return {};
}

ServiceResponse Fail(ServiceResponse resp, const Error& err) {
  invalidInput(resp, err);
  return resp;
}

ServiceResponse Succeed(ServiceResponse resp, json::Object outputs) {
  resp.Status = std::string(kStatusSuccess);
  resp.OutputVariables = std::move(outputs);
  return resp;
}

}  // namespace

std::string ServiceAccountManifest(std::string_view name, std::string_view ns) {
  std::string m;
  m += "apiVersion: v1\n";
  m += "kind: ServiceAccount\n";
  m += "metadata:\n";
  m += "  name: ";
  m += name;
  m += "\n  namespace: ";
  m += ns;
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
  m += secretName;
  m += "\n  namespace: ";
  m += ns;
  m += "\n  annotations:\n";
  m += "    kubernetes.io/service-account.name: ";
  m += saName;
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
  m += bindingName;
  m += "\nroleRef:\n";
  m += "  apiGroup: rbac.authorization.k8s.io\n";
  m += "  kind: ClusterRole\n";
  m += "  name: system:auth-delegator\n";
  m += "subjects:\n";
  m += "  - kind: ServiceAccount\n";
  m += "    name: ";
  m += saName;
  m += "\n    namespace: ";
  m += saNamespace;
  m += "\n";
  return m;
}

ServiceResponse Handler::handleCreateSA(const Context& ctx, const WorkflowCommand& cmd,
                                        ServiceResponse resp) const {
  const Variables& vars = cmd.InputVariables;
  auto name = requiredString(vars, "name");
  if (!name.ok()) return Fail(std::move(resp), name.error());
  auto ns = requiredString(vars, "namespace");
  if (!ns.ok()) return Fail(std::move(resp), ns.error());
  if (Error bad = CheckValues({{"name", *name}, {"namespace", *ns}})) {
    return Fail(std::move(resp), bad);
  }
  if (Error err = applyManifest(ctx, vars, ServiceAccountManifest(*name, *ns))) {
    return kubectlErrorResponse(std::move(resp), "create service account", err);
  }
  json::Object out;
  out["sa_name"] = *name;
  out["namespace"] = *ns;
  return Succeed(std::move(resp), std::move(out));
}

ServiceResponse Handler::handleCreateSASecret(const Context& ctx, const WorkflowCommand& cmd,
                                              ServiceResponse resp) const {
  const Variables& vars = cmd.InputVariables;
  auto saName = requiredString(vars, "sa_name");
  if (!saName.ok()) return Fail(std::move(resp), saName.error());
  auto ns = requiredString(vars, "namespace");
  if (!ns.ok()) return Fail(std::move(resp), ns.error());
  std::string secretName = *saName + "-token";
  if (auto [given, present] = optionalString(vars, "secret_name"); present) {
    secretName = std::move(given);
  }
  if (Error bad =
          CheckValues({{"sa_name", *saName}, {"namespace", *ns}, {"secret_name", secretName}})) {
    return Fail(std::move(resp), bad);
  }
  if (Error err = applyManifest(ctx, vars, TokenSecretManifest(secretName, *ns, *saName))) {
    return kubectlErrorResponse(std::move(resp), "create service account token secret", err);
  }
  json::Object out;
  out["secret_name"] = secretName;
  return Succeed(std::move(resp), std::move(out));
}

ServiceResponse Handler::handleCreateCRB(const Context& ctx, const WorkflowCommand& cmd,
                                         ServiceResponse resp) const {
  const Variables& vars = cmd.InputVariables;
  std::string bindingName;
  std::string_view bindingKey = "binding_name";
  if (auto b = requiredString(vars, "binding_name"); b.ok()) {
    bindingName = std::move(*b);
  } else if (auto [name, present] = optionalString(vars, "name"); present) {
    bindingName = std::move(name);
    bindingKey = "name";
  } else {
    return Fail(std::move(resp), b.error());
  }
  auto saName = requiredString(vars, "sa_name");
  if (!saName.ok()) return Fail(std::move(resp), saName.error());
  auto saNs = requiredString(vars, "sa_namespace");
  if (!saNs.ok()) return Fail(std::move(resp), saNs.error());
  if (Error bad =
          CheckValues({{bindingKey, bindingName}, {"sa_name", *saName}, {"sa_namespace", *saNs}})) {
    return Fail(std::move(resp), bad);
  }
  if (Error err =
          applyManifest(ctx, vars, AuthDelegatorBindingManifest(bindingName, *saName, *saNs))) {
    return kubectlErrorResponse(std::move(resp), "create cluster role binding", err);
  }
  json::Object out;
  out["binding_name"] = bindingName;
  return Succeed(std::move(resp), std::move(out));
}

}  // namespace brannow::service
