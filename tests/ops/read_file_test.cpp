/*
 * Checks how a command's path becomes a file's content or an error, using real files, links, FIFOs
 * and sockets in a temporary workspace. Most cases go through the fixture, which wraps a path in a
 * command and passes it to the handler; the tables then compare the answer's status, code, message
 * and content. CleanPath and OpenBeneath are also tested directly, the first as pure text and the
 * second in its different resolving modes. GoogleTest builds a new fixture for each test, so files
 * and links made by one test don't reach another. The working directory and $PWD belong to the
 * whole process, so the tests that change the directory put it back before they check results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include "ops/handler.h"
#include "ops/safe_open.h"
#include "testing/fake_kubectl.h"

namespace brannow::ops {
namespace {

using testing::KubeTempDir;
namespace fs = std::filesystem;

// Builds a JSON string from a std::string, so that a table of JSON values can hold computed paths
// next to null, numbers and literals.
json::Value J(const std::string& s) { return json::Value(boost::json::string(s)); }

TEST(CleanPath, Table) {
  // Cleaning works on the text alone, and ".." is treated differently by rooted and relative
  // paths. At the root it has nothing to remove and is dropped, so "/../../x" gives "/x". In
  // "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it stays
  // and gives "../b". An empty result becomes ".".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/workspace//a/./b/../kubeconfig", "/workspace/a/kubeconfig"},
      {"/workspace/../etc/passwd", "/etc/passwd"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a/..", "/"},
      {"a/../../b", "../b"},
      {"", "."},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// A workspace in a temporary directory, with a secret file beside it that
// links must not reach.
class ReadFileTest : public ::testing::Test {
 protected:
  // The root is known only once the temporary directory exists, so the handler made by the member
  // initializer is replaced here with one bound to that root. The file named etc has the name of a
  // system directory: it must stay readable, while paths below that name are refused.
  ReadFileTest() {
    root = tmp.Path() + "/workspace";
    tmp.Write("outside.txt", "secret outside\n");
    tmp.Write("workspace/kubeconfig", "apiVersion: v1\nkind: Config\n");
    tmp.Write("workspace/empty", "");
    tmp.Write("workspace/etc", "a file named etc\n");
    tmp.Write("workspace/a/kubeconfig", "nested\n");
    tmp.Write("workspace/etc-dir/x", "");
    fs::create_directories(root + "/sub");
    Handler::Options o;
    o.workspace_root = root;
    handler = Handler("brannow", o);
  }

  ServiceResponse Read(const std::string& path) {
    return Read(json::Value(boost::json::string(path)));
  }
  // Without this overload a string literal would convert equally well to std::string and to a JSON
  // value, and the call would be ambiguous.
  ServiceResponse Read(const char* path) { return Read(std::string(path)); }
  ServiceResponse Read(json::Value path) {
    WorkflowCommand cmd;
    cmd.InputVariables = json::Object{{"path", path}};
    ServiceResponse prepared;
    // The ID takes up bytes in the encoded answer. The size limit test measures its envelope with
    // the same "c", so the two must change together.
    prepared.CommandID = "c";
    return handler.handleReadLocalFile(cmd, prepared);
  }

  std::string Content(const ServiceResponse& r) {
    // The marker keeps an answer without output apart from an empty file, whose content is "".
    if (!r.OutputVariables) return "<none>";
    return std::string(r.OutputVariables->at("kubeconfig_content").as_string());
  }

  KubeTempDir tmp;
  std::string root;
  Handler handler{"brannow"};
};

TEST_F(ReadFileTest, ReadsFilesInsideTheWorkspace) {
  // Spaces and newlines around a path are trimmed before use. The path with "a/./b/../kubeconfig"
  // succeeds although no directory b exists, because the dots are removed from the text before
  // anything is opened.
  struct Case {
    std::string path;
    std::string content;
  } cases[] = {
      {root + "/kubeconfig", "apiVersion: v1\nkind: Config\n"},
      {"  " + root + "/kubeconfig \n", "apiVersion: v1\nkind: Config\n"},
      {root + "/empty", ""},
      {root + "//a/./b/../kubeconfig", "nested\n"},
      {root + "/etc", "a file named etc\n"},  // no slash after etc
  };
  for (const auto& c : cases) {
    auto r = Read(c.path);
    // This has to be an ASSERT: the next lines dereference OutputVariables, which an error answer
    // leaves empty.
    ASSERT_EQ(r.Status, "success") << c.path << ": " << r.ErrorMessage;
    EXPECT_EQ(r.OutputVariables->size(), 1u);
    EXPECT_EQ(Content(r), c.content) << c.path;
  }
}

TEST_F(ReadFileTest, ContentBytesAreUnchanged) {
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after its first byte. The byte \xff is never valid UTF-8, so the case also shows that content
  // isn't repaired or replaced on the way.
  std::string bytes("\xff\x00\r\n\xd0\x96", 6);
  tmp.Write("workspace/bin", bytes);
  EXPECT_EQ(Content(Read(root + "/bin")), bytes);
}

// The answer must fit one message: a file larger than the limit is refused
// without being read, and one whose JSON escapes would make the answer too
// large is refused after the read.
TEST_F(ReadFileTest, FilesWhoseAnswerWouldNotFitAResponseAreRefused) {
  // An answer with empty content measures everything except the content itself. With the limit set
  // to that size plus 100, exactly 100 plain characters fit, whatever the envelope's own length
  // is.
  ServiceResponse empty;
  empty.CommandID = "c";
  empty.Status = "success";
  empty.OutputVariables = json::Object{{"kubeconfig_content", ""}};
  const std::size_t envelope = EncodeServiceResponse(empty).size();
  const std::size_t limit = envelope + 100;
  Handler::Options o;
  o.workspace_root = root;
  o.max_response_bytes = limit;
  handler = Handler("brannow", o);
  const std::string carry =
      "more than the " + std::to_string(limit) + " bytes a response can carry";
  // The two refusals differ in what they count. A file of 101 letters is itself below the limit,
  // and only its encoded answer is one byte too long. A control byte is written as a six-character
  // escape, so 20 of them take 120 bytes. Bytes that are no UTF-8 also count six each: 17 take 102
  // and are refused, where 16 would take 96 and fit. Only the last case has a file larger than the
  // whole limit, so its message gives the file's size instead.
  struct Case {
    const char* name;
    std::string content;
    std::string problem;  // empty: read
  } cases[] = {
      {"exactly the limit", std::string(100, 'a'), ""},
      {"one byte over once encoded", std::string(101, 'a'),
       "the answer would take " + std::to_string(limit + 1) + " bytes once encoded as JSON, " +
           carry},
      {"control bytes six times longer", std::string(20, '\x01'),
       "the answer would take " + std::to_string(envelope + 120) + " bytes once encoded as JSON, " +
           carry},
      {"bytes that are no UTF-8", std::string(17, '\xff'),
       "the answer would take " + std::to_string(envelope + 102) + " bytes once encoded as JSON, " +
           carry},
      {"larger than the limit", std::string(limit + 1, 'a'),
       "the file has " + std::to_string(limit + 1) + " bytes, " + carry},
  };
  for (const auto& c : cases) {
    tmp.Write("workspace/sized", c.content);
    auto r = Read(root + "/sized");
    if (c.problem.empty()) {
      EXPECT_EQ(r.Status, "success") << c.name << ": " << r.ErrorMessage;
      EXPECT_EQ(Content(r), c.content) << c.name;
      continue;
    }
    EXPECT_EQ(r.Status, "error") << c.name;
    EXPECT_EQ(r.ErrorCode, "read_file_failed") << c.name;
    EXPECT_EQ(r.ErrorMessage, "failed to read local file \"" + root + "/sized\": " + c.problem)
        << c.name;
    EXPECT_FALSE(r.OutputVariables.has_value()) << c.name;
  }
}

// The default limit is a NATS server's default max_payload.
TEST_F(ReadFileTest, DefaultLimitIsOneMebibyte) {
  EXPECT_EQ(Handler::Options{}.max_response_bytes, 1u << 20);
  tmp.Write("workspace/big", std::string((1u << 20) + 1, 'a'));
  auto r = Read(root + "/big");
  EXPECT_EQ(r.ErrorCode, "read_file_failed");
  // Only the ending shared by both size messages is searched for, so this doesn't tell which of
  // the two checks refused the file.
  EXPECT_NE(r.ErrorMessage.find("more than the 1048576 bytes a response can carry"),
            std::string::npos)
      << r.ErrorMessage;
}

// The open would stop at the NUL and read another file than the one named.
TEST_F(ReadFileTest, NULInThePathIsRefused) {
  // Explicit lengths keep the NULs: "/kubeconfig" is 11 bytes, the NUL one and ".bak" four, which
  // makes 16. The NUL stands in the middle, at the front and at the end, so trimming the path must
  // not remove it before it is noticed.
  for (std::string path :
       {root + std::string("/kubeconfig\0.bak", 16), std::string("\0", 1) + root + "/kubeconfig",
        root + std::string("/kubeconfig\0", 12)}) {
    auto r = Read(path);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, "invalid_input");
    EXPECT_EQ(r.ErrorMessage, "path must not contain NUL bytes");
    EXPECT_FALSE(r.OutputVariables.has_value());
  }
}

TEST_F(ReadFileTest, RelativePathsStartAtTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // All reads run before the directory is restored, and the checks come after that; a failing
  // ASSERT in between would leave later tests in the wrong directory. chdir doesn't update $PWD,
  // so the handler can't rely on that variable to find the workspace here.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  auto inside = Read("kubeconfig");
  auto nested = Read("a/../a/kubeconfig");
  auto escape = Read("../outside.txt");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(Content(inside), "apiVersion: v1\nkind: Config\n");
  EXPECT_EQ(Content(nested), "nested\n");
  EXPECT_EQ(escape.ErrorCode, "path_outside_allowed_directory");
}

// A workspace entered through a symbolic link keeps that name when $PWD
// holds it, as the shell and Go's os.Getwd report it; a $PWD that names
// another directory is not believed.
TEST_F(ReadFileTest, RelativePathsUseTheWorkingDirectoryNameFromPWD) {
  const std::string real = tmp.Path() + "/real-ws";
  const std::string link = tmp.Path() + "/ws-link";
  tmp.Write("real-ws/kubeconfig", "through the link\n");
  fs::create_directory_symlink(real, link);
  Handler::Options o;
  // The root is given by the link's name, and the textual check compares against that name. The
  // kernel reports the working directory as real-ws, which doesn't start with ws-link, so only a
  // $PWD holding the link's full path puts "kubeconfig" inside the root.
  o.workspace_root = link;
  Handler viaLink("brannow", o);
  auto read = [&](const std::optional<std::string>& pwd) {
    testing::KubeScopedEnv env("PWD", pwd);
    WorkflowCommand cmd;
    cmd.InputVariables = json::Object{{"path", "kubeconfig"}};
    return viaLink.handleReadLocalFile(cmd, ServiceResponse{});
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(link.c_str()), 0);
  auto named = read(link);
  auto stale = read(root);  // another directory
  // This names the right directory, but not as an absolute path, so it is ignored just like a
  // stale or unset value.
  auto relative = read(std::string("ws-link"));
  auto unset = read(std::nullopt);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(Content(named), "through the link\n") << named.ErrorMessage;
  for (const auto* r : {&stale, &relative, &unset}) {
    EXPECT_EQ(r->ErrorCode, "path_outside_allowed_directory") << r->ErrorMessage;
  }
}

TEST_F(ReadFileTest, Refusals) {
  const std::string outside = "path must be inside " + root + " directory";
  const std::string system = "access to system directories is not allowed";
  // The rows pin the order of the checks. "/etc/passwd" is reported as outside the workspace, not
  // as a system directory, so the boundary is tested first. The root followed by "x" shows that a
  // shared prefix isn't enough without a slash. System names are matched at any depth below the
  // root, as in "/x/var/y", and after cleaning. Since etc is a plain file here, opening
  // "etc/hosts" would fail as a read error; the code path_not_allowed shows that names are checked
  // before the open.
  struct Case {
    json::Value path;
    std::string code;
    std::string message;
  } cases[] = {
      {nullptr, "invalid_input", "path must be a string"},
      {42, "invalid_input", "path must be a string"},
      {"   ", "invalid_input", "path is required"},
      {J(root + "x/kubeconfig"), "path_outside_allowed_directory", outside},
      {J(root + "/../outside.txt"), "path_outside_allowed_directory", outside},
      {J(root + "/../../../etc/passwd"), "path_outside_allowed_directory", outside},
      {J("/etc/passwd"), "path_outside_allowed_directory", outside},
      {J("/"), "path_outside_allowed_directory", outside},
      {J(root + "/etc/hosts"), "path_not_allowed", system},
      {J(root + "/x/var/y"), "path_not_allowed", system},
      {J(root + "/root/z"), "path_not_allowed", system},
      {J(root + "/etc-dir/../etc/x"), "path_not_allowed", system},
  };
  for (const auto& c : cases) {
    auto r = Read(c.path);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.ErrorCode, c.code) << c.path;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.path;
    EXPECT_FALSE(r.OutputVariables.has_value());
  }
  // A command without the variable is told that the path is required, while an explicit null
  // counts as a value of the wrong type.
  WorkflowCommand none;
  auto r = handler.handleReadLocalFile(none, ServiceResponse{});
  EXPECT_EQ(r.ErrorMessage, "path is required");
}

TEST_F(ReadFileTest, ReadFailuresQuoteThePath) {
  // Each message holds the path twice: first quoted with escapes, then raw inside the system
  // error. Both show the cleaned path, so "/sub/" loses its slash and the newline ending the
  // "new\"line" path is gone. The word before the raw path names the step that failed: a missing
  // file fails at "open", whereas a directory opens and fails at "read". Printable letters outside
  // ASCII stay as they are in the quoted form.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {root + "/missing", "failed to read local file \"" + root + "/missing\": open " + root +
                              "/missing: no such file or directory"},
      {root, "failed to read local file \"" + root + "\": read " + root + ": is a directory"},
      {root + "/sub/",
       "failed to read local file \"" + root + "/sub\": read " + root + "/sub: is a directory"},
      {root + "/kubeconfig/x", "failed to read local file \"" + root + "/kubeconfig/x\": open " +
                                   root + "/kubeconfig/x: not a directory"},
      {root + "/new\"line\n", "failed to read local file \"" + root + "/new\\\"line\": open " +
                                  root + "/new\"line: no such file or directory"},
      {root + "/tab\tname", "failed to read local file \"" + root + "/tab\\tname\": open " + root +
                                "/tab\tname: no such file or directory"},
      // Characters that print nothing visible are escaped in the quoted path.
      {root + "/nb\u00a0zw\u200bpu\U000f0001",
       "failed to read local file \"" + root + "/nb\\u00a0zw\\u200bpu\\U000f0001\": open " + root +
           "/nb\u00a0zw\u200bpu\U000f0001: no such file or directory"},
      {root + "/имя\u00e9", "failed to read local file \"" + root + "/имя\u00e9\": open " + root +
                                "/имя\u00e9: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.path);
    EXPECT_EQ(r.ErrorCode, "read_file_failed") << c.path;
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
}

// Reading a FIFO would wait for a writer on the one thread that delivers
// every command; such files, and others that are neither regular files nor
// directories, get a read failure at once.
TEST_F(ReadFileTest, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  fs::create_symlink("fifo", root + "/fifo-link");
  const std::string sock = root + "/sock";
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array. The comparison is strict because the copy below also takes the
  // terminating NUL, so a long temporary directory fails here instead of writing past the array.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The FIFO can be opened and is refused afterwards by its type, hence "read" in its message. A
  // socket file can't be opened at all, so the system's own error appears with "open".
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "failed to read local file \"" + fifo + "\": read " + fifo + ": not a regular file"},
      {root + "/fifo-link", "failed to read local file \"" + root + "/fifo-link\": read " + root +
                                "/fifo-link: not a regular file"},
      {sock,
       "failed to read local file \"" + sock + "\": open " + sock + ": no such device or address"},
  };
  for (const auto& c : cases) {
    // The read runs on its own thread so that a stall can be noticed. A future from std::async
    // waits in its destructor, so a reader stuck in open would hang the test unless it is released
    // first. Opening the FIFO for writing releases it, and O_NONBLOCK keeps that open from waiting
    // in turn when no reader is there.
    auto pending = std::async(std::launch::async, [&] { return Read(c.path); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Free the blocked open so the test ends, then report the stall.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      pending.wait();
      ADD_FAILURE() << c.path << ": the read blocked";
      continue;
    }
    auto r = pending.get();
    EXPECT_EQ(r.ErrorCode, "read_file_failed") << c.path;
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_FALSE(r.OutputVariables.has_value());
  }
  ::close(sfd);
}

// Both resolvers open a FIFO at once, without waiting for a writer.
TEST_F(ReadFileTest, BothResolversOpenAFifoWithoutWaiting) {
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (BeneathMode mode : {BeneathMode::kWalk, BeneathMode::kKernel}) {
    auto pending = std::async(std::launch::async, [&] { return OpenBeneath(root, "fifo", mode); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // free the blocked open
      if (w >= 0) ::close(w);
      pending.wait();
      ADD_FAILURE() << "the open blocked, mode " << static_cast<int>(mode);
      continue;
    }
    auto opened = pending.get();
    // ENOSYS means that the running kernel has no openat2, so there is no kernel resolver to test;
    // the walk gets no such excuse.
    if (mode == BeneathMode::kKernel && opened.err == ENOSYS) continue;
    EXPECT_EQ(opened.err, 0) << static_cast<int>(mode);
    EXPECT_TRUE(opened.fd.valid());
  }
}

// A purely textual test would follow these links out of the workspace.
TEST_F(ReadFileTest, LinksMayNotLeadOutOfTheWorkspace) {
  // Each link leads to a file that exists, so a refusal comes from the boundary and not from a
  // missing target. Relative targets start at the link's own directory: "../outside.txt" in the
  // root means the file beside the workspace. The links also differ in position, as the last
  // component, as a directory in the middle, or behind another link, because checking only the
  // final name would miss some of them.
  fs::create_symlink(tmp.Path() + "/outside.txt", root + "/abs-out");
  fs::create_symlink("../outside.txt", root + "/rel-out");
  fs::create_symlink("..", root + "/up");
  fs::create_symlink("/", root + "/slash");
  fs::create_directory_symlink(tmp.Path(), root + "/sub/parent");
  fs::create_symlink("rel-out", root + "/chain");
  const std::string outside = "path must be inside " + root + " directory";
  for (std::string p : std::vector<std::string>{"/abs-out", "/rel-out", "/up/outside.txt",
                                                "/slash" + tmp.Path() + "/outside.txt",
                                                "/sub/parent/outside.txt", "/chain"}) {
    auto r = Read(root + p);
    EXPECT_EQ(r.ErrorCode, "path_outside_allowed_directory") << p << ": " << r.ErrorMessage;
    EXPECT_EQ(r.ErrorMessage, outside);
    EXPECT_FALSE(r.OutputVariables.has_value());
  }
}

TEST_F(ReadFileTest, LinksThatStayInsideKeepWorking) {
  // Neither ".." nor an absolute target is refused as such; what counts is where the link ends.
  // "../kubeconfig" inside a climbs only to the root, and chain-in passes through a relative link
  // and then an absolute one.
  fs::create_symlink("kubeconfig", root + "/rel-in");
  fs::create_symlink(root + "/a/kubeconfig", root + "/abs-in");
  fs::create_symlink("../kubeconfig", root + "/a/up-in");
  fs::create_directory_symlink("a", root + "/dir-in");
  fs::create_symlink("abs-in", root + "/chain-in");
  struct Case {
    std::string path, content;
  } cases[] = {
      {"/rel-in", "apiVersion: v1\nkind: Config\n"},
      {"/abs-in", "nested\n"},
      {"/a/up-in", "apiVersion: v1\nkind: Config\n"},
      {"/dir-in/kubeconfig", "nested\n"},
      {"/chain-in", "nested\n"},
  };
  for (const auto& c : cases) {
    auto r = Read(root + c.path);
    ASSERT_EQ(r.Status, "success") << c.path << ": " << r.ErrorMessage;
    EXPECT_EQ(Content(r), c.content);
  }
}

TEST_F(ReadFileTest, LinkLoopIsAReadFailure) {
  // The two links point at each other, so resolving never reaches a file. Neither leaves the
  // workspace, so the answer is a read failure and not a boundary error.
  fs::create_symlink("loop-b", root + "/loop-a");
  fs::create_symlink("loop-a", root + "/loop-b");
  auto r = Read(root + "/loop-a");
  EXPECT_EQ(r.ErrorCode, "read_file_failed");
  EXPECT_NE(r.ErrorMessage.find("too many levels of symbolic links"), std::string::npos)
      << r.ErrorMessage;
}

// Both resolvers, the kernel's and the step-by-step walk, give the same
// answers; the walk alone also follows absolute links that point back in.
TEST_F(ReadFileTest, BothResolversAgree) {
  fs::create_symlink("../outside.txt", root + "/rel-out");
  fs::create_symlink(tmp.Path() + "/outside.txt", root + "/abs-out");
  fs::create_symlink("kubeconfig", root + "/rel-in");
  fs::create_symlink(root + "/kubeconfig", root + "/abs-in");
  fs::create_symlink("/proc/self/root/etc/hostname", root + "/proc-out");
  // EXDEV is the error for a path that would leave the root. The empty path opens the root itself.
  // The resolvers differ only on abs-in: the kernel refuses the absolute link although its target
  // is inside, and the walk follows it.
  struct Case {
    std::string rel;
    int kernel_err;  // -1: not checked
    int walk_err;
  } cases[] = {
      {"kubeconfig", 0, 0},
      {"rel-in", 0, 0},
      {"a/../kubeconfig", 0, 0},
      {"", 0, 0},
      {"rel-out", EXDEV, EXDEV},
      {"../outside.txt", EXDEV, EXDEV},
      {"abs-out", EXDEV, EXDEV},
      {"abs-in", EXDEV, 0},
      {"proc-out", EXDEV, EXDEV},
      {"missing", ENOENT, ENOENT},
      {"kubeconfig/x", ENOTDIR, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto walk = OpenBeneath(root, c.rel, BeneathMode::kWalk);
    EXPECT_EQ(walk.err, c.walk_err) << c.rel;
    // The descriptor must be valid exactly when the error is zero, so a refusal can't hand back an
    // open file.
    EXPECT_EQ(walk.fd.valid(), c.walk_err == 0) << c.rel;
    auto kernel = OpenBeneath(root, c.rel, BeneathMode::kKernel);
    if (kernel.err == ENOSYS) continue;  // kernel without openat2
    EXPECT_EQ(kernel.err, c.kernel_err) << c.rel;
    // Automatic mode has to match the walk even where the kernel's answer differs: for abs-in the
    // kernel alone gives EXDEV, but this must give 0. Links such as abs-in in the handler tests
    // depend on it.
    auto both = OpenBeneath(root, c.rel, BeneathMode::kAuto);
    EXPECT_EQ(both.err, c.walk_err) << c.rel;
  }
}

}  // namespace
}  // namespace brannow::ops
