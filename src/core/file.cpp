/*
 * Reads a descriptor or a named file to its end within a byte limit, reporting failures as
 * FileReadError. ReadAll leaves the descriptor open for its caller.
 */
#include "core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brannow {

std::string FileReadError::Message() const {
  if (TooLarge()) return op_ + " " + path_ + ": larger than " + std::to_string(limit_) + " bytes";
  return op_ + " " + path_ + ": " + ErrnoText(errnum_);
}

Result<std::string> ReadAll(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // Exactly maxBytes is accepted; the buffer bounds how far out can overshoot.
      if (out.size() > maxBytes) return NewError<FileReadError>("read", path, 0, maxBytes);
    } else if (n == 0) {
      // An interrupted read falls through and is retried.
      return out;
    } else if (const int e = errno; e != EINTR) {
      return NewError<FileReadError>("read", path, e);
    }
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, before another call can change errno.
    const int e = errno;
    return NewError<FileReadError>("open", path, e);
  }
  auto content = ReadAll(fd, path, maxBytes);
  ::close(fd);
  return content;
}

}  // namespace brannow
