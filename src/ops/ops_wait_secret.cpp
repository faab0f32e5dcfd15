// "wait-sa-secret": polls a service-account token Secret until Kubernetes has
// filled it, then answers with the token-and-CA document.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/strings.h"
#include "ops/handler.h"
#include "ops/helpers.h"
#include "ops/kubectl_error.h"
#include "ops/token_ca.h"

namespace brannow::ops {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultTimeout = 30s;
constexpr Duration kDefaultPollInterval = 2s;
// A shorter interval would have kubectl ask the API server hundreds of times a
// second for the whole wait.
constexpr Duration kMinPollInterval = 100ms;
// What one more attempt is given at least before the handler's deadline: a
// kubectl run usually takes a fraction of it; the longest run of the wait
// counts when it was longer.
constexpr Duration kMinRunAllowance = 1s;

ServiceResponse Finish(ServiceResponse resp, const char* code, std::string message) {
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = code;
  resp.ErrorMessage = CutText(message, kMaxErrorMessageBytes);
  resp.OutputVariables.reset();
  return resp;
}

ServiceResponse Refuse(ServiceResponse resp, const Error& err) {
  invalidInput(resp, err);
  return resp;
}

}  // namespace

ServiceResponse Handler::handleWaitSASecret(const Context& ctx, const WorkflowCommand& cmd,
                                            ServiceResponse resp) const {
  const Variables& vars = cmd.InputVariables;
  auto secretName = requiredString(vars, "secret_name");
  if (!secretName.ok()) return Refuse(std::move(resp), secretName.error());
  auto ns = requiredString(vars, "namespace");
  if (!ns.ok()) return Refuse(std::move(resp), ns.error());
  auto timeout = durationFromVariables(vars, "timeout", kDefaultTimeout);
  if (!timeout.ok()) return Refuse(std::move(resp), timeout.error());
  auto pollInterval = durationFromVariables(vars, "poll_interval", kDefaultPollInterval);
  if (!pollInterval.ok()) return Refuse(std::move(resp), pollInterval.error());
  // The tool would read a leading dash as an option, not as the object's name.
  if (secretName->front() == '-') {
    return Refuse(std::move(resp), MakeError("secret_name must not begin with \"-\""));
  }
  for (auto [key, value] :
       {std::pair<std::string_view, std::string_view>{"secret_name", *secretName},
        {"namespace", *ns}}) {
    if (Error bad = RefuseNUL(key, value)) return Refuse(std::move(resp), bad);
  }
  if (Error bad = checkTarget(vars, "namespace", *ns)) return Refuse(std::move(resp), bad);

  auto now = [this] { return options_.now ? options_.now() : SteadyClock::now(); };
  auto pause = [this](const Context& c, Duration d) {
    return options_.pause ? options_.pause(c, d) : c.WaitFor(d);
  };
  const auto start = now();
  const auto deadline = SaturatingAdd(start, *timeout);
  // The handler's own deadline, on the clock of the wait. The wait ends in
  // time to say why it failed, rather than be cut off by the deadline: a
  // pause is taken only when one more attempt fits after it.
  std::optional<SteadyClock::time_point> handlerEnd;
  if (auto d = ctx.Deadline()) handlerEnd = SaturatingAdd(start, *d - SteadyClock::now());
  Duration interval = *pollInterval > Duration::zero() ? *pollInterval : kDefaultPollInterval;
  if (interval < kMinPollInterval) {
    warnings_->Warn(
        "poll_interval_floor", "poll_interval raised to its floor",
        {{"poll_interval", FormatDuration(interval)}, {"floor", FormatDuration(kMinPollInterval)}});
    interval = kMinPollInterval;
  }
  const std::vector<std::string> args = {"-n", *ns, "get", "secret", *secretName, "-o", "json"};
  Error lastFailure;
  Duration longestRun = kMinRunAllowance;
  auto timedOut = [&] {
    std::string message = "timeout waiting for secret " + *ns + "/" + *secretName;
    if (lastFailure) message += ": " + lastFailure.Message();
    return Finish(std::move(resp), codes::kTimeout, std::move(message));
  };

  for (;;) {
    if (now() > deadline) return timedOut();
    const auto runStart = now();
    auto secret = runKubectl(ctx, vars, "", args);
    longestRun = std::max(longestRun, Duration(now() - runStart));
    if (!secret.ok()) {
      const auto* ke = secret.error().As<kubectlExecError>();
      if (ke == nullptr || ke->Kind != kinds::kNotFound) {
        return kubectlErrorResponse(std::move(resp), "read service account secret", secret.error());
      }
      lastFailure = secret.error();  // not there yet
    } else if (auto doc = buildTokenAndCAJSON(*secret); !doc.ok()) {
      lastFailure = doc.error();  // not filled yet, or unreadable for now
    } else {
      auto [host, given] = optionalString(vars, "kubernetes_host");
      if (!given) {
        const char* env = std::getenv("KUBERNETES_HOST");
        host = env ? env : "";
      }
      auto full = injectKubernetesHost(*doc, host);
      if (!full.ok()) {
        lastFailure = full.error();
      } else {
        resp.Status = std::string(kStatusSuccess);
        resp.OutputVariables = json::Object{{"token_and_ca", *full}};
        return resp;
      }
    }
    if (handlerEnd && SaturatingAdd(SaturatingAdd(now(), interval), longestRun) > *handlerEnd) {
      return timedOut();
    }
    if (pause(ctx, interval)) {
      return Finish(std::move(resp), codes::kCancelled, ctx.Err().Message());
    }
  }
}

}  // namespace brannow::ops
