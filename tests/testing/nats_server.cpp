/*
 * Runs a real server as a child process and steers it with signals. Start makes the temporary
 * directory once and tries free ports, while Restart reuses directory and port; both go through
 * Launch, which spawns the process and polls until it greets. pid_ is positive from the spawn
 * until the child has been reaped, and the other methods act only while it is. There is no
 * locking, so calls on one object must not overlap.
 */
#include "testing/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace brannow::testing {

namespace {

// True when something accepts on the port and greets with a NATS INFO line.
bool Greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A listener that accepts but stays silent costs about a second here; then recv gives up and
    // Launch can poll again.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    ok = n == 4 && std::memcmp(buf, "INFO", 4) == 0;
  }
  ::close(fd);
  return ok;
}

std::string FindServerBinary() {
  if (const char* env = std::getenv("BRANNOW_NATS_SERVER"); env != nullptr && *env != '\0') {
    return env;
  }
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    // Empty entries are skipped: "/a::/b" gives "/a" and "/b". The last entry has no colon, so its
    // end becomes p.size(), which moves start past the end and stops the loop.
    while (start <= p.size()) {
      size_t colon = p.find(':', start);
      if (colon == std::string::npos) colon = p.size();
      if (colon > start) dirs.push_back(p.substr(start, colon - start));
      start = colon + 1;
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin", "/usr/local/bin"});
  for (const auto& d : dirs) {
    std::string candidate = d + "/nats-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/sbin/nats-server";
}

}  // namespace

NATSServer::NATSServer(Options opts) : opts_(std::move(opts)) {
  if (opts_.binary.empty()) opts_.binary = FindServerBinary();
}

NATSServer::~NATSServer() {
  // The process has to be gone before its store is removed, or it could still write there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NATSServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

Error NATSServer::Start() {
  if (Running()) return MakeError("nats-server already running");
  if (dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brannow-nats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return MakeError("mkdtemp: " + std::string(strerror(errno)));
    dir_ = tmpl;
    store_dir_ = dir_ + "/store";
    std::filesystem::create_directories(store_dir_);
  }
  // A port found free may be taken by someone else before the server binds
  // it; try a few.
  Error last;
  for (int i = 0; i < 5; ++i) {
    port_ = FreePort();
    if (port_ == 0) return MakeError("no free loopback port");
    last = Launch();
    if (!last) return {};
  }
  return last;
}

Error NATSServer::Restart() {
  if (Running()) Stop();
  if (port_ == 0) return MakeError("nats-server was never started");
  return Launch();
}

Error NATSServer::Launch() {
  std::vector<std::string> args = {opts_.binary, "-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (opts_.jetstream) {
    args.insert(args.end(), {"-js", "-sd", store_dir_});
  }
  args.insert(args.end(), opts_.extra_args.begin(), opts_.extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Append mode keeps the output of earlier runs in the log across restarts. The dup2 below copies
  // this descriptor to stderr, so the open must be added first.
  posix_spawn_file_actions_addopen(&fa, 1, LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return MakeError("cannot start nats-server: " + std::string(strerror(rc)));
  pid_ = pid;
  paused_ = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // An early exit, as when another process took the port, is noticed and reaped here at once
    // instead of after the full 20 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return MakeError("nats-server exited at start; see " + LogPath());
    }
    if (Greets(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return MakeError("nats-server did not start accepting in time; see " + LogPath());
}

void NATSServer::Stop() {
  if (pid_ <= 0) return;
  // A stopped process would leave SIGTERM pending, run out the 10 seconds and be killed without an
  // orderly shutdown.
  if (paused_) Resume();
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

// SIGKILL also ends a stopped process, so unlike Stop this needs no Resume first.
void NATSServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  paused_ = false;
}

// True when every thread of the process is stopped (state 'T' in /proc).
static bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
  if (ec) return false;
  // A task list that turns out empty must not count as stopped.
  bool any = false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::ifstream f(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a ')', so the last one is the anchor: in
    // "12 (a) b) T 1" a space follows it and then the state, at close + 2.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

void NATSServer::Pause() {
  if (pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
    // The signal is asynchronous: wait until no thread can answer any more.
    WaitFor([&] { return AllThreadsStopped(pid_); }, std::chrono::seconds(5));
  }
}

void NATSServer::Resume() {
  if (pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

}  // namespace brannow::testing
