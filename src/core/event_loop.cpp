#include "core/event_loop.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "core/log.h"

namespace brannow {

EventLoop::EventLoop()
    : work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  thread_ = std::thread([this] { Run(); });
}

EventLoop::~EventLoop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Run() {
  ::pthread_setname_np(::pthread_self(), "event-loop");
  // A handler that throws is a fault of its owner, which catches at its own
  // boundary; this is the last line, so that one fault does not end the
  // process's networking.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      try {
        ProcessLogger().Error("Event loop handler failed", {{"error", std::string(e.what())}});
      } catch (...) {
      }
    } catch (...) {
      try {
        ProcessLogger().Error("Event loop handler failed",
                              {{"error", std::string("unknown exception")}});
      } catch (...) {
      }
    }
  }
}

EventLoop& EventLoop::Process() {
  static EventLoop* loop = new EventLoop;  // lives as long as the process
  return *loop;
}

}  // namespace brannow
