// The command dispatcher: answers every command with a response, picking the
// operation by its exact "operation" text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/process.h"
#include "servicekit/messages.h"

namespace brannow::ops {

// Every "error_code" value the service puts into a response.
namespace codes {
inline constexpr const char* kInvalidInput = "invalid_input";
inline constexpr const char* kUnknownOperation = "unknown_operation";
inline constexpr const char* kHandlerError = "handler_error";
inline constexpr const char* kKubectlError = "kubectl_error";
inline constexpr const char* kKubectlForbidden = "kubectl_forbidden";
inline constexpr const char* kKubectlNotFound = "kubectl_not_found";
inline constexpr const char* kKubectlUnauthorized = "kubectl_unauthorized";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kInvalidPath = "invalid_path";
inline constexpr const char* kPathOutsideAllowedDirectory = "path_outside_allowed_directory";
inline constexpr const char* kPathNotAllowed = "path_not_allowed";
inline constexpr const char* kReadFileFailed = "read_file_failed";
// A response larger than the server or the response stream accepts.
inline constexpr const char* kResponseTooLarge = "response_too_large";
}  // namespace codes

// Fills resp as the answer to a bad input: status "error", "invalid_input",
// the error's text as message, no output variables.
void invalidInput(ServiceResponse& resp, const Error& err);

class Handler {
 public:
  // Settings that tests change; the program uses the defaults.
  struct Options {
    std::string kubectlPath = "kubectl";
    std::string workspace_root = "/workspace";
    // What a kubectl run keeps of its output. Standard output is what an
    // answer is made of: a response larger than the server's maximum payload
    // (1 MiB by default) cannot be sent, and a Secret read is its token and CA
    // bundle in base64 inside JSON, so four times that leaves room for any
    // answer that fits; the run is killed past it. Of standard error only the
    // start is kept, the rest read and thrown away.
    size_t kubectl_stdout_limit = size_t{4} << 20;
    size_t kubectl_stderr_limit = size_t{256} << 10;
    // The most one response may carry, as encoded JSON: "read-local-file"
    // refuses a file whose answer would be larger, and reads no further than
    // that. 1 MiB is a NATS server's default max_payload.
    std::size_t max_response_bytes = std::size_t{1} << 20;
    // The only namespaces the operations may act in (for "create-crb", the
    // namespace of the account bound); empty: any.
    std::vector<std::string> allowed_namespaces = {};
    // The secret wait's clock and pause, replaceable so tests need not wait.
    // pause waits d or until ctx ends and returns true when ctx ended first;
    // empty means ctx.WaitFor(d). now empty means the steady clock.
    std::function<SteadyClock::time_point()> now = nullptr;
    std::function<bool(const Context& ctx, Duration d)> pause = nullptr;
    // Watches every kubectl run: called before the child starts, it returns
    // what is told how the run ended (kind: empty on success, else the
    // failure's classification). The service hangs its spans and metrics
    // here; empty: nobody watches.
    using KubectlRunEnd = std::function<void(const ProcessResult& run, std::string_view kind)>;
    std::function<KubectlRunEnd(const Context& ctx)> on_kubectl_run = nullptr;
    // Where the operations' warnings go (rate-limited: one line of a kind a
    // minute, with a count of the repeats).
    Logger logger = Logger();
  };

  explicit Handler(std::string serviceName) : Handler(std::move(serviceName), Options{}) {}
  Handler(std::string serviceName, Options options)
      : serviceName_(std::move(serviceName)),
        options_(std::move(options)),
        warnings_(std::make_shared<RateLimitedLog>(options_.logger)) {}

  // Always returns a response, never an error.
  ServiceResponse HandleCommand(const Context& ctx, const WorkflowCommand& cmd) const;

  const std::string& ServiceName() const { return serviceName_; }
  const std::string& KubectlPath() const { return options_.kubectlPath; }
  const std::string& WorkspaceRoot() const { return options_.workspace_root; }

  // kubectl runner: standard output on success, else a kubectlExecError.
  Result<std::string> runKubectl(const Context& ctx, const Variables& vars,
                                 const std::string& stdinText,
                                 const std::vector<std::string>& args) const;
  // Applies a manifest; an object that already exists counts as created.
  Error applyManifest(const Context& ctx, const Variables& vars, const std::string& manifest) const;

  ServiceResponse handleCreateSA(const Context& ctx, const WorkflowCommand& cmd,
                                 ServiceResponse resp) const;
  ServiceResponse handleCreateSASecret(const Context& ctx, const WorkflowCommand& cmd,
                                       ServiceResponse resp) const;
  ServiceResponse handleCreateCRB(const Context& ctx, const WorkflowCommand& cmd,
                                  ServiceResponse resp) const;
  ServiceResponse handleWaitSASecret(const Context& ctx, const WorkflowCommand& cmd,
                                     ServiceResponse resp) const;
  ServiceResponse handleReadLocalFile(const WorkflowCommand& cmd, ServiceResponse resp) const;

 private:
  // Whether an operation may act in namespace ns, read from input nsKey, and
  // "k8s_config_path" names a file inside the workspace; the refusal names
  // the input.
  Error checkTarget(const Variables& vars, std::string_view nsKey, std::string_view ns) const;

  std::string serviceName_;
  Options options_;
  std::shared_ptr<RateLimitedLog> warnings_;
};

// NewHandler: a Handler with the given name that runs "kubectl".
inline Handler NewHandler(std::string serviceName) { return Handler(std::move(serviceName)); }

}  // namespace brannow::ops
