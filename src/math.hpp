// The public header <zorlo/math.hpp>.
#pragma once

#include "linalg/math.hpp"
