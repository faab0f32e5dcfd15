// The typed failure of a kubectl run, its classification, and the pieces of
// the runner that do not need a Handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "servicekit/messages.h"

namespace brannow::ops {

// The class of a failed kubectl run, as text.
using kubectlErrKind = std::string;
namespace kinds {
inline constexpr const char* kAlreadyExists = "already_exists";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kUnknown = "unknown";
}  // namespace kinds

// The most of a peer's text (kubectl's standard error) that an error message
// carries, and the most that any error_message made here carries in all.
inline constexpr size_t kMaxPeerTextBytes = size_t{4} << 10;
inline constexpr size_t kMaxErrorMessageBytes = size_t{8} << 10;

// A failed kubectl run. Found in a chain with Error::As<kubectlExecError>();
// Cause() is the run's own failure, so Error::Is sees the context's errors.
class kubectlExecError : public ErrorBase {
 public:
  kubectlExecError(std::vector<std::string> args, std::string out, std::string err,
                   kubectlErrKind kind, Error cause, size_t stderrDropped = 0)
      : Args(std::move(args)),
        Stdout(std::move(out)),
        Stderr(std::move(err)),
        Kind(std::move(kind)),
        StderrDropped(stderrDropped),
        cause_(std::move(cause)) {}

  std::vector<std::string> Args;  // the whole argument list, "--kubeconfig" prefix included
  std::string Stdout;             // what was kept of standard output
  std::string Stderr;             // what was kept of standard error, raw and untrimmed
  kubectlErrKind Kind;
  size_t StderrDropped = 0;  // bytes of standard error past what was kept

  // Standard error made fit to show (controls and terminal escapes removed,
  // trimmed, cut on a UTF-8 boundary at kMaxPeerTextBytes with a marker that
  // gives its whole size); when nothing of it is left, the cause's text; else
  // "kubectl execution failed". The kind was found on the raw text before.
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

// True for the variables that the service reads as its own settings (NATS_*,
// OTEL_*, SERVER_*, ENGINE_URL, HEARTBEAT_*, SERVICE_*, CONFIG_PATH, TRACING_*,
// LOG_LEVEL, BRANNOW_*, its KUBERNETES_HOST and KUBERNETES_ALLOWED_NAMESPACES):
// credentials and tokens among them, and none of kubectl's business.
bool IsServiceSetting(std::string_view name);

// kubectl's environment: every "NAME=value" entry of env without the
// service's own settings. Everything else stays as it is: the in-cluster
// KUBERNETES_SERVICE_HOST and _PORT, KUBECONFIG, proxies, HOME, PATH and what
// exec credential plugins read.
std::vector<std::string> KubectlEnvironment(char* const* env);

// args with "--kubeconfig" and the trimmed "k8s_config_path" in front when
// that input is non-blank text; else args unchanged.
std::vector<std::string> withKubeconfig(const Variables& vars,
                                        const std::vector<std::string>& args);

// Fills resp as the error answer for a failed kubectl step:
// "failed to <action>: <err>", with "kubectl_error" refined by the kind.
ServiceResponse kubectlErrorResponse(ServiceResponse resp, std::string_view action,
                                     const Error& err);

}  // namespace brannow::ops
