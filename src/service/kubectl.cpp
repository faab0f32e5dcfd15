// The kubectl runner: one child process per run, bound to the command's
// context, with the failure turned into a kubectlExecError.
#include "core/process.h"
#include "service/command_trace.h"
#include "service/handler.h"
#include "service/helpers.h"
#include "service/kubectl_error.h"
#include "service/metrics.h"

namespace brannow::service {

Result<std::string> Handler::runKubectl(const Context& ctx, const Variables& vars,
                                        const std::string& stdinText,
                                        const std::vector<std::string>& args) const {
  ProcessSpec spec;
  spec.program = options_.kubectlPath;
  spec.args = withKubeconfig(vars, args);
  // Blank input is no input: the tool reads the null device.
  if (!TrimSpace(stdinText).empty()) spec.stdin_text = stdinText;
  KubectlSpan span(ctx);
  ProcessResult run = RunProcess(ctx, spec);
  if (!run.err) {
    span.End(run);
    RecordKubectlRun("success");
    return std::move(run.stdout_text);
  }
  kubectlErrKind kind = classifyKubectlError(run.stderr_text, run.err);
  span.End(run, kind);
  RecordKubectlRun(kind);
  return NewError<kubectlExecError>(std::move(spec.args), std::move(run.stdout_text),
                                    std::move(run.stderr_text), std::move(kind),
                                    std::move(run.err));
}

Error Handler::applyManifest(const Context& ctx, const Variables& vars,
                             const std::string& manifest) const {
  auto out = runKubectl(ctx, vars, manifest, {"apply", "-f", "-"});
  if (out.ok()) return {};
  if (const auto* ke = out.error().As<kubectlExecError>();
      ke && ke->Kind == kinds::kAlreadyExists) {
    return {};  // the object is there: counted as created
  }
  return out.error();
}

}  // namespace brannow::service
