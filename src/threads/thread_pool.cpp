// The helper threads of one solver object (threads/thread_pool.hpp).
#include "thread_pool.hpp"

#include "../base/cpu_features.hpp"

#include <sched.h>
#include <unistd.h>

#ifdef ZORLO_X86
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorlo {

unsigned runnable_workers() {
  // The mask may be larger than cpu_set_t on machines of many CPUs.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t(1) << 20); cpus *= 4) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (!mask) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, bytes, mask) == 0;
    const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (read) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// How long a helper that has finished its task, and a caller whose helpers
// are still at theirs, watch for what comes next before they sleep. The
// phases of a solve follow one another within microseconds, and waking a
// sleeping thread costs tens of microseconds (more on a virtual machine):
// a level of M2L or of the tree makes dozens of calls.
constexpr std::chrono::microseconds kSpin{200};

// A pause of the core between two looks at a flag, leaving its resources to
// the other thread of the core.
inline void relax() {
#ifdef ZORLO_X86
  _mm_pause();
#endif
}

// Calls done() until it returns true or kSpin has passed; whether it did.
template <typename Done>
bool spin_until(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// Whether this thread may throw, from now on, even when memory runs out. The
// C++ runtime keeps its per-thread record of exceptions in thread-local data
// of a library that may have been loaded after the thread started (as with
// the Python module), which the C library allocates at the first use and,
// when it cannot, ends the process instead of failing. So a thread takes it
// before it works, right after finding memory for much more: a helper that
// later runs out of memory throws std::bad_alloc to the caller.
bool able_to_fail() {
  constexpr std::size_t kProbeBytes = std::size_t(1) << 16;
  void* probe = std::malloc(kProbeBytes);
  if (!probe) return false;
  std::free(probe);
  // Kept in a volatile: the call is declared pure, and would go unmade.
  const volatile int in_flight = std::uncaught_exceptions();
  static_cast<void>(in_flight);
  return true;
}

}  // namespace

struct ThreadPool::State {
  struct Helper {
    std::thread thread;
    std::condition_variable wake;
    // Set under the lock; read without it while the helper spins.
    std::atomic<bool> has_task{false};
    bool started = false;  // has begun the current task
    bool gone = false;     // found no memory to start with, and ended
  };

  std::mutex lock;
  std::condition_variable helpers_done;
  // unique_ptr: a helper's thread refers to its record while the vector grows.
  std::vector<std::unique_ptr<Helper>> helpers;
  const std::function<void(unsigned)>* task = nullptr;
  // Helpers of the current call still working: set under the lock, read
  // without it while the caller spins.
  std::atomic<unsigned> running{0};
  bool stopping = false;
  std::exception_ptr failure;
  // The process whose threads these are: a child made by fork has only the
  // thread that forked.
  const pid_t owner = getpid();

  void fail(std::exception_ptr error) {
    const std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = std::move(error);
  }

  void serve(Helper& self, unsigned worker) {
    if (!able_to_fail()) {
      const std::lock_guard<std::mutex> guard(lock);
      self.gone = true;
      return;
    }
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
      if (!self.has_task && !stopping) {
        guard.unlock();
        spin_until([&] { return self.has_task.load(std::memory_order_acquire); });
        guard.lock();
      }
      self.wake.wait(guard, [&] { return self.has_task || stopping; });
      if (!self.has_task) return;
      self.started = true;
      const std::function<void(unsigned)>& run = *task;
      guard.unlock();
      try {
        run(worker);
      } catch (...) {
        fail(std::current_exception());
      }
      guard.lock();
      self.has_task = false;
      self.started = false;
      if (--running == 0) helpers_done.notify_one();
    }
  }

  // Starts threads until there are `count`; stops at the first that cannot
  // be started (no memory for its stack, a limit on threads), keeping those
  // that did start.
  void grow(unsigned count) {
    try {
      helpers.reserve(count);
    } catch (...) {
      return;
    }
    while (helpers.size() < count) {
      try {
        helpers.push_back(std::make_unique<Helper>());
      } catch (...) {
        return;
      }
      Helper& helper = *helpers.back();
      const auto worker = static_cast<unsigned>(helpers.size());
      try {
        helper.thread = std::thread([this, &helper, worker] { serve(helper, worker); });
      } catch (...) {
        helpers.pop_back();
        return;
      }
    }
  }

  void end() {
    {
      const std::lock_guard<std::mutex> guard(lock);
      stopping = true;
      for (const auto& helper : helpers) helper->wake.notify_one();
    }
    for (const auto& helper : helpers) helper->thread.join();
  }
};

ThreadPool::ThreadPool() = default;

ThreadPool::ThreadPool(const ThreadPool&) {}

ThreadPool::~ThreadPool() {
  if (!state_) return;
  // In a child made by fork the threads do not exist and the state may hold
  // a lock taken by one of them: it is left as it is.
  if (state_->owner != getpid()) {
    static_cast<void>(state_.release());
    return;
  }
  state_->end();
}

void ThreadPool::run(unsigned helpers, const std::function<void(unsigned)>& helper,
                     const std::function<void()>& caller, const std::function<void()>& waiting,
                     std::chrono::milliseconds period) {
  if (helpers == 0 || !able_to_fail() || busy_.exchange(true, std::memory_order_acquire)) {
    caller();
    return;
  }
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false, std::memory_order_release); }
  } release{busy_};

  // A child made by fork starts threads of its own; the parent's state is
  // left as it is, as in the destructor.
  if (state_ && state_->owner != getpid()) static_cast<void>(state_.release());
  if (!state_) state_ = std::make_unique<State>();
  State& state = *state_;
  state.grow(helpers);
  const auto assigned =
      static_cast<unsigned>(std::min<std::size_t>(helpers, state.helpers.size()));
  {
    const std::lock_guard<std::mutex> guard(state.lock);
    state.task = &helper;
    state.running = 0;
    state.failure = nullptr;
    for (unsigned w = 0; w < assigned; ++w) {
      if (state.helpers[w]->gone) continue;
      state.helpers[w]->has_task = true;
      ++state.running;
      state.helpers[w]->wake.notify_one();
    }
  }
  try {
    caller();
  } catch (...) {
    state.fail(std::current_exception());
  }
  // The calling thread has claimed whatever no helper had: a helper that has
  // not woken yet is not waited for. Those that did read the caller's data:
  // wait for every one of them, polling.
  std::unique_lock<std::mutex> guard(state.lock);
  for (unsigned w = 0; w < assigned; ++w) {
    State::Helper& late = *state.helpers[w];
    // A helper that has ended (gone) never starts its task either.
    if (late.has_task && !late.started) {
      late.has_task = false;
      --state.running;
    }
  }
  if (state.running != 0) {
    guard.unlock();
    spin_until([&] { return state.running.load(std::memory_order_acquire) == 0; });
    guard.lock();
  }
  while (!state.helpers_done.wait_for(guard, period, [&] { return state.running == 0; })) {
    guard.unlock();
    try {
      waiting();
    } catch (...) {
      state.fail(std::current_exception());
    }
    guard.lock();
  }
  const std::exception_ptr failure = std::move(state.failure);
  state.failure = nullptr;
  guard.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorlo
