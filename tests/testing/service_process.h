// Runs one of the project's programs (build/brannow, build/brannowctl) as a
// child process for end-to-end tests: a chosen environment, standard output
// and standard error captured into files, signals, and a bounded wait. The
// destructor kills and reaps a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace brannow::testing {

// The path of a program built next to the tests: ProgramPath("brannow").
std::string ProgramPath(const std::string& name);

class ServiceProcess {
 public:
  // env: variables set for the child on top of the test's environment
  // (a value of nullopt removes the variable).
  ServiceProcess(std::string program, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  Error Start();
  void Signal(int sig);
  // The exit status (128 + signal when a signal ended it), or nullopt when the
  // child is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Start, then Wait up to `timeout` (the child is killed after it).
  int RunToEnd(std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error split into lines.
  std::vector<std::string> StderrLines() const;
  // Waits until standard error holds `text`; false on timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace brannow::testing
