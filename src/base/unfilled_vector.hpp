// A vector whose new elements are default-initialised: for numbers and
// arrays of them, left unwritten. Large buffers that a parallel loop fills
// at once then cost no serial pass of zeros, and their pages are first
// touched (and placed) by the threads that fill them.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace zorlo {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using UnfilledVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace zorlo
