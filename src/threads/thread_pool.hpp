// The helper threads of one solver object (or plan). They start when a solve
// first asks for them, sleep between the phases and solves that use them, and
// end with their owner, so that no phase pays for starting threads and no
// thread outlives the object. A copy of the owner starts with none of its
// own: the threads stay with the original.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zorlo {

// The CPUs this process may run on (its affinity mask), at least 1. More
// workers than these cannot run at once: they would only add scratch space
// and threads.
unsigned runnable_workers();

class ThreadPool {
 public:
  ThreadPool();
  ThreadPool(const ThreadPool&);
  ThreadPool& operator=(const ThreadPool&) { return *this; }
  // Ends the threads; the owner is idle, so none of them is working.
  ~ThreadPool();

  // Runs helper(w) for w = 1 .. helpers on threads of the pool while the
  // calling thread runs caller(), then waits for those helpers, calling
  // waiting() every `period` while it waits. Threads are started on first
  // need and kept. Fewer helpers run, possibly none, when no more threads
  // can be started, when the pool is already serving a call (a solve started
  // from a callback of a solve, or from another thread), or when a helper
  // has not begun by the time caller() returns: the callers hand out their
  // work so that whoever runs does all of it, and the calling thread then
  // does not wait for a helper that was slow to wake. An exception thrown by any of the three functions reaches the
  // caller once every helper has returned; the pool stays usable.
  void run(unsigned helpers, const std::function<void(unsigned)>& helper,
           const std::function<void()>& caller, const std::function<void()>& waiting,
           std::chrono::milliseconds period);

 private:
  struct State;
  // Created with the first threads. Only the call holding `busy_` (or the
  // destructor) touches it.
  std::unique_ptr<State> state_;
  std::atomic<bool> busy_{false};
};

}  // namespace zorlo
