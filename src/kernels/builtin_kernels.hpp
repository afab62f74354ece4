// The built-in kernel types, one file each. A new kernel is one file here
// beside its tests, its include below and one entry in BuiltinKernelTypes.
#pragma once

#include "gaussian.hpp"
#include "inverse_distance.hpp"
#include "inverse_multiquadric.hpp"
#include "log.hpp"
#include "matern.hpp"
#include "multiquadric.hpp"
#include "softened.hpp"
#include "thin_plate.hpp"
#include "yukawa.hpp"

namespace zorlo {
namespace kernels {

template <template <typename, unsigned> class... Kernels>
struct KernelList {};

// Every built-in kernel, in the order their names are listed.
using BuiltinKernelTypes =
    KernelList<InverseDistance, Log, Softened, Yukawa, Gaussian, Multiquadric,
               InverseMultiquadric, Matern12, Matern32, Matern52, ThinPlate>;

}  // namespace kernels
}  // namespace zorlo
