// "read-local-file": the whole text of a file inside the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/quote.h"
#include "service/handler.h"
#include "service/helpers.h"
#include "service/safe_open.h"

namespace brannow::service {

namespace {

ServiceResponse Refuse(ServiceResponse resp, const char* code, std::string message) {
  resp.Status = std::string(kStatusError);
  resp.ErrorCode = code;
  resp.ErrorMessage = std::move(message);
  resp.OutputVariables.reset();
  return resp;
}

// The working directory as Go's os.Getwd gives it: $PWD when it is absolute
// and names the same directory as ".", so a directory entered through a
// symbolic link keeps the name it was entered by; else the kernel's path.
Result<std::string> WorkingDirectory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return MakeError("stat .: " + ErrnoText(errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named;
    if (::stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return MakeError("getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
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
  std::string absPath;
  if ((*path)[0] == '/') {
    absPath = CleanPath(*path);
  } else {
    auto cwd = WorkingDirectory();
    if (!cwd.ok()) {
      return Refuse(std::move(resp), codes::kInvalidPath, "invalid path: " + cwd.error().Message());
    }
    absPath = CleanPath(*cwd + "/" + *path);
  }

  const std::string root = CleanPath(options_.workspace_root);
  const std::string outside = "path must be inside " + root + " directory";
  std::string_view rel;
  if (absPath == root) {
    rel = "";
  } else if (absPath.size() > root.size() && absPath.compare(0, root.size(), root) == 0 &&
             (root == "/" || absPath[root.size()] == '/')) {
    rel = std::string_view(absPath).substr(root == "/" ? 1 : root.size() + 1);
  } else {
    return Refuse(std::move(resp), codes::kPathOutsideAllowedDirectory, outside);
  }
  for (const char* dir : {"/etc/", "/var/", "/root/"}) {
    if (absPath.find(dir) != std::string::npos) {
      return Refuse(std::move(resp), codes::kPathNotAllowed,
                    "access to system directories is not allowed");
    }
  }

  // The text tests above cannot see symbolic links; the open resolves the
  // path without ever leaving the workspace.
  BeneathResult opened = OpenBeneath(root, rel);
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
  auto content = ReadAll(opened.fd.get(), absPath);
  if (!content) {
    return Refuse(std::move(resp), codes::kReadFileFailed, failed + content.error().Message());
  }
  resp.Status = std::string(kStatusSuccess);
  resp.OutputVariables = json::Object{{"kubeconfig_content", *content}};
  return resp;
}

}  // namespace brannow::service
