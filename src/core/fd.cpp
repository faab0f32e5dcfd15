/*
 * Replaces a held descriptor, closing the old one unless it is passed again.
 */
#include "core/fd.h"

#include <unistd.h>

namespace brannow {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace brannow
