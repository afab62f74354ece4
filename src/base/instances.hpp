// The six instances of the library: float and double in 1, 2 and 3 dimensions.
#pragma once

// Applies MACRO(T, D) to the six instances of the library.
#define ZORLO_FOR_EACH_INSTANCE(MACRO) \
  MACRO(float, 1)                      \
  MACRO(double, 1)                     \
  MACRO(float, 2)                      \
  MACRO(double, 2)                     \
  MACRO(float, 3)                      \
  MACRO(double, 3)
