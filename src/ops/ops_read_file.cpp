// "read-local-file": the whole text of a file inside the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/json.h"
#include "core/quote.h"
#include "ops/handler.h"
#include "ops/helpers.h"
#include "ops/safe_open.h"

namespace brannow::ops {

namespace {

ServiceResponse Refuse(ServiceResponse resp, const char* code, std::string message) {
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = code;
  resp.ErrorMessage = std::move(message);
  resp.OutputVariables.reset();
  return resp;
}

// How many bytes s takes as a JSON string beyond the two quotes, in the
// writer's own escapes, counted a slice at a time so that no second copy of
// s is made. Slices end before a
// UTF-8 lead or ASCII byte, so no character is cut in two and every byte is
// escaped as it would be in the whole text.
std::size_t EscapedGrowth(std::string_view s) {
  constexpr std::size_t kSlice = 64 * 1024;
  std::string buf;
  std::size_t total = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = std::min(s.size(), i + kSlice);
    for (int k = 0; k < 3 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
         ++k) {
      ++end;
    }
    buf.clear();
    json::AppendString(buf, s.substr(i, end - i));
    total += buf.size() - 2;
    i = end;
  }
  return total;
}

}  // namespace

ServiceResponse Handler::handleReadLocalFile(const WorkflowCommand& cmd,
                                             ServiceResponse resp) const {
  auto path = requiredString(cmd.InputVariables, "path");
  if (!path.ok()) {
    invalidInput(resp, path.error());
    return resp;
  }
  // The open would stop at a NUL and read a shorter path than the one tested.
  if (Error bad = RefuseNUL("path", *path)) {
    invalidInput(resp, bad);
    return resp;
  }
  auto abs = AbsoluteClean(*path);
  if (!abs.ok()) {
    return Refuse(std::move(resp), codes::kInvalidPath, "invalid path: " + abs.error().Message());
  }
  const std::string& absPath = *abs;

  const std::string root = CleanPath(options_.workspace_root);
  const std::string outside = "path must be inside " + root + " directory";
  const auto rel = RelativeBeneath(root, absPath);
  if (!rel) return Refuse(std::move(resp), codes::kPathOutsideAllowedDirectory, outside);
  for (const char* dir : {"/etc/", "/var/", "/root/"}) {
    if (absPath.find(dir) != std::string::npos) {
      return Refuse(std::move(resp), codes::kPathNotAllowed,
                    "access to system directories is not allowed");
    }
  }

  // The text tests above cannot see symbolic links; the open resolves the
  // path without ever leaving the workspace.
  BeneathResult opened = OpenBeneath(root, *rel);
  if (opened.err == EXDEV) {
    return Refuse(std::move(resp), codes::kPathOutsideAllowedDirectory, outside);
  }
  const std::string failed = "failed to read local file " + Quote(absPath) + ": ";
  if (!opened.fd.valid()) {
    return Refuse(std::move(resp), codes::kReadFileFailed,
                  failed + "open " + absPath + ": " + ErrnoText(opened.err));
  }
  // Only regular files are read (a directory is left to the read, which
  // reports it). A FIFO would block this, the only delivery thread, until
  // some writer came; a device may never end.
  struct stat st;
  if (::fstat(opened.fd.get(), &st) != 0) {
    return Refuse(std::move(resp), codes::kReadFileFailed,
                  failed + "stat " + absPath + ": " + ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Refuse(std::move(resp), codes::kReadFileFailed,
                  failed + "read " + absPath + ": not a regular file");
  }
  if (int fl = ::fcntl(opened.fd.get(), F_GETFL); fl >= 0) {
    ::fcntl(opened.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  // Every byte of the file takes at least one byte of the encoded answer, so
  // a file larger than the limit is refused unread, and a read stops as soon
  // as it passes the limit (the file may be growing).
  const std::size_t limit = options_.max_response_bytes;
  const std::string canCarry =
      "more than the " + std::to_string(limit) + " bytes a response can carry";
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > limit) {
    return Refuse(std::move(resp), codes::kReadFileFailed,
                  failed + "the file has " + std::to_string(st.st_size) + " bytes, " + canCarry);
  }
  auto content = ReadAll(opened.fd.get(), absPath, limit);
  if (!content) {
    const auto* fe = content.error().As<FileReadError>();
    if (fe != nullptr && fe->TooLarge()) {
      return Refuse(std::move(resp), codes::kReadFileFailed,
                    failed + "the file has grown to " + canCarry);
    }
    return Refuse(std::move(resp), codes::kReadFileFailed, failed + content.error().Message());
  }
  // JSON escapes make a byte up to six times longer (a control byte, or a
  // byte that is no UTF-8, becomes a six-character escape): the answer is
  // measured as it will be sent, without writing it out whole.
  ServiceResponse answer = resp;
  answer.Status = std::string(kStatusSuccess);
  answer.OutputVariables = json::Object{{"kubeconfig_content", ""}};
  const std::size_t encoded = EncodeServiceResponse(answer).size() + EscapedGrowth(*content);
  if (encoded > limit) {
    return Refuse(std::move(resp), codes::kReadFileFailed,
                  failed + "the answer would take " + std::to_string(encoded) +
                      " bytes once encoded as JSON, " + canCarry);
  }
  answer.OutputVariables = json::Object{{"kubeconfig_content", std::move(*content)}};
  return answer;
}

}  // namespace brannow::ops
