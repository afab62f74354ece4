// The built-in kernel types, one file each. A new kernel is one file here
// beside its tests, and one entry in BuiltinKernelTypes.
#pragma once

#include <array>
#include <functional>

#include "inverse_distance.hpp"

namespace zorlo {
namespace kernels {

template <template <typename, unsigned> class... Kernels>
struct KernelList {};

// Every built-in kernel, in the order builtin_kernel tries them.
using BuiltinKernelTypes = KernelList<InverseDistance>;

}  // namespace kernels
}  // namespace zorlo
