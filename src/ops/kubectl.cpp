// The kubectl runner: one child process per run, bound to the command's
// context, with the failure turned into a kubectlExecError.
#include <malloc.h>

#include <mutex>

#include "core/process.h"
#include "ops/handler.h"
#include "ops/helpers.h"
#include "ops/kubectl_error.h"

extern char** environ;

namespace brannow::ops {

namespace {

// A run's output buffers can reach megabytes. glibc raises its mmap
// threshold each time it frees such a block, after which blocks of that size
// come from the heap and stay with the process when freed (a 10 MB token read
// left +36 MiB held). A fixed threshold keeps big blocks mapped on their own,
// so they go back to the system as soon as the answer is dropped.
void KeepBigBlocksMapped() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

Result<std::string> Handler::runKubectl(const Context& ctx, const Variables& vars,
                                        const std::string& stdinText,
                                        const std::vector<std::string>& args) const {
  KeepBigBlocksMapped();
  ProcessSpec spec;
  spec.program = options_.kubectlPath;
  spec.args = withKubeconfig(vars, args);
  spec.environment = KubectlEnvironment(environ);
  spec.stdout_limit = options_.kubectl_stdout_limit;
  spec.stderr_limit = options_.kubectl_stderr_limit;
  // Blank input is no input: the tool reads the null device.
  if (!TrimSpace(stdinText).empty()) spec.stdin_text = stdinText;
  Options::KubectlRunEnd ended;
  if (options_.on_kubectl_run) ended = options_.on_kubectl_run(ctx);
  ProcessResult run = RunProcess(ctx, spec);
  if (!run.err) {
    if (ended) ended(run, {});
    return std::move(run.stdout_text);
  }
  kubectlErrKind kind = classifyKubectlError(run.stderr_text, run.err);
  if (ended) ended(run, kind);
  return NewError<kubectlExecError>(std::move(spec.args), std::move(run.stdout_text),
                                    std::move(run.stderr_text), std::move(kind), std::move(run.err),
                                    run.stderr_dropped);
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

}  // namespace brannow::ops
