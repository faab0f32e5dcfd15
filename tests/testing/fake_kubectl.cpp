/*
 * Fakes kubectl with a shell script in a temporary directory that records each call and answers
 * from prepared files. The script and the C++ side meet only in that directory: "count" holds the
 * number of calls, "calls" what each one received, and "replies" what to answer. Replies have to
 * be written before the call they are meant for, and the records are read back by call number,
 * starting at 1. The environment helpers put such a directory first on PATH and restore the old
 * value when they are destroyed.
 */
#include "testing/fake_kubectl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/files.h"

namespace brannow::testing {

namespace fs = std::filesystem;

KubeTempDir::KubeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brannow-kube.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

KubeTempDir::~KubeTempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing if something cannot be removed.
  fs::remove_all(path_, ec);
}

std::string KubeTempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the file before its mode is set and its path returned. Linux refuses
    // to execute a file that is still open for writing, which matters for the kubectl script.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

KubeScopedEnv::KubeScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. old_ stays empty if the
  // variable was unset, so the destructor can tell that from an empty value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

KubeScopedEnv::~KubeScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

static std::string PathWith(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // With PATH unset or empty only dir is used, since a trailing colon would add the current
  // directory to the search.
  return old && *old ? dir + ":" + old : dir;
}

ScopedPathPrepend::ScopedPathPrepend(const std::string& dir) : env_("PATH", PathWith(dir)) {}

FakeKubectl::Reply FakeKubectl::Forbidden() {
  return {1, "",
          "Error from server (Forbidden): error when creating \"STDIN\": serviceaccounts is "
          "forbidden: User \"system:serviceaccount:default:brannow\" cannot create resource "
          "\"serviceaccounts\" in API group \"\" in the namespace \"vault\"\n",
          0};
}

FakeKubectl::Reply FakeKubectl::AlreadyExists() {
  return {1, "",
          "Error from server (AlreadyExists): error when creating \"STDIN\": serviceaccounts "
          "\"vault-auth\" already exists\n",
          0};
}

FakeKubectl::Reply FakeKubectl::SecretNotFound(const std::string& name) {
  return {1, "", "Error from server (NotFound): secrets \"" + name + "\" not found\n", 0};
}

FakeKubectl::Reply FakeKubectl::Unauthorized() {
  return {1, "", "error: You must be logged in to the server (Unauthorized)\n", 0};
}

FakeKubectl::FakeKubectl() {
  const std::string d = ShellQuote(dir_.Path());
  // Arguments are stored with a NUL after each, so blanks and empty arguments survive. Stdin is
  // read to its end before the reply, so the caller has to close it. Without a numbered ".exit"
  // file the default reply is used. A positive sleep comes after the output and replaces the
  // shell, so killing the process ends the sleep too, and the exit status is then that of sleep.
  // The count is not locked, so calls must not overlap.
  std::string script =
      "#!/bin/sh\n"
      "D=" +
      d +
      "\n"
      "n=$(( $(cat \"$D/count\") + 1 ))\n"
      "echo $n > \"$D/count\"\n"
      ": > \"$D/calls/$n.args\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$D/calls/$n.args\"; done\n"
      "readlink /proc/self/fd/0 > \"$D/calls/$n.stdin_src\"\n"
      "env > \"$D/calls/$n.env\"\n"
      "cat > \"$D/calls/$n.stdin\"\n"
      "r=\"$D/replies/$n\"\n"
      "[ -e \"$r.exit\" ] || r=\"$D/replies/default\"\n"
      "cat \"$r.out\"\n"
      "cat \"$r.err\" >&2\n"
      "s=$(cat \"$r.sleep\")\n"
      "[ \"$s\" -gt 0 ] && exec sleep \"$s\"\n"
      "exit $(cat \"$r.exit\")\n";
  dir_.Write("kubectl", script, 0755);
  // The script reads count before writing it, so the file has to exist; starting at 0 makes the
  // first call number 1.
  dir_.Write("count", "0\n");
  fs::create_directories(fs::path(dir_.Path()) / "calls");
  fs::create_directories(fs::path(dir_.Path()) / "replies");
  SetDefault(Ok());
}

void FakeKubectl::WriteReply(const std::string& stem, const Reply& r) {
  dir_.Write("replies/" + stem + ".out", r.out);
  dir_.Write("replies/" + stem + ".err", r.err);
  dir_.Write("replies/" + stem + ".sleep", std::to_string(r.sleep_seconds) + "\n");
  // Written last, because the script takes this file as the sign that a numbered reply exists.
  dir_.Write("replies/" + stem + ".exit", std::to_string(r.exit) + "\n");
}

void FakeKubectl::SetDefault(const Reply& r) { WriteReply("default", r); }
// Applies to the nth call alone; SetReply(2, r) leaves calls 1 and 3 on the default.
void FakeKubectl::SetReply(int n, const Reply& r) { WriteReply(std::to_string(n), r); }

int FakeKubectl::Calls() const {
  return std::atoi(ReadFileContents(dir_.Path() + "/count").c_str());
}

std::vector<std::string> FakeKubectl::Args(int n) const {
  std::string raw = ReadFileContents(dir_.Path() + "/calls/" + std::to_string(n) + ".args");
  std::vector<std::string> out;
  size_t i = 0;
  // Each argument ends at its NUL: "get", NUL, NUL gives "get" and an empty argument, and the
  // final NUL adds nothing further.
  while (i < raw.size()) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) j = raw.size();
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string FakeKubectl::Stdin(int n) const {
  return ReadFileContents(dir_.Path() + "/calls/" + std::to_string(n) + ".stdin");
}

std::map<std::string, std::string> FakeKubectl::Environment(int n) const {
  std::string raw = ReadFileContents(dir_.Path() + "/calls/" + std::to_string(n) + ".env");
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('\n', i);
    if (j == std::string::npos) j = raw.size();
    std::string line = raw.substr(i, j - i);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
    if (auto eq = line.find('='); eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    i = j + 1;
  }
  return out;
}

bool FakeKubectl::StdinWasNull(int n) const {
  std::string src = ReadFileContents(dir_.Path() + "/calls/" + std::to_string(n) + ".stdin_src");
  // Compares the start only, because readlink ends its output with a newline.
  return src.rfind("/dev/null", 0) == 0;
}

}  // namespace brannow::testing
