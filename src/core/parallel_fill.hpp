// A large buffer set to one value on the solve's threads, each chunk by the
// thread that will most likely use it first, so that neither the writes nor
// the first touch of its pages is a serial pass.
#pragma once

#include <algorithm>
#include <cstddef>

#include "parallel_for.hpp"

namespace zorlo {

template <typename T, unsigned D, typename V>
void parallel_fill(const SolveSettings<T, D>& settings, V* data, std::size_t count,
                   const V& value) {
  constexpr std::size_t kFillChunk = 1 << 16;
  parallel_for(settings, count, kFillChunk,
               [&](const KernelEvaluator<T, D>&, unsigned, std::size_t begin, std::size_t end) {
                 std::fill(data + begin, data + end, value);
               });
}

}  // namespace zorlo
