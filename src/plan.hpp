// The public header <zorlo/plan.hpp>.
#pragma once

#include "plans/plan.hpp"
