/*
 * Opens real descriptors and asks the kernel whether they are still open, which pins down when
 * UniqueFd closes: on reset and at the end of its scope, but not after a move or a release.
 */
#include "core/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace brannow {
namespace {

// F_GETFD changes nothing and fails on a closed number, so it works as a probe.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItHoldsWhenItGoesOrIsReplaced) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fd(a);
    EXPECT_TRUE(fd.valid());
    fd.reset(b);  // a is closed, b held
    EXPECT_FALSE(IsOpen(a));
    EXPECT_EQ(fd.get(), b);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), b);
    fd = std::move(moved);  // back again; nothing closed on the way
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  {
    UniqueFd fd(a);
    EXPECT_EQ(fd.release(), a);
    EXPECT_FALSE(fd.valid());
  }
  // The scope's end left the descriptor open, so the test has to close it itself.
  EXPECT_TRUE(IsOpen(a));
  ::close(a);
}

}  // namespace
}  // namespace brannow
