#include "ops/kubectl_error.h"

#include <array>

#include "core/strings.h"

#include "ops/handler.h"
#include "ops/helpers.h"

namespace brannow::ops {

namespace {

// Lower case for the phrase search. Besides A-Z, the only characters whose
// lower case is ASCII are U+0130 (capital I with dot, to "i") and U+212A
// (Kelvin sign, to "k"); every other byte stays, which cannot make or break
// a match of the ASCII phrases.
std::string PhraseLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string kubectlExecError::Message() const {
  const std::string cleaned = CleanPeerText(Stderr);
  std::string_view trimmed = TrimSpace(cleaned);
  if (!trimmed.empty()) {
    if (StderrDropped == 0) return CutText(trimmed, kMaxPeerTextBytes);
    // Only the start was kept: the marker gives what the tool wrote in all.
    std::string marker =
        " [cut: " + std::to_string(Stderr.size() + StderrDropped) + " bytes in all]";
    std::string out(Utf8Prefix(trimmed, kMaxPeerTextBytes - marker.size()));
    return out + marker;
  }
  if (cause_) return cause_.Message();
  return "kubectl execution failed";
}

std::string kubectlExecError::Text(const kubectlExecError* e) {
  return e ? e->Message() : "kubectl execution failed";
}

kubectlErrKind classifyKubectlError(std::string_view stderrText, const brannow::Error& err) {
  std::string text = PhraseLower(TrimSpace(stderrText));
  if (err) {
    if (!text.empty()) text.push_back(' ');
    text += PhraseLower(err.Message());
  }
  if (ContainsAny(text, {"alreadyexists", "already exists"})) return kinds::kAlreadyExists;
  if (ContainsAny(text, {"notfound", " not found"})) return kinds::kNotFound;
  if (ContainsAny(text, {"forbidden"})) return kinds::kForbidden;
  if (ContainsAny(text, {"unauthorized", "you must be logged in"})) return kinds::kUnauthorized;
  return kinds::kUnknown;
}

bool IsServiceSetting(std::string_view name) {
  for (std::string_view prefix :
       {"NATS_", "OTEL_", "SERVER_", "HEARTBEAT_", "SERVICE_", "TRACING_", "BRANNOW_"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  for (std::string_view exact : {"ENGINE_URL", "CONFIG_PATH", "LOG_LEVEL", "KUBERNETES_HOST",
                                 "KUBERNETES_ALLOWED_NAMESPACES"}) {
    if (name == exact) return true;
  }
  return false;
}

std::vector<std::string> KubectlEnvironment(char* const* env) {
  std::vector<std::string> out;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!IsServiceSetting(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> withKubeconfig(const Variables& vars,
                                        const std::vector<std::string>& args) {
  auto [path, present] = optionalString(vars, "k8s_config_path");
  if (!present) return args;
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  out.push_back("--kubeconfig");
  out.push_back(std::move(path));
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

ServiceResponse kubectlErrorResponse(ServiceResponse resp, std::string_view action,
                                     const brannow::Error& err) {
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = codes::kKubectlError;
  resp.ErrorMessage =
      CutText("failed to " + std::string(action) + ": " + err.Message(), kMaxErrorMessageBytes);
  if (const auto* ke = err.As<kubectlExecError>()) {
    if (ke->Kind == kinds::kForbidden) {
      resp.ErrorCode = codes::kKubectlForbidden;
    } else if (ke->Kind == kinds::kNotFound) {
      resp.ErrorCode = codes::kKubectlNotFound;
    } else if (ke->Kind == kinds::kUnauthorized) {
      resp.ErrorCode = codes::kKubectlUnauthorized;
    }
  }
  resp.OutputVariables.reset();
  return resp;
}

}  // namespace brannow::ops
