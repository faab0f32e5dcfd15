// A stand-in for the kubectl tool: a small sh script written into a temporary
// directory that records each call's arguments and standard input and answers
// as the real tool does (exit status, standard output, standard error).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brannow::testing {

// A temporary directory, removed with its contents on destruction.
class KubeTempDir {
 public:
  KubeTempDir();
  ~KubeTempDir();
  KubeTempDir(const KubeTempDir&) = delete;
  KubeTempDir& operator=(const KubeTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the directory (parents made as needed); returns its path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class KubeScopedEnv {
 public:
  KubeScopedEnv(std::string name, std::optional<std::string> value);
  ~KubeScopedEnv();
  KubeScopedEnv(const KubeScopedEnv&) = delete;
  KubeScopedEnv& operator=(const KubeScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeKubectl {
 public:
  struct Reply {
    int exit = 0;
    std::string out;
    std::string err;
    // Seconds to wait after writing the output, as the same process (so a
    // kill ends it).
    int sleep_seconds = 0;
  };

  // Kubernetes' answers, as kubectl prints them.
  static Reply Ok(std::string out = {}) { return {0, std::move(out), {}, 0}; }
  static Reply Forbidden();
  static Reply AlreadyExists();
  static Reply SecretNotFound(const std::string& name);
  static Reply Unauthorized();

  FakeKubectl();
  // The directory that holds the script "kubectl"; put it first on PATH.
  const std::string& Dir() const { return dir_.Path(); }
  std::string Path() const { return dir_.Path() + "/kubectl"; }

  // The answer to every call without its own reply (default: exit 0, no output).
  void SetDefault(const Reply& r);
  // The answer to call number n (1-based).
  void SetReply(int n, const Reply& r);

  int Calls() const;
  std::vector<std::string> Args(int n) const;
  std::string Stdin(int n) const;
  // The environment of call n, by name (values with a line feed are cut there).
  std::map<std::string, std::string> Environment(int n) const;
  // True when call n had the null device as its standard input.
  bool StdinWasNull(int n) const;

 private:
  void WriteReply(const std::string& stem, const Reply& r);
  KubeTempDir dir_;
};

// Puts dir first on PATH for a scope.
class ScopedPathPrepend {
 public:
  explicit ScopedPathPrepend(const std::string& dir);

 private:
  KubeScopedEnv env_;
};

}  // namespace brannow::testing
