// Child processes: start a program without a shell in a process group of its
// own, feed its standard input, capture standard output and standard error
// separately up to a limit each, and kill the whole group with SIGKILL when the
// caller's context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace brannow {

struct ProcessSpec {
  // A bare name is looked up on the PATH of the current environment at every
  // run; a name holding a slash is used as the path itself.
  std::string program;
  // The arguments after the program name. They reach the program as they are.
  std::vector<std::string> args;
  // The child's standard input; without it the child reads the null device.
  std::optional<std::string> stdin_text;
  // The child's whole environment as "NAME=value" entries; without it the
  // child inherits this process's environment. The program is looked up on
  // this process's PATH either way.
  std::optional<std::vector<std::string>> environment;
  // After the child has exited, output still held open by a descendant of it
  // is read for this long at most; then the child's process group is killed
  // and the pipes are closed. A child killed by the run (context, output
  // limit) is not waited for in this way.
  Duration drain_grace = std::chrono::seconds(1);
  // Standard output is captured up to this many bytes; a child that writes
  // more is killed and the run fails with an error naming the limit.
  size_t stdout_limit = size_t{64} << 20;
  // Standard error is captured up to this many bytes; what the child writes
  // past it is read and thrown away (counted in stderr_dropped), and the run
  // goes on: a talkative program is not failed for it.
  size_t stderr_limit = size_t{64} << 20;
};

struct ProcessResult {
  std::string stdout_text;
  std::string stderr_text;
  // Empty after exit status 0. Otherwise: the context's error when it had
  // ended before the start; the lookup or start failure
  // ("exec: \"x\": executable file not found in $PATH",
  // "fork/exec /p: permission denied", "fork/exec /p: invalid argument" for a
  // NUL byte in the program name or an argument); an output over the limit
  // ("standard output exceeds the limit of 64 MiB; the program was killed");
  // or an ExitError.
  Error err;
  // True when the program was started.
  bool started = false;
  // Bytes of standard error past stderr_limit, read and not kept.
  size_t stderr_dropped = 0;
};

// How a started child ended when that was not exit status 0:
// "exit status N" or "signal: killed" (signal names as strsignal gives them,
// lower-cased first letter, " (core dumped)" appended when it did).
class ExitError : public ErrorBase {
 public:
  static ExitError Exited(int code) { return ExitError(code, 0, false); }
  static ExitError Signaled(int sig, bool core) { return ExitError(-1, sig, core); }

  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const { return code_; }
  // The signal that ended the child, or 0.
  int Signal() const { return sig_; }
  std::string Message() const override;

 private:
  ExitError(int code, int sig, bool core) : code_(code), sig_(sig), core_(core) {}
  int code_;
  int sig_;
  bool core_;
};

// The path of the executable `name` on PATH, as Go's exec.LookPath finds it:
// empty PATH entries mean the working directory, and a match found through a
// relative entry is refused. A name with a slash is returned unchanged.
Result<std::string> LookPath(std::string_view name);

// Runs the program to its end. Blocks until the child has ended and both
// output streams are drained (or the drain grace has passed), or the context
// ends: then the child's process group is killed, and the child reaped, before
// this returns, without waiting for output that descendants still hold. The
// child leads a new process group, so that its descendants (credential
// plugins, wrappers) are killed with it; the group is killed at the end of
// every run, so nothing the program started outlives it (a descendant that
// moved to a group or session of its own is out of reach). Descendants left
// orphaned are reaped by process 1, as in any container with a real init.
// SIGPIPE from writing to a child that closed its input is blocked on the
// calling thread for the run and discarded; the process-wide signal
// dispositions are not touched. The child gets its signal mask cleared and
// SIGPIPE at its default action, and no descriptor other than 0, 1 and 2.
ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

}  // namespace brannow
