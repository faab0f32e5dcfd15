// The typed failure of a kubectl run, its classification, and the pieces of
// the runner that do not need a Handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "servicekit/messages.h"

namespace brannow::service {

// The class of a failed kubectl run, as text.
using kubectlErrKind = std::string;
namespace kinds {
inline constexpr const char* kAlreadyExists = "already_exists";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kUnknown = "unknown";
}  // namespace kinds

// A failed kubectl run. Found in a chain with Error::As<kubectlExecError>();
// Cause() is the run's own failure, so Error::Is sees the context's errors.
class kubectlExecError : public ErrorBase {
 public:
  kubectlExecError(std::vector<std::string> args, std::string out, std::string err,
                   kubectlErrKind kind, Error cause)
      : Args(std::move(args)),
        Stdout(std::move(out)),
        Stderr(std::move(err)),
        Kind(std::move(kind)),
        cause_(std::move(cause)) {}

  std::vector<std::string> Args;  // the whole argument list, "--kubeconfig" prefix included
  std::string Stdout;             // everything written to standard output
  std::string Stderr;             // everything written to standard error, untrimmed
  kubectlErrKind Kind;

  // The trimmed standard error; else the cause's text; else
  // "kubectl execution failed".
  std::string Message() const override;
  // The run's exit status, signal, start failure or the context's error.
  Error Cause() const override { return cause_; }

  // Message() of e, or "kubectl execution failed" without a record.
  static std::string Text(const kubectlExecError* e);

 private:
  Error cause_;
};

// The kind named by the phrases in stderr and err's text (case ignored).
kubectlErrKind classifyKubectlError(std::string_view stderrText, const Error& err);

// args with "--kubeconfig" and the trimmed "k8s_config_path" in front when
// that input is non-blank text; else args unchanged.
std::vector<std::string> withKubeconfig(const Variables& vars,
                                        const std::vector<std::string>& args);

// Fills resp as the error answer for a failed kubectl step:
// "failed to <action>: <err>", with "kubectl_error" refined by the kind.
ServiceResponse kubectlErrorResponse(ServiceResponse resp, std::string_view action,
                                     const Error& err);

}  // namespace brannow::service
