// Finds the built-in kernel type held by a std::function, for the seam of
// src/core/kernel_traits.hpp.
#include "builtin_kernels.hpp"

#include "../base/instances.hpp"
#include "../core/kernel_traits.hpp"

namespace zorlo {
namespace {

template <typename T, unsigned D>
using Kernel = std::function<T(const std::array<T, D>&, const std::array<T, D>&)>;

template <typename T, unsigned D, template <typename, unsigned> class... Kernels>
const BuiltinKernel<T, D>* first_held(const Kernel<T, D>& fn, kernels::KernelList<Kernels...>) {
  const BuiltinKernel<T, D>* found = nullptr;
  ((found = found ? found : fn.template target<Kernels<T, D>>()), ...);
  return found;
}

}  // namespace

template <typename T, unsigned D>
const BuiltinKernel<T, D>* builtin_kernel(const Kernel<T, D>& fn) {
  return first_held<T, D>(fn, kernels::BuiltinKernelTypes());
}

template <typename T, unsigned D>
bool gradient_has_vectorised_sweep(
    const std::function<std::array<T, D>(const std::array<T, D>&, const std::array<T, D>&)>&
        gradient) {
  return gradient.template target<kernels::InverseDistanceGradient<T, D>>() != nullptr;
}

template <typename T, unsigned D>
Kernel<T, D> default_kernel() {
  return kernels::InverseDistance<T, D>();
}

#define ZORLO_INSTANTIATE_BUILTIN_KERNELS(T, D)                                                  \
  template const BuiltinKernel<T, D>* builtin_kernel<T, D>(const Kernel<T, D>&);                \
  template bool gradient_has_vectorised_sweep<T, D>(                                             \
      const std::function<std::array<T, D>(const std::array<T, D>&, const std::array<T, D>&)>&); \
  template Kernel<T, D> default_kernel<T, D>();
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_BUILTIN_KERNELS)
#undef ZORLO_INSTANTIATE_BUILTIN_KERNELS

}  // namespace zorlo
