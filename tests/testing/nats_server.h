// A real nats-server for tests.
//
//   brannow::testing::NATSServer srv;      // nothing runs yet
//   ASSERT_FALSE(srv.Start());             // free loopback port, JetStream on,
//                                          // store in a fresh temporary directory
//   auto conn = nats::Connection::Connect(srv.URL());
//   srv.Stop();                            // SIGTERM, waits for the process
//   ASSERT_FALSE(srv.Restart());           // same port, same store
//
// The destructor stops the server and removes the store. The server's own
// output goes to server.log in the store's parent directory (log_path()), which
// helps when a test fails. Only 127.0.0.1 is ever listened on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/ports.h"
#include "testing/wait.h"

namespace brannow::testing {

class NATSServer {
 public:
  struct Options {
    bool jetstream = true;
    // More command-line arguments, e.g. {"--user", "u", "--pass", "p"}.
    std::vector<std::string> extra_args;
    // The program; empty: $BRANNOW_NATS_SERVER, else "nats-server" on PATH,
    // else /usr/sbin/nats-server or /usr/bin/nats-server.
    std::string binary;
  };

  NATSServer() : NATSServer(Options{}) {}
  explicit NATSServer(Options opts);
  ~NATSServer();
  NATSServer(const NATSServer&) = delete;
  NATSServer& operator=(const NATSServer&) = delete;

  // Starts the server on a free port and waits until it accepts clients.
  Error Start();
  // Stops the server (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void Stop();
  // Kills the server at once (SIGKILL), as a crash would, and reaps it.
  void Kill();
  // Starts it again on the same port with the same store.
  Error Restart();
  // Freezes and thaws the process (SIGSTOP/SIGCONT): the socket stays open but
  // nothing is answered, as with a hung server or a dead network path. Pause
  // returns once every thread of the server has stopped.
  void Pause();
  void Resume();

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // "nats://127.0.0.1:<port>".
  std::string URL() const;
  const std::string& StoreDir() const { return store_dir_; }
  std::string LogPath() const { return dir_ + "/server.log"; }

 private:
  Error Launch();
  Options opts_;
  std::string dir_, store_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace brannow::testing
