// Whole-file reading with a size limit.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "core/error.h"

namespace brannow {

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// Why a file could not be read: the failed step ("open" or "read") with the
// path and the system's reason, or a size over the limit. Its text reads
// "open /a/b: no such file or directory", "read /a: is a directory",
// "read /a/b: larger than 1048576 bytes".
class FileReadError : public ErrorBase {
 public:
  FileReadError(std::string op, std::string path, int errnum, std::size_t limit = 0)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum), limit_(limit) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  // The errno value; 0 when the content was over the limit.
  int Errno() const { return errnum_; }
  bool TooLarge() const { return errnum_ == 0; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
  std::size_t limit_;
};

// Reads fd from its current offset to its end; `path` names it in errors.
// More than maxBytes fails (a FileReadError that is TooLarge) as soon as the
// limit is passed. Interrupted reads are retried; the descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t maxBytes = kNoSizeLimit);

// Opens path read-only and reads it whole with ReadAll. A directory fails
// in its read ("is a directory").
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kNoSizeLimit);

}  // namespace brannow
