// The public header <zorlo/chebyshev_approx.hpp>.
#pragma once

#include "linalg/chebyshev_approx.hpp"
