// The public header <zorlo/thread_pool.hpp>.
#pragma once

#include "threads/thread_pool.hpp"
