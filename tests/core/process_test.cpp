#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/fake_kubectl.h"
#include "testing/wait.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;
using testing::KubeScopedEnv;
using testing::KubeTempDir;

ProcessSpec Sh(std::string script, std::optional<std::string> input = std::nullopt) {
  ProcessSpec s;
  s.program = "sh";
  s.args = {"-c", std::move(script)};
  s.stdin_text = std::move(input);
  return s;
}

TEST(RunProcess, CapturesStdoutAndStderrSeparately) {
  auto r = RunProcess(Context::Background(), Sh("printf 'to out'; printf 'to err' >&2"));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.stdout_text, "to out");
  EXPECT_EQ(r.stderr_text, "to err");
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  ProcessSpec s;
  s.program = "printf";
  s.args = {"%s|", "a b", "$(id)", "*", "", "'\"; rm -rf /"};
  auto r = RunProcess(Context::Background(), s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "a b|$(id)|*||'\"; rm -rf /|");
}

// A child that fills the error pipe before writing anything to standard
// output would hang a reader that drains one stream after the other.
TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = RunProcess(Context::Background(), Sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                                                "head -c 4000000 /dev/zero | tr '\\0' o"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stderr_text.size(), 3000000u);
  EXPECT_EQ(r.stdout_text.size(), 4000000u);
  EXPECT_EQ(r.stderr_text.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.stdout_text.find_first_not_of('o'), std::string::npos);
}

TEST(RunProcess, LargeInputIsWrittenWhileOutputIsRead) {
  std::string input;
  for (int i = 0; i < 400000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec s;
  s.program = "cat";
  s.stdin_text = input;
  auto r = RunProcess(Context::Background(), s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, input);
}

TEST(RunProcess, WithoutInputTheChildReadsTheNullDevice) {
  auto r = RunProcess(Context::Background(), Sh("readlink /proc/self/fd/0; cat"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "/dev/null\n");
}

TEST(RunProcess, EmptyGivenInputIsAnImmediateEndOfFile) {
  auto r = RunProcess(Context::Background(), Sh("cat; echo done", std::string()));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "done\n");
}

// The child exits without reading: the write fails with EPIPE, and the
// SIGPIPE it raises must neither end this process nor stay pending.
TEST(RunProcess, ChildThatIgnoresItsInputDoesNotRaiseSigpipeHere) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ProcessSpec s;
  s.program = "true";
  s.stdin_text = std::string(8 << 20, 'x');
  auto r = RunProcess(Context::Background(), s);
  EXPECT_FALSE(r.err) << r.err.Message();

  sigset_t pending, after;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

TEST(RunProcess, FailureTexts) {
  struct Case {
    std::string script;
    std::string text;
    int code;
    int sig;
  };
  const Case cases[] = {
      {"exit 1", "exit status 1", 1, 0},
      {"exit 3", "exit status 3", 3, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", -1, SIGSEGV},
      {"ulimit -c 0; kill -XCPU $$", "signal: CPU time limit exceeded", -1, SIGXCPU},
      {"kill -IO $$", "signal: I/O possible", -1, SIGIO},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Context::Background(), Sh(c.script));
    ASSERT_TRUE(r.err) << c.script;
    EXPECT_EQ(r.err.Message(), c.text) << c.script;
    const auto* e = r.err.As<ExitError>();
    ASSERT_NE(e, nullptr) << c.script;
    EXPECT_EQ(e->ExitCode(), c.code) << c.script;
    EXPECT_EQ(e->Signal(), c.sig) << c.script;
  }
}

TEST(RunProcess, OutputIsKeptWhenTheChildFails) {
  auto r = RunProcess(Context::Background(), Sh("echo partial; echo 'Error: bad' >&2; exit 2"));
  EXPECT_EQ(r.err.Message(), "exit status 2");
  EXPECT_EQ(r.stdout_text, "partial\n");
  EXPECT_EQ(r.stderr_text, "Error: bad\n");
}

TEST(LookPath, ProgramMissingFromPath) {
  KubeTempDir empty;
  KubeScopedEnv path("PATH", empty.Path());
  ProcessSpec s;
  s.program = "kubectl";
  auto r = RunProcess(Context::Background(), s);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err.Message(), "exec: \"kubectl\": executable file not found in $PATH");
  EXPECT_EQ(r.err.As<ExitError>(), nullptr);
}

TEST(LookPath, NotFoundCases) {
  KubeTempDir dir;
  dir.Write("tool", "#!/bin/sh\necho hi\n", 0644);  // not executable
  dir.Write("sub/tool", "", 0755);
  struct Case {
    std::optional<std::string> path;
    std::string name;
  } cases[] = {
      {dir.Path(), "tool"},       // skipped: no execute bit
      {dir.Path() + ":", "sub"},  // a directory is no program
      {std::nullopt, "sh"},       // no PATH at all
      {"", "sh"},
      {dir.Path(), ""},
  };
  for (const auto& c : cases) {
    KubeScopedEnv env("PATH", c.path);
    auto found = LookPath(c.name);
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_EQ(found.error().Message(),
              "exec: \"" + c.name + "\": executable file not found in $PATH");
  }
}

TEST(LookPath, PathIsReadAtEveryRun) {
  KubeTempDir a, b;
  a.Write("tool", "#!/bin/sh\necho from-a\n", 0755);
  b.Write("tool", "#!/bin/sh\necho from-b\n", 0755);
  ProcessSpec s;
  s.program = "tool";
  {
    KubeScopedEnv env("PATH", a.Path() + ":" + b.Path());
    EXPECT_EQ(RunProcess(Context::Background(), s).stdout_text, "from-a\n");
  }
  {
    KubeScopedEnv env("PATH", b.Path() + ":" + a.Path());
    EXPECT_EQ(RunProcess(Context::Background(), s).stdout_text, "from-b\n");
  }
}

TEST(LookPath, RelativeEntriesAreRefused) {
  KubeTempDir dir;
  dir.Write("tool", "#!/bin/sh\necho hi\n", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  KubeScopedEnv env("PATH", ":/nonexistent");
  auto found = LookPath("tool");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST(RunProcess, NameWithSlashIsUsedAsAPath) {
  KubeTempDir dir;
  std::string tool = dir.Write("tool", "#!/bin/sh\necho direct\n", 0755);
  dir.Write("plain", "", 0644);
  ProcessSpec s;
  s.program = tool;
  EXPECT_EQ(RunProcess(Context::Background(), s).stdout_text, "direct\n");

  s.program = dir.Path() + "/missing";
  auto r = RunProcess(Context::Background(), s);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.err.Message(), "fork/exec " + s.program + ": no such file or directory");

  s.program = dir.Path() + "/plain";
  r = RunProcess(Context::Background(), s);
  EXPECT_EQ(r.err.Message(), "fork/exec " + s.program + ": permission denied");
}

TEST(RunProcess, EndedContextFailsBeforeTheStart) {
  KubeTempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RunProcess(ctx, Sh("touch " + dir.Path() + "/ran"));
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.err.Is(Canceled()));
  EXPECT_EQ(r.err.Message(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/ran"));

  auto [dctx, dcancel] = WithTimeout(Context::Background(), -1s);
  r = RunProcess(dctx, Sh("true"));
  EXPECT_EQ(r.err.Message(), "context deadline exceeded");
}

TEST(RunProcess, DeadlineKillsARunningChild) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = SteadyClock::now();
  auto r = RunProcess(ctx, Sh("echo started >&2; exec sleep 30"));
  EXPECT_LT(SteadyClock::now() - start, 20s);  // far below the child's own 30 s
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.err.Message(), "signal: killed");
  EXPECT_EQ(r.stderr_text, "started\n");
}

// A child that writes without pause must not keep the run from seeing its
// deadline: the kill comes at once, not when the output happens to pause.
TEST(RunProcess, DeadlineKillsAChildThatFloodsItsOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  std::atomic<int64_t> doneAt{0};
  auto watch = ctx.OnDone([&] { doneAt = SteadyClock::now().time_since_epoch().count(); });
  ProcessSpec s = Sh("exec cat /dev/zero");
  s.stdout_limit = size_t{4} << 30;  // the deadline, not the cap, is to end it
  auto r = RunProcess(ctx, s);
  auto returnedAt = SteadyClock::now().time_since_epoch().count();
  EXPECT_EQ(r.err.Message(), "signal: killed");
  ASSERT_NE(doneAt.load(), 0);
  // From the context's end to the run's return: a few rounds of reading. The
  // unbounded reads noticed the end only when the reader caught up with the
  // writer, hundreds of milliseconds and some hundred MiB later. This bound
  // is the behaviour itself; 250 ms leaves room for a sanitized build on two
  // loaded cores, which a few rounds of reading and a kill fit many times.
  auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
      SteadyClock::duration(returnedAt - doneAt.load()));
  EXPECT_LT(late, 250ms) << late.count() << " ms, " << r.stdout_text.size() << " bytes";
}

TEST(RunProcess, OutputOverTheLimit) {
  struct Case {
    std::string script;
    size_t limit;
    std::string error;  // empty: success
    size_t out_size, err_size, err_dropped;
  } cases[] = {
      {"head -c 3000000 /dev/zero; exit 0", 1 << 20,
       "standard output exceeds the limit of 1 MiB; the program was killed", 1 << 20, 0, 0},
      {"head -c 5000 /dev/zero", 4999,
       "standard output exceeds the limit of 4999 bytes; the program was killed", 4999, 0, 0},
      {"head -c 300000 /dev/zero", 256 << 10,
       "standard output exceeds the limit of 256 KiB; the program was killed", 256 << 10, 0, 0},
      {"exec cat /dev/zero", 1 << 20,
       "standard output exceeds the limit of 1 MiB; the program was killed", 1 << 20, 0, 0},
      {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", 1 << 20, "", 1 << 20, 1 << 20,
       0},
      // Standard error past its limit is thrown away; the run goes on to its end.
      {"head -c 3000000 /dev/zero >&2; echo ok", 1 << 20, "", 3, 1 << 20, 3000000 - (1 << 20)},
      {"head -c 3000000 /dev/zero >&2; exit 3", 1 << 20, "exit status 3", 0, 1 << 20,
       3000000 - (1 << 20)},
  };
  for (const auto& c : cases) {
    ProcessSpec s = Sh(c.script);
    s.stdout_limit = c.limit;
    s.stderr_limit = c.limit;
    auto r = RunProcess(Context::Background(), s);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.error) << c.script;
    EXPECT_EQ(r.stdout_text.size(), c.out_size) << c.script;
    EXPECT_EQ(r.stderr_text.size(), c.err_size) << c.script;
    EXPECT_EQ(r.stderr_dropped, c.err_dropped) << c.script;
  }
  EXPECT_EQ(ProcessSpec{}.stdout_limit, size_t{64} << 20);
}

// exec takes C strings: the program must never run with an argument cut at
// a NUL byte.
TEST(RunProcess, NULInAnArgumentFailsBeforeTheStart) {
  ProcessSpec s;
  s.program = "printf";
  s.args = {"%s", std::string("real\0-other", 11)};
  auto r = RunProcess(Context::Background(), s);
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("fork/exec /", 0), 0u) << r.err.Message();
  EXPECT_NE(r.err.Message().find("printf: invalid argument"), std::string::npos) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "");
}

TEST(RunProcess, CancelFromAnotherThreadKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // The child neither reads nor writes: only the cancellation can end it.
  auto r = RunProcess(ctx, Sh("exec sleep 30", std::string(1 << 20, 'x')));
  t.join();
  EXPECT_EQ(r.err.Message(), "signal: killed");
}

// Both output streams are closed long before the child ends: the run still
// waits for the child, and the deadline still ends it.
TEST(RunProcess, ChildThatClosedItsOutputIsStillWatched) {
  auto r = RunProcess(Context::Background(), Sh("echo early; exec >&- 2>&-; sleep 0.2; exit 4"));
  EXPECT_EQ(r.err.Message(), "exit status 4");
  EXPECT_EQ(r.stdout_text, "early\n");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  r = RunProcess(ctx, Sh("exec >&- 2>&-; exec sleep 30"));
  EXPECT_EQ(r.err.Message(), "signal: killed");
}

// True once the process is gone or a zombie: it runs no more.
bool Dead(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close, 4, ") Z ") == 0;
}

int FirstNumber(const std::string& text) { return std::atoi(text.c_str()); }

// The child ends but leaves a descendant: the run ends after the grace
// period when the descendant holds the output pipes, at once when it does
// not, and keeps what was written. The descendant is killed with the group.
TEST(RunProcess, DescendantsAreKilledWithTheGroupWhenTheChildEnds) {
  struct Case {
    std::string script;
    std::string out;
  } cases[] = {
      {"sleep 300 & echo $!", "\n"},
      {"sleep 300 >/dev/null 2>&1 </dev/null & echo $!", "\n"},
      {"(sleep 300 & echo $!) ; echo tail", "\ntail\n"},  // an orphan of the child
  };
  for (const auto& c : cases) {
    ProcessSpec s = Sh(c.script);
    s.drain_grace = 100ms;
    auto r = RunProcess(Context::Background(), s);
    ASSERT_FALSE(r.err) << c.script << ": " << r.err.Message();
    int pid = FirstNumber(r.stdout_text);
    ASSERT_GT(pid, 0) << c.script;
    EXPECT_EQ(r.stdout_text, std::to_string(pid) + c.out) << c.script;
    EXPECT_TRUE(testing::WaitFor([&] { return Dead(pid); }, 10s)) << c.script;
  }
}

// A deadline that kills the child kills its group and does not wait for the
// output that a descendant holds: however long the drain grace, the run ends
// as soon as the child is gone.
TEST(RunProcess, DeadlineKillsTheGroupWithoutDrainingItsOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  ProcessSpec s = Sh("sleep 300 & echo $!; exec sleep 300");
  s.drain_grace = 60s;
  auto start = SteadyClock::now();
  auto r = RunProcess(ctx, s);
  EXPECT_LT(SteadyClock::now() - start, 30s);  // far below the drain grace
  EXPECT_EQ(r.err.Message(), "signal: killed");
  int pid = FirstNumber(r.stdout_text);
  ASSERT_GT(pid, 0) << r.stdout_text;
  EXPECT_TRUE(testing::WaitFor([&] { return Dead(pid); }, 10s));
}

// The context ends while a descendant holds the pipes after the child has
// exited: the drain grace is cut short.
TEST(RunProcess, ContextEndingDuringTheDrainGraceEndsIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  ProcessSpec s = Sh("sleep 300 & echo $!");
  s.drain_grace = 60s;
  auto start = SteadyClock::now();
  auto r = RunProcess(ctx, s);
  EXPECT_LT(SteadyClock::now() - start, 30s);
  EXPECT_FALSE(r.err) << r.err.Message();  // the child itself had exited with 0
  int pid = FirstNumber(r.stdout_text);
  ASSERT_GT(pid, 0) << r.stdout_text;
  EXPECT_TRUE(testing::WaitFor([&] { return Dead(pid); }, 10s));
}

TEST(RunProcess, EnvironmentReplacesTheInheritedOne) {
  KubeScopedEnv inherited("BRANNOW_PROCESS_TEST", "inherited");
  ProcessSpec s;
  s.program = "env";  // found on this process's PATH, which the child does not get
  s.environment = std::vector<std::string>{"A=1", "B=two words"};
  auto r = RunProcess(Context::Background(), s);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "A=1\nB=two words\n");

  s.environment.reset();
  r = RunProcess(Context::Background(), s);
  EXPECT_NE(r.stdout_text.find("BRANNOW_PROCESS_TEST=inherited\n"), std::string::npos);

  s.environment = std::vector<std::string>{std::string("A=1\0B=2", 7)};
  r = RunProcess(Context::Background(), s);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.Message().find(": invalid argument"), std::string::npos) << r.err.Message();
}

TEST(RunProcess, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  std::string n = std::to_string(leaky);
  auto r = RunProcess(
      Context::Background(),
      Sh("for f in 3 4 5 6 7 8 9 " + n + "; do [ -e /proc/$$/fd/$f ] && echo open $f; done; true"));
  ::close(leaky);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text, "");
}

TEST(RunProcess, ChildStartsWithCleanSignalState) {
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr, saved;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr, &saved);
  // exec: the program that reads its own status is the one that was started,
  // not a shell that may block signals for a moment around a fork.
  auto r = RunProcess(Context::Background(), Sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << r.stdout_text;
  auto ign = r.stdout_text.substr(r.stdout_text.find("SigIgn:\t") + 8, 16);
  unsigned long long mask = std::stoull(ign, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.stdout_text;
}

}  // namespace
}  // namespace brannow
