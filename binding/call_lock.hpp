// The lock that makes the calls of several Python threads on one Python
// object (a solver or a plan) wait for each other, and `locked`, which wraps
// a bound method in it.
//
// The C++ object serves one call at a time, and a threaded solve with a
// native kernel runs without the interpreter lock: nothing else keeps two
// solves of one object from writing its timing record, Depth or poly_ord
// together, or a setter from changing the kernel a solve is copying. A call
// made from within a call of the same object on the same thread (a kernel,
// progress callback or interrupt poll that solves again or changes a
// setting) goes through: the C++ object allows it, and waiting for the outer
// call would never end.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace zorlo {

// Counts the forks that led to this process. A child has only the thread that
// forked: a lock that another thread held at the fork is free in the child.
inline std::atomic<unsigned>& fork_generation() {
  static std::atomic<unsigned> generation{0};
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { fork_generation().fetch_add(1); });
  static_cast<void>(registered);
  return generation;
}

class CallLock {
 public:
  CallLock() = default;
  // A copy of an object is another object: its lock starts free.
  CallLock(const CallLock&) {}
  CallLock& operator=(const CallLock&) { return *this; }

  // Holds the lock for one call. Taken with the interpreter lock held; a
  // caller that must wait releases it meanwhile, so that the running call
  // can run Python code (a Python kernel, a progress callback). A signal
  // (Ctrl-C) ends the wait of the main thread with its exception.
  class Hold {
   public:
    explicit Hold(CallLock& lock) : lock_(lock) { lock_.acquire(); }
    ~Hold() { lock_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CallLock& lock_;
  };

 private:
  // How long the main thread waits between two looks for a signal.
  static constexpr std::chrono::milliseconds kSignalPeriod{10};

  void acquire() {
    const std::thread::id caller = std::this_thread::get_id();
    const unsigned generation = fork_generation().load();
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (depth_ > 0 && owner_ == caller) {
        ++depth_;
        generation_ = generation;
        return;
      }
      if (depth_ == 0 || generation_ != generation) {
        take(caller, generation);
        return;
      }
    }
    const bool takes_signals =
        PyThread_get_thread_ident() ==
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    for (;;) {
      {
        const py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> guard(mutex_);
        const auto is_free = [this] { return depth_ == 0; };
        if (takes_signals) {
          free_.wait_for(guard, kSignalPeriod, is_free);
        } else {
          free_.wait(guard, is_free);
        }
        // The mutex is let go before the interpreter lock is taken back:
        // the holder may need the interpreter lock to finish its call.
        if (depth_ == 0) {
          take(caller, generation);
          return;
        }
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  void take(std::thread::id caller, unsigned generation) {
    owner_ = caller;
    generation_ = generation;
    depth_ = 1;
  }

  void release() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      if (--depth_ > 0) return;
    }
    free_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable free_;
  // The thread whose call holds the lock, in the process of fork generation
  // `generation_`, and how many of its calls are nested in one another (0:
  // free). In a forked child the thread that forked keeps its id.
  std::thread::id owner_;
  unsigned generation_ = 0;
  unsigned depth_ = 0;
};

namespace call_lock {

template <typename Method>
struct Call;

template <typename Lambda, typename Result, typename Self, typename... Arguments>
struct Call<Result (Lambda::*)(Self, Arguments...) const> {
  template <typename Function>
  static auto locked(Function function) {
    return [function](Self self, Arguments... arguments) -> Result {
      const CallLock::Hold hold(self.call_lock);
      return function(self, std::forward<Arguments>(arguments)...);
    };
  }
};

}  // namespace call_lock

// `function`, a lambda whose first parameter is the object (a Class), as a
// function of the same parameters that holds the object's call_lock.
template <typename Class, typename Function>
auto locked(Function function) {
  return call_lock::Call<decltype(&Function::operator())>::locked(std::move(function));
}

// A member function of Class (or of its base) likewise.
template <typename Class, typename Result, typename Base, typename... Arguments>
auto locked(Result (Base::*method)(Arguments...)) {
  return locked<Class>([method](Class& self, Arguments... arguments) -> Result {
    return (self.*method)(std::forward<Arguments>(arguments)...);
  });
}

template <typename Class, typename Result, typename Base, typename... Arguments>
auto locked(Result (Base::*method)(Arguments...) const) {
  return locked<Class>([method](const Class& self, Arguments... arguments) -> Result {
    return (self.*method)(std::forward<Arguments>(arguments)...);
  });
}

}  // namespace zorlo
