// The public header <zorlo/zorlo.hpp>: the solver object and the built-in
// kernels it takes.
#pragma once

#include "core/zorlo.hpp"
#include "kernels.hpp"
