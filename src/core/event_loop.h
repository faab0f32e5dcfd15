// The process's event loop: one Asio io_context run by one thread, on which
// the NATS connection, the HTTP server and the runner's signal watch do their
// I/O. Handlers on it must not block and must not do work that grows with
// what a peer sends beyond one bounded read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace brannow {

class EventLoop {
 public:
  // Starts the loop's thread at once.
  EventLoop();
  // Stops the loop and joins its thread; handlers still queued are dropped
  // with the context.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }
  // True on the loop's own thread.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // The process-wide loop, started on first use. It is never destroyed, so
  // that nothing running on it meets static destruction.
  static EventLoop& Process();

 private:
  void Run();

  boost::asio::io_context io_{1};
  // Keeps run() from returning while the loop has nothing to do.
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace brannow
