/*
 * Exercises reading a whole file by path and a whole stream by descriptor, both of which return
 * the content or a FileReadError inside the error. A table covers contents, size limits and
 * failure texts for ReadFile. ReadAll is then tried on a pipe filled by a second thread and on an
 * invalid descriptor.
 */
#include "core/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testing/fake_kubectl.h"

namespace brannow {
namespace {

TEST(ReadFile, Table) {
  testing::KubeTempDir dir;
  const std::string big(70000, 'x');  // more than one read's buffer
  const std::string empty = dir.Write("empty", "");
  // The explicit length keeps the NUL byte and what follows; from the bare literal the string
  // would end after "a".
  const std::string small = dir.Write("small", std::string("a\0b\n", 4));
  const std::string large = dir.Write("large", big);
  // Written only so that the directory "sub" exists for the directory case.
  dir.Write("sub/f", "");
  struct Case {
    const char* name;
    std::string path;
    // Inclusive: the 4-byte file passes with a limit of 4 and fails with 3.
    size_t limit;
    std::optional<std::string> content;  // nullopt: fails with `error`
    std::string error;
  } cases[] = {
      {"empty file", empty, kNoSizeLimit, "", ""},
      {"bytes unchanged", small, kNoSizeLimit, std::string("a\0b\n", 4), ""},
      {"exactly at the limit", small, 4, std::string("a\0b\n", 4), ""},
      {"one byte over the limit", small, 3, std::nullopt,
       "read " + small + ": larger than 3 bytes"},
      {"an empty file under a zero limit", empty, 0, "", ""},
      {"several reads", large, big.size(), big, ""},
      {"over the limit after several reads", large, 65537, std::nullopt,
       "read " + large + ": larger than 65537 bytes"},
      {"a directory", dir.Path() + "/sub", kNoSizeLimit, std::nullopt,
       "read " + dir.Path() + "/sub: is a directory"},
      {"a missing file", dir.Path() + "/none", kNoSizeLimit, std::nullopt,
       "open " + dir.Path() + "/none: no such file or directory"},
      {"below a file", small + "/x", kNoSizeLimit, std::nullopt,
       "open " + small + "/x: not a directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.limit);
    if (c.content) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.content) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    const auto* fe = got.error().As<FileReadError>();
    ASSERT_NE(fe, nullptr) << c.name;
    EXPECT_EQ(fe->Path(), c.path) << c.name;
    // TooLarge must be set for the two size failures and for none of the other errors.
    EXPECT_EQ(fe->TooLarge(), c.error.find("larger than") != std::string::npos) << c.name;
  }
}

// A pipe delivers its content in pieces and ends only when the writer closes.
TEST(ReadAll, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(::write(w, "chunk ", 6), 6);
      std::this_thread::yield();
    }
    ::close(w);
  });
  auto got = ReadAll(fds[0], "pipe");
  // Joining before the read end is closed keeps the writer from hitting a pipe without a reader,
  // which would raise SIGPIPE.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "chunk chunk chunk ");
}

TEST(ReadAll, AnInvalidDescriptorFails) {
  auto got = ReadAll(-1, "the pipe");
  ASSERT_FALSE(got.ok());
  // The name given to ReadAll takes the place of a path in the message.
  EXPECT_EQ(got.error().Message(), "read the pipe: bad file descriptor");
  ASSERT_NE(got.error().As<FileReadError>(), nullptr);
  EXPECT_EQ(got.error().As<FileReadError>()->Errno(), EBADF);
}

}  // namespace
}  // namespace brannow
