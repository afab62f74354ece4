// The threads of one solve. Independent loops (target boxes, box pairs of
// one offset, points of one box) are split over the solve's threads, the
// calling thread and the helpers of the solver's pool (threads/thread_pool.hpp); the
// sum of one target is never split, and every item is done in its own fixed
// order, so the results do not depend on the thread count.
//
// The calling thread is worker 0 and the only one that runs the interrupt
// poll. When any worker fails (the poll or the kernel throws), the others
// stop at their next poll or chunk, and the first failure reaches the caller
// once every worker has stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>

#include "kernel_eval.hpp"
#include "solve_settings.hpp"

namespace zorlo {

namespace detail {

// Thrown by a worker's poll once another worker has failed.
struct Abandoned {};

// How often the calling thread polls while it waits for the others.
constexpr std::chrono::milliseconds kPollPeriod{20};

}  // namespace detail

// Calls body(kernel, worker, begin, end) for the chunks [begin, end) of
// `grain` items (the last one shorter) covering 0 .. count - 1, on
// at most settings.threads workers. The chunks are the same for every thread
// count. `worker` (0 .. threads - 1) lets a body use scratch space of its own,
// which it should size when it first uses it: workers that get no chunk, or
// whose thread could not start, then cost nothing. `kernel` is the worker's
// evaluator.
template <typename T, unsigned D, typename Body>
void parallel_for(const SolveSettings<T, D>& settings, std::size_t count, std::size_t grain,
                  const Body& body) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (count + grain - 1) / grain;
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(settings.threads, chunks));
  if (threads <= 1) {
    for (std::size_t begin = 0; begin < count; begin += grain) {
      body(settings.kernel, 0u, begin, std::min(count, begin + grain));
    }
    return;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::exception_ptr failure;
  auto fail = [&](std::exception_ptr error) {
    const std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = error;
    stop.store(true);
  };
  auto work = [&](const KernelEvaluator<T, D>& kernel, unsigned worker) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= count) break;
        body(kernel, worker, begin, std::min(count, begin + grain));
      }
    } catch (const detail::Abandoned&) {
    } catch (...) {
      fail(std::current_exception());
    }
  };
  // Chunks are claimed one at a time, so the workers that run share all of
  // them, however many of the helpers the pool can give.
  settings.pool->run(
      threads - 1,
      [&](unsigned worker) {
        try {
          const KernelEvaluator<T, D> kernel(
              settings.kernel.function(),
              [&stop] {
                if (stop.load(std::memory_order_relaxed)) throw detail::Abandoned();
              },
              settings.kernel.progress(), false, settings.kernel.skips_coincident(),
              settings.kernel.traits().translation_invariant);
          work(kernel, worker);
        } catch (...) {
          fail(std::current_exception());
        }
      },
      [&] { work(settings.kernel, 0); },
      // The calling thread keeps polling while the others finish their
      // chunks, so that an interrupt is noticed even when it has no work left.
      [&] {
        if (stop.load()) return;
        try {
          settings.kernel.poll_now();
        } catch (...) {
          fail(std::current_exception());
        }
      },
      detail::kPollPeriod);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorlo
