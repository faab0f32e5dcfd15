// "create-sa", "create-sa-secret" and "create-crb": read the inputs, fill a
// fixed manifest and apply it; an object that already exists counts as made.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/handler.h"
#include "ops/helpers.h"
#include "ops/kubectl_error.h"
#include "ops/manifests.h"
#include "yaml/scalar.h"

namespace brannow::ops {

namespace {

// The first value, in reading order, that cannot be an object's name. A
// value that YAML would read as something else ("no", "null", "0123", "[a]")
// is a valid name and is written quoted (see manifests.h); refused are only
// values that cannot be written as one line of text (a control character,
// NUL among them, a line separator, bytes that are no UTF-8) and values that
// no Kubernetes object can be named: "." and "..", and names with "/" or
// "%", which would also change the request path the tool builds from them.
Error CheckValues(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [key, value] : values) {
    if (std::string problem = yaml::LineTextProblem(value); !problem.empty()) {
      return MakeError(std::string(key) + " " + problem);
    }
    if (value == "." || value == "..") {
      return MakeError(std::string(key) + " may not be \".\" or \"..\"");
    }
    if (value.find_first_of("/%") != std::string_view::npos) {
      return MakeError(std::string(key) + " may not contain \"/\" or \"%\"");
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
  if (Error bad = checkTarget(vars, "namespace", *ns)) return Fail(std::move(resp), bad);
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
  if (Error bad = checkTarget(vars, "namespace", *ns)) return Fail(std::move(resp), bad);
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
  if (Error bad = checkTarget(vars, "sa_namespace", *saNs)) return Fail(std::move(resp), bad);
  if (Error err =
          applyManifest(ctx, vars, AuthDelegatorBindingManifest(bindingName, *saName, *saNs))) {
    return kubectlErrorResponse(std::move(resp), "create cluster role binding", err);
  }
  json::Object out;
  out["binding_name"] = bindingName;
  return Succeed(std::move(resp), std::move(out));
}

}  // namespace brannow::ops
