// Finds the built-in kernel type held by a std::function, and makes one by
// name, for the seam of src/core/kernel_traits.hpp.
#include "builtin_kernels.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "../base/instances.hpp"
#include "../core/kernel_traits.hpp"

namespace zorlo {
namespace {

// Lookup and creation walk the same compile-time list, BuiltinKernelTypes, with fold expressions:
// lookup asks the std::function for each listed type in turn, creation compares the requested name
// with each type's kName. Creation runs from builtin_kernel_named through named to made, which
// rejects unexpected parameters before with_parameter checks the value; bad input ends in
// std::invalid_argument. Nothing is kept between calls.
template <typename T, unsigned D>
using Kernel = std::function<T(const std::array<T, D>&, const std::array<T, D>&)>;

// std::function::target matches the exact stored type, so an empty function, or a lambda wrapping
// a built-in kernel, gives null. The pointer refers to the object inside fn and is valid only
// while fn lives and keeps that target.
template <typename T, unsigned D, template <typename, unsigned> class... Kernels>
const BuiltinKernel<T, D>* first_held(const Kernel<T, D>& fn, kernels::KernelList<Kernels...>) {
  const BuiltinKernel<T, D>* found = nullptr;
  ((found = found ? found : fn.template target<Kernels<T, D>>()), ...);
  return found;
}

// "name (parameter)" or "name".
template <typename K>
std::string described() {
  std::string text = K::kName;
  if (K::kParameter) text += std::string(" (") + K::kParameter + ")";
  return text;
}

template <template <typename, unsigned> class... Kernels>
std::string every_kernel(kernels::KernelList<Kernels...>) {
  std::string text;
  ((text += (text.empty() ? "" : ", ") + described<Kernels<float, 1>>()), ...);
  return text;
}

// The kernel K of the parameter in `parameters`, checked.
template <typename K>
K with_parameter(const std::map<std::string, double>& parameters, const std::string& takes) {
  const auto found = parameters.find(K::kParameter);
  if (found == parameters.end()) {
    throw std::invalid_argument(takes + "; " + K::kParameter + " is missing");
  }
  const double value = found->second;
  // Written as !(value > 0) so that NaN, for which every comparison is false, is refused along
  // with zero and negatives; isfinite then refuses infinity.
  if (!(value > 0) || !std::isfinite(value)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    throw std::invalid_argument(takes + ", not " + K::kParameter + " = " + text);
  }
  return K(value);
}

// The kernel K made from `parameters`, checked.
template <typename K>
K made(const std::map<std::string, double>& parameters) {
  const std::string name = std::string("kernel \"") + K::kName + "\" takes ";
  const std::string takes = K::kParameter
                                ? name + K::kParameter + ", a positive number"
                                : name + "no parameters";
  // The null test must come first, since comparing a std::string with a null pointer is undefined.
  // Map keys are unique, so past this loop the map is empty or holds just kParameter.
  for (const auto& given : parameters) {
    if (!K::kParameter || given.first != K::kParameter) {
      throw std::invalid_argument(takes + ", not \"" + given.first + "\"");
    }
  }
  // The branch is chosen at compile time, so a kernel without a parameter need not have a
  // constructor taking a value.
  if constexpr (K::kParameter == nullptr) {
    return K();
  } else {
    return with_parameter<K>(parameters, takes);
  }
}

template <typename T, unsigned D, template <typename, unsigned> class... Kernels>
Kernel<T, D> named(const std::string& name, const std::map<std::string, double>& parameters,
                   kernels::KernelList<Kernels...> list) {
  // An empty function means no match yet. Only the matching kernel's made runs, so parameters are
  // judged by that kernel's rules alone, and an unknown name is reported whatever the parameters
  // are.
  Kernel<T, D> kernel;
  ((kernel = !kernel && name == Kernels<T, D>::kName ? Kernel<T, D>(made<Kernels<T, D>>(parameters))
                                                      : kernel),
   ...);
  if (!kernel) {
    throw std::invalid_argument("unknown kernel \"" + name + "\"; the built-in kernels are " +
                                every_kernel(list));
  }
  return kernel;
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
  // The type must match exactly: the same gradient wrapped in another callable gives false.
  return gradient.template target<kernels::InverseDistanceGradient<T, D>>() != nullptr;
}

template <typename T, unsigned D>
Kernel<T, D> builtin_kernel_named(const std::string& name,
                                  const std::map<std::string, double>& parameters) {
  return named<T, D>(name, parameters, kernels::BuiltinKernelTypes());
}

template <typename T, unsigned D>
Kernel<T, D> default_kernel() {
  return kernels::InverseDistance<T, D>();
}

#define ZORLO_INSTANTIATE_BUILTIN_KERNELS(T, D)                                                  \
  template const BuiltinKernel<T, D>* builtin_kernel<T, D>(const Kernel<T, D>&);                \
  template bool gradient_has_vectorised_sweep<T, D>(                                             \
      const std::function<std::array<T, D>(const std::array<T, D>&, const std::array<T, D>&)>&); \
  template Kernel<T, D> builtin_kernel_named<T, D>(const std::string&,                           \
                                                   const std::map<std::string, double>&);        \
  template Kernel<T, D> default_kernel<T, D>();
// The template bodies are visible only in this file, so other files can link only against the T, D
// pairs instantiated here.
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_BUILTIN_KERNELS)
#undef ZORLO_INSTANTIATE_BUILTIN_KERNELS

}  // namespace zorlo
