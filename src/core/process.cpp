#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fd.h"
#include "core/quote.h"

extern char** environ;

namespace brannow {

namespace {

// Moves fd to a number of 3 or more (close-on-exec), so that dup2 onto 0..2
// in the child never meets itself and leaves the close-on-exec flag set.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A pipe whose ends are both close-on-exec and above the standard numbers.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  int r = AboveStdio(p[0]);
  int w = AboveStdio(p[1]);
  readEnd.reset(r);
  writeEnd.reset(w);
  return r >= 0 && w >= 0;
}

bool SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

// Reads what is available, at most kReadsPerRound chunks, so that a child
// that writes without pause cannot keep the loop from watching the context.
// Closes fd at end of file or on a hard error. Past `limit`, with `dropped`
// given, the bytes are read, counted there and thrown away. Without it,
// returns false when the stream went over `limit`: what fits is kept and fd
// stays open, so that the caller kills the child before closing it (closed
// first, the child's writer would die of SIGPIPE and the program could go on
// to write more before the kill).
constexpr int kReadsPerRound = 4;

bool Drain(UniqueFd& fd, std::string& into, size_t limit, size_t* dropped = nullptr) {
  char buf[65536];
  for (int round = 0; round < kReadsPerRound;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      auto got = static_cast<size_t>(n);
      size_t room = limit - std::min(limit, into.size());
      if (got > room) {
        into.append(buf, room);
        if (dropped == nullptr) return false;
        *dropped += got - room;
      } else {
        into.append(buf, got);
      }
      ++round;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of file, or an error that ends the stream
    return true;
  }
  return true;
}

std::string SizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Blocks SIGPIPE on this thread for one run and discards a SIGPIPE that the
// run's own writes raised, leaving signals that were pending before alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void NoteBrokenPipe() { raised_ = true; }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

Error SystemError(const std::string& step, int e) { return MakeError(step + ": " + ErrnoText(e)); }

// The child leads its own process group, and the group keeps the child's
// number while the child is not yet reaped: signalling it before the wait can
// never reach a stranger.
void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

// True when the child has ended; it stays a zombie until waited for.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to watch
  }
  return info.si_pid == pid;
}

int PidfdOpen([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::string ExitError::Message() const {
  if (sig_ == 0) return "exit status " + std::to_string(code_);
  const char* d = sigdescr_np(sig_);
  std::string s = d ? d : ("signal " + std::to_string(sig_));
  // "Killed" -> "killed", but "CPU time limit exceeded" and "I/O possible"
  // keep their capitals, as Go's signal names do.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  s = "signal: " + s;
  if (core_) s += " (core dumped)";
  return s;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  Error notFound = MakeError("exec: " + Quote(name) + ": executable file not found in $PATH");
  if (name.empty()) return notFound;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (path.empty()) return notFound;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view entry =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    const std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) {
      if (dir[0] != '/') {
        return MakeError("exec: " + Quote(name) +
                         ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return notFound;
}

namespace {

// exec takes C strings: a NUL would end an argument early and run the program
// with another argument than the one asked for.
Error RefuseNUL(const ProcessSpec& spec, const std::string& path) {
  auto hasNUL = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (hasNUL(spec.program) || std::any_of(spec.args.begin(), spec.args.end(), hasNUL) ||
      (spec.environment &&
       std::any_of(spec.environment->begin(), spec.environment->end(), hasNUL))) {
    return MakeError("fork/exec " + path + ": invalid argument");
  }
  return {};
}

// The descriptors of one run: the three standard streams (the child's end
// and ours; no input pipe without input, the null device instead) and the
// eventfd that the context's end writes to.
struct RunPipes {
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  UniqueFd cancel;
};

Error OpenPipes(const ProcessSpec& spec, RunPipes& p) {
  if (spec.stdin_text) {
    if (!MakePipe(p.in_read, p.in_write)) return SystemError("pipe", errno);
  } else {
    p.in_read.reset(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!p.in_read.valid()) return SystemError("open /dev/null", errno);
  }
  if (!MakePipe(p.out_read, p.out_write) || !MakePipe(p.err_read, p.err_write)) {
    return SystemError("pipe", errno);
  }
  p.cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p.cancel.valid()) return SystemError("eventfd", errno);
  return {};
}

// Starts the program at path with the pipes as its standard streams, in a
// process group of its own, with no signal blocked and SIGPIPE at its default.
Result<pid_t> Spawn(const ProcessSpec& spec, const std::string& path, const RunPipes& p) {
  SpawnActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return MakeError("fork/exec " + path + ": cannot prepare the child");
  posix_spawn_file_actions_adddup2(fa.get(), p.in_read.get(), 0);
  posix_spawn_file_actions_adddup2(fa.get(), p.out_write.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), p.err_write.get(), 2);
  // Descriptors that other threads opened without close-on-exec stay out too.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  sigset_t none, pipeSet;
  sigemptyset(&none);
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &pipeSet);
  // A group of its own: the child and whatever it starts are killed together.
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.environment) {
    envp.reserve(spec.environment->size() + 1);
    for (const auto& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(),
                       spec.environment ? envp.data() : environ);
  if (rc != 0) return MakeError("fork/exec " + path + ": " + ErrnoText(rc));
  return pid;
}

Error OverflowError(size_t limit) {
  return MakeError("standard output exceeds the limit of " + SizeText(limit) +
                   "; the program was killed");
}

// A started child, watched until it is gone: its input written, its output
// read within the limits, its group killed when the context ends or the
// output overflows, and at last reaped.
class ChildWatch {
 public:
  ChildWatch(const ProcessSpec& spec, RunPipes& pipes, pid_t pid, ProcessResult& r)
      : spec_(spec), p_(pipes), pid_(pid), r_(r) {
    // The child's ends are its own now.
    p_.in_read.reset();
    p_.out_write.reset();
    p_.err_write.reset();
    if (spec_.stdin_text) input_ = *spec_.stdin_text;
    if (p_.in_write.valid()) {
      if (input_.empty())
        p_.in_write.reset();  // nothing to give: end of input at once
      else
        SetNonBlocking(p_.in_write.get());
    }
    SetNonBlocking(p_.out_read.get());
    SetNonBlocking(p_.err_read.get());
  }

  // Runs until the child and its output are done with, or the context ends.
  void Watch(const Context& ctx) {
    // Wakes the loop when the context ends; runs at once if it already has.
    OnDoneHandle onDone = ctx.OnDone([fd = p_.cancel.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    // The child's end is seen through a pidfd; without one, by polling waitpid.
    pidfd_.reset(PidfdOpen(pid_));
    while (!Finished()) {
      if (!PollOnce()) break;
    }
    onDone.Reset();
    if (killed_) DrainLeftovers();
  }

  // Kills what is left of the group and reaps the child; the run's error.
  Error Reap() {
    // Nothing the child started outlives the run, whether it held the pipes
    // (cut off after the drain grace) or not.
    KillGroup(pid_);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (overflow_err_) return std::move(overflow_err_);
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0)
        return NewError<ExitError>(ExitError::Exited(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      return NewError<ExitError>(ExitError::Signaled(WTERMSIG(status), WCOREDUMP(status)));
    }
    return {};
  }

 private:
  // The child is only looked at until the loop ends; it is reaped after its
  // group has been killed, so that the group's number stays its own.
  bool Finished() {
    if (!exited_ && !pidfd_.valid()) exited_ = HasExited(pid_);
    if (!exited_) return false;
    if (!p_.out_read.valid() && !p_.err_read.valid()) return true;
    // Killed by this run: what its group still held is not waited for.
    if (killed_) return true;
    // The child is gone; a descendant still holds the pipes open.
    if (!drain_until_) drain_until_ = SteadyClock::now() + spec_.drain_grace;
    if (SteadyClock::now() >= *drain_until_) return true;
    p_.in_write.reset();
    return false;
  }

  // One wait for the descriptors and what they are ready for; false when
  // the child can no longer be watched.
  bool PollOnce() {
    pollfd fds[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iCancel = -1, iPid = -1;
    if (p_.out_read.valid()) iOut = n, fds[n++] = {p_.out_read.get(), POLLIN, 0};
    if (p_.err_read.valid()) iErr = n, fds[n++] = {p_.err_read.get(), POLLIN, 0};
    if (p_.in_write.valid()) iIn = n, fds[n++] = {p_.in_write.get(), POLLOUT, 0};
    // Watched during the drain grace too: the context's end cuts it short.
    if (!killed_) iCancel = n, fds[n++] = {p_.cancel.get(), POLLIN, 0};
    if (!exited_ && pidfd_.valid()) iPid = n, fds[n++] = {pidfd_.get(), POLLIN, 0};

    int pr = ::poll(fds, static_cast<nfds_t>(n), PollTimeoutMs());
    if (pr < 0) {
      if (errno == EINTR) return true;
      // poll itself failing leaves no way to watch the child: end it.
      Kill();
      return false;
    }
    if (iOut >= 0 && fds[iOut].revents) ReadOutput();
    if (iErr >= 0 && fds[iErr].revents) ReadErrors();
    if (iIn >= 0 && fds[iIn].revents && p_.in_write.valid()) WriteInput();
    if (iCancel >= 0 && fds[iCancel].revents) Kill();
    if (iPid >= 0 && fds[iPid].revents) exited_ = true;
    return true;
  }

  // Until the end of the drain grace; every 10 ms while the child's end
  // can only be seen by polling waitpid; else no limit.
  int PollTimeoutMs() const {
    if (drain_until_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until_ - SteadyClock::now());
      return static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (!exited_ && !pidfd_.valid()) return 10;
    return -1;
  }

  void ReadOutput() {
    if (Drain(p_.out_read, r_.stdout_text, spec_.stdout_limit)) return;
    overflow_err_ = OverflowError(spec_.stdout_limit);
    Kill();
    p_.out_read.reset();  // the other stream is read on until the child is gone
  }

  void ReadErrors() { Drain(p_.err_read, r_.stderr_text, spec_.stderr_limit, &r_.stderr_dropped); }

  void WriteInput() {
    while (written_ < input_.size()) {
      ssize_t w = ::write(p_.in_write.get(), input_.data() + written_, input_.size() - written_);
      if (w > 0) {
        written_ += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w < 0 && errno == EPIPE) sigpipe_.NoteBrokenPipe();
      written_ = input_.size();  // the child stopped reading: give up the rest
    }
    if (written_ >= input_.size()) p_.in_write.reset();
  }

  void Kill() {
    if (!killed_) KillGroup(pid_);
    killed_ = true;
    p_.in_write.reset();
  }

  // What a killed child left in the pipes is taken without waiting for more.
  void DrainLeftovers() {
    if (p_.out_read.valid() && !overflow_err_ &&
        !Drain(p_.out_read, r_.stdout_text, spec_.stdout_limit)) {
      overflow_err_ = OverflowError(spec_.stdout_limit);
    }
    if (p_.err_read.valid()) ReadErrors();
  }

  const ProcessSpec& spec_;
  RunPipes& p_;
  const pid_t pid_;
  ProcessResult& r_;
  SigpipeGuard sigpipe_;
  UniqueFd pidfd_;
  std::string_view input_;
  size_t written_ = 0;
  bool exited_ = false;
  bool killed_ = false;
  std::optional<SteadyClock::time_point> drain_until_;
  Error overflow_err_;
};

}  // namespace

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult r;
  if (ctx.Done()) {
    r.err = ctx.Err();
    return r;
  }
  auto path = LookPath(spec.program);
  if (!path.ok()) {
    r.err = path.error();
    return r;
  }
  if ((r.err = RefuseNUL(spec, *path))) return r;
  RunPipes pipes;
  if ((r.err = OpenPipes(spec, pipes))) return r;
  auto pid = Spawn(spec, *path, pipes);
  if (!pid.ok()) {
    r.err = pid.error();
    return r;
  }
  r.started = true;
  ChildWatch child(spec, pipes, *pid, r);
  child.Watch(ctx);
  r.err = child.Reap();
  return r;
}

}  // namespace brannow
