#include "ops/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace brannow::ops {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

std::vector<std::string> SplitComponents(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int OpenAt2([[maybe_unused]] int dirfd, [[maybe_unused]] const char* path,
            [[maybe_unused]] uint64_t flags, [[maybe_unused]] uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The components of an absolute link target after the root's own
// components, or false when the target does not lie under root.
bool StripRoot(const std::vector<std::string>& target,
               const std::vector<std::vector<std::string>>& roots, std::vector<std::string>& rest) {
  for (const auto& root : roots) {
    if (target.size() < root.size()) continue;
    bool match = true;
    for (size_t i = 0; i < root.size() && match; ++i) match = target[i] == root[i];
    if (match) {
      rest.assign(target.begin() + static_cast<std::ptrdiff_t>(root.size()), target.end());
      return true;
    }
  }
  return false;
}

BeneathResult Fail(int e) {
  BeneathResult r;
  r.err = e;
  return r;
}

BeneathResult Walk(const std::string& root, int rootFd, std::string_view rel) {
  std::vector<std::vector<std::string>> roots;
  roots.push_back(SplitComponents(CleanPath(root)));
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    roots.push_back(SplitComponents(real));
    std::free(real);
  }

  std::vector<UniqueFd> dirs;
  dirs.emplace_back(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dirs.back().valid()) return Fail(errno);
  auto parts0 = SplitComponents(rel);
  std::deque<std::string> parts(parts0.begin(), parts0.end());
  int links = 0;

  while (!parts.empty()) {
    std::string name = std::move(parts.front());
    parts.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (dirs.size() == 1) return Fail(EXDEV);
      dirs.pop_back();
      continue;
    }
    UniqueFd node(::openat(dirs.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid()) return Fail(errno);
    struct stat st;
    if (::fstat(node.get(), &st) != 0) return Fail(errno);

    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(ELOOP);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n < 0) return Fail(errno);
      target.resize(static_cast<size_t>(n));
      std::vector<std::string> next = SplitComponents(target);
      if (!target.empty() && target[0] == '/') {
        std::vector<std::string> rest;
        if (!StripRoot(next, roots, rest)) return Fail(EXDEV);
        dirs.resize(1);
        next = std::move(rest);
      }
      parts.insert(parts.begin(), next.begin(), next.end());
      continue;
    }
    if (parts.empty()) {
      // The last component: open it for reading and make sure it is the very
      // entry just examined, not one swapped in since.
      UniqueFd file(::openat(dirs.back().get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid()) return Fail(errno);
      if (!SameFile(file.get(), node.get())) return Fail(EAGAIN);
      BeneathResult r;
      r.fd = std::move(file);
      return r;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    dirs.push_back(std::move(node));
  }
  // The path ended on a directory (root itself, or after "." or "..").
  BeneathResult r;
  r.fd = UniqueFd(::openat(dirs.back().get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd.valid()) r.err = errno;
  return r;
}

}  // namespace

BeneathResult OpenBeneath(const std::string& root, std::string_view rel, BeneathMode mode) {
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return Fail(errno);

  if (mode != BeneathMode::kWalk) {
    std::string p = rel.empty() ? std::string(".") : std::string(rel);
    int fd = OpenAt2(rootFd.get(), p.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                     RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      BeneathResult r;
      r.fd = UniqueFd(fd);
      return r;
    }
    int e = errno;
    if (mode == BeneathMode::kKernel) return Fail(e);
    // Unsupported (old kernel, filtered call), a race the kernel refused, or
    // EXDEV, which the kernel also gives for an absolute link that points
    // back inside: the walk decides those.
    bool walk = e == ENOSYS || e == EPERM || e == EINVAL || e == E2BIG || e == EAGAIN || e == EXDEV;
    if (!walk) return Fail(e);
  }
  return Walk(root, rootFd.get(), rel);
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

Result<std::string> AbsoluteClean(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  auto cwd = WorkingDirectory();
  if (!cwd.ok()) return cwd.error();
  return CleanPath(*cwd + "/" + std::string(path));
}

std::optional<std::string> RelativeBeneath(const std::string& root, const std::string& absPath) {
  const std::string r = CleanPath(root);
  if (absPath == r) return std::string();
  if (absPath.size() > r.size() && absPath.compare(0, r.size(), r) == 0 &&
      (r == "/" || absPath[r.size()] == '/')) {
    return absPath.substr(r == "/" ? 1 : r.size() + 1);
  }
  return std::nullopt;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

}  // namespace brannow::ops
