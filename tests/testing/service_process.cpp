/*
 * Start assembles the child's environment and arguments and spawns it with its output going to
 * files in a temporary directory; Wait polls for its end and stores the status. Stdout and Stderr
 * read those files again on each call, so output can be checked while the child runs. A stored
 * status also means that the pid has been reaped: Signal and the destructor test it first, since
 * the system may reuse that pid for another process.
 */
#include "testing/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "testing/wait.h"

extern char** environ;

namespace brannow::testing {

std::string ProgramPath(const std::string& name) {
  return std::string(BRANNOW_BINARY_DIR) + "/" + name;
}

ServiceProcess::ServiceProcess(std::string program, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env)
    : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/brannow-proc-XXXXXX";
  if (char* d = mkdtemp(tmpl)) dir_ = d;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Error ServiceProcess::Start() {
  // Keyed by name, so env_ overrides what is inherited: A=1 with an env_ value of 2 becomes A=2,
  // and with nullopt A is gone.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These pointers lead into envStrings, which must not grow from here on, or they could dangle.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings = {program_};
  argStrings.insert(argStrings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal dispositions and an empty mask, as
  // from a shell, whatever the test process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns the error number instead of setting errno, and takes program_ as a path
  // without searching PATH.
  int rc = posix_spawn(&pid_, program_.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A failed spawn leaves pid_ unspecified; -1 makes the other methods see no child.
    pid_ = -1;
    return MakeError("spawn " + program_ + ": " + std::strerror(rc));
  }
  return Error();
}

void ServiceProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid reports an ended child once, so later calls answer from status_. If no child was
  // started, this returns nullopt without waiting.
  if (status_ || pid_ <= 0) return status_;
  WaitFor(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

int ServiceProcess::RunToEnd(std::chrono::milliseconds timeout) {
  if (Start()) return -1;
  if (auto st = Wait(timeout)) return *st;
  // After a timeout the result is normally 137, from this kill; -1 means a failed start or no
  // status even now.
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(5)).value_or(-1);
}

std::string ServiceProcess::Stdout() const { return ReadFileContents(dir_ + "/stdout"); }
std::string ServiceProcess::Stderr() const { return ReadFileContents(dir_ + "/stderr"); }

std::vector<std::string> ServiceProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ServiceProcess::WaitForStderr(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

}  // namespace brannow::testing
