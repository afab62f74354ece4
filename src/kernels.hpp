// The public header <zorlo/kernels.hpp>: the built-in kernel types.
#pragma once

#include "kernels/builtin_kernels.hpp"
