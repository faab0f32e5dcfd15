// Opening a file below a directory so that neither "..", nor a symbolic link,
// nor a rename during the lookup can lead the open outside that directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace brannow::ops {

enum class BeneathMode {
  kAuto,    // openat2(RESOLVE_BENEATH), else the step-by-step walk
  kKernel,  // openat2 only (ENOSYS where the kernel lacks it)
  kWalk,    // the step-by-step walk only
};

struct BeneathResult {
  UniqueFd fd;  // open for reading on success
  int err = 0;  // errno on failure; EXDEV when the path leads out of root
};

// Opens root/rel read-only and without blocking: a FIFO opens at once instead
// of waiting for a writer (O_NONBLOCK stays set; callers check the file's
// type). rel is relative ("" is root itself). Symbolic links are followed as
// long as they stay inside root: a relative target is resolved from the
// link's directory, an absolute one must name root (as given or as resolved)
// and is resolved from there. Anything that would resolve outside root fails
// with EXDEV. The walk opens one component at a time relative to descriptors
// it holds, so a rename cannot redirect it.
BeneathResult OpenBeneath(const std::string& root, std::string_view rel,
                          BeneathMode mode = BeneathMode::kAuto);

// Purely textual cleaning as Go's path.Clean: one slash per run, no "."
// elements, ".." removes the element before it (and is dropped at the root),
// no trailing slash except for "/" itself; "" becomes ".".
std::string CleanPath(std::string_view path);

// The working directory as Go's os.Getwd gives it: $PWD when it is absolute
// and names the same directory as ".", else the kernel's path.
Result<std::string> WorkingDirectory();

// path made absolute (a relative one joined to the working directory) and
// cleaned; the error when the working directory cannot be had.
Result<std::string> AbsoluteClean(std::string_view path);

// absPath (cleaned) relative to root when it is root itself ("") or lies
// below it; nullopt otherwise. A purely textual test: see OpenBeneath for
// links.
std::optional<std::string> RelativeBeneath(const std::string& root, const std::string& absPath);

}  // namespace brannow::ops
