// The command dispatcher.
#include "ops/handler.h"

#include <string_view>

namespace brannow::ops {

namespace {

// Answers "health_check": reports the service as healthy without checking
// anything; the input variables are ignored.
ServiceResponse HealthCheck(const Handler& h, ServiceResponse resp) {
  resp.Status = std::string(kStatusSuccess);
  json::Object out;
  out["status"] = "healthy";
  out["service_name"] = h.ServiceName();
  out["timestamp"] = Timestamp::Now().Unix();
  resp.OutputVariables = std::move(out);
  return resp;
}

using OperationFn = ServiceResponse (*)(const Handler&, const Context&, const WorkflowCommand&,
                                        ServiceResponse);

struct Operation {
  std::string_view name;  // compared exactly: case, blanks and punctuation count
  OperationFn run;
};

// ---- dispatch table: "operation" text -> handler --------------------------
constexpr Operation kOperations[] = {
    {"health_check", [](const Handler& h, const Context&, const WorkflowCommand&,
                        ServiceResponse r) { return HealthCheck(h, std::move(r)); }},
    {"create-sa", [](const Handler& h, const Context& c, const WorkflowCommand& cmd,
                     ServiceResponse r) { return h.handleCreateSA(c, cmd, std::move(r)); }},
    {"create-sa-secret",
     [](const Handler& h, const Context& c, const WorkflowCommand& cmd, ServiceResponse r) {
       return h.handleCreateSASecret(c, cmd, std::move(r));
     }},
    {"create-crb", [](const Handler& h, const Context& c, const WorkflowCommand& cmd,
                      ServiceResponse r) { return h.handleCreateCRB(c, cmd, std::move(r)); }},
    {"wait-sa-secret",
     [](const Handler& h, const Context& c, const WorkflowCommand& cmd, ServiceResponse r) {
       return h.handleWaitSASecret(c, cmd, std::move(r));
     }},
    {"read-local-file", [](const Handler& h, const Context&, const WorkflowCommand& cmd,
                           ServiceResponse r) { return h.handleReadLocalFile(cmd, std::move(r)); }},
};
// ---- end of dispatch table -------------------------------------------------

}  // namespace

void invalidInput(ServiceResponse& resp, const Error& err) {
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = codes::kInvalidInput;
  resp.ErrorMessage = err.Message();
  resp.OutputVariables.reset();
}

ServiceResponse Handler::HandleCommand(const Context& ctx, const WorkflowCommand& cmd) const {
  ServiceResponse resp;
  resp.ProcessedAt = Timestamp::Now();
  resp.CommandID = cmd.CommandID;
  resp.InstanceID = cmd.InstanceID;
  resp.TokenID = cmd.TokenID;
  resp.NodeID = cmd.NodeID;

  for (const Operation& op : kOperations) {
    if (op.name == cmd.Operation) return op.run(*this, ctx, cmd, std::move(resp));
  }
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = codes::kUnknownOperation;
  resp.ErrorMessage = "unsupported operation: " + cmd.Operation;
  return resp;
}

}  // namespace brannow::ops
