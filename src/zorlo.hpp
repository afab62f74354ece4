// The public header <zorlo/zorlo.hpp>.
#pragma once

#include "core/zorlo.hpp"
