// exp and log for the built-in kernels' formulas, written as straight-line
// arithmetic and bit operations with no call and no branch, so that a loop
// over pairs that uses them compiles to the vector units (std::exp and
// std::log do not vectorise without -ffast-math). Within a few ulp of the
// correctly rounded values over the ranges the kernels use them.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace zorlo {
namespace kernels {
namespace elementary {

template <typename T>
struct Bits;
template <>
struct Bits<double> {
  using Int = std::uint64_t;
  static constexpr int kMantissa = 52;
  static constexpr Int kBias = 1023;
};
template <>
struct Bits<float> {
  using Int = std::uint32_t;
  static constexpr int kMantissa = 23;
  static constexpr Int kBias = 127;
};

template <typename T>
inline typename Bits<T>::Int bits_of(T x) {
  typename Bits<T>::Int b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

template <typename T>
inline T from_bits(typename Bits<T>::Int b) {
  T x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// condition ? a : b by the bits: a branch-free select, which the compiler
// keeps in a vector loop (a ?: of floating-point values it would not, under
// the default -ftrapping-math).
template <typename T>
inline T select(bool condition, T a, T b) {
  using Int = typename Bits<T>::Int;
  const Int mask = Int(0) - Int(condition);
  return from_bits<T>((bits_of(a) & mask) | (bits_of(b) & ~mask));
}

// exp(x) for x <= 0 (NaN stays NaN); 0 below the smallest normal result.
// Cody and Waite's reduction x = k ln 2 + r with |r| <= ln 2 / 2, exp(r) by
// its Taylor polynomial (degree 13 in double, 7 in float) and 2^k from the
// exponent bits.
template <typename T>
inline T exp_nonpositive(T x) {
  using B = Bits<T>;
  constexpr bool wide = sizeof(T) == 8;
  constexpr T log2e = T(1.4426950408889634074);
  // ln 2 split so that k * ln2_hi is exact for the k that occur.
  constexpr T ln2_hi = wide ? T(6.93147180369123816490e-01) : T(0.693145751953125);
  constexpr T ln2_lo = wide ? T(1.90821492927058770002e-10) : T(1.428606765330187045e-06);
  // Adding and subtracting 1.5 * 2^mantissa rounds to an integer, which the
  // low bits of the sum then hold.
  constexpr T shifter = T(1.5) * T(typename B::Int(1) << B::kMantissa);
  constexpr T lowest = wide ? T(-708.0) : T(-87.0);
  const T clamped = select(x < lowest, lowest, x);
  const T shifted = clamped * log2e + shifter;
  const T k = shifted - shifter;
  const T r = (clamped - k * ln2_hi) - k * ln2_lo;
  T p;
  if (wide) {
    p = T(1.0 / 6227020800.0);
    p = p * r + T(1.0 / 479001600.0);
    p = p * r + T(1.0 / 39916800.0);
    p = p * r + T(1.0 / 3628800.0);
    p = p * r + T(1.0 / 362880.0);
    p = p * r + T(1.0 / 40320.0);
    p = p * r + T(1.0 / 5040.0);
    p = p * r + T(1.0 / 720.0);
    p = p * r + T(1.0 / 120.0);
    p = p * r + T(1.0 / 24.0);
    p = p * r + T(1.0 / 6.0);
    p = p * r + T(0.5);
    p = p * r + T(1);
    p = p * r + T(1);
  } else {
    p = T(1.0 / 5040.0);
    p = p * r + T(1.0 / 720.0);
    p = p * r + T(1.0 / 120.0);
    p = p * r + T(1.0 / 24.0);
    p = p * r + T(1.0 / 6.0);
    p = p * r + T(0.5);
    p = p * r + T(1);
    p = p * r + T(1);
  }
  // k (between -1023 and 0) sits in the low bits of `shifted`.
  const typename B::Int k_bits = bits_of(shifted) - bits_of(shifter);
  const T scale = from_bits<T>((k_bits + B::kBias) << B::kMantissa);
  const T value = p * scale;
  return select(x < lowest, T(0), value);
}

// log(x) for positive normal x (0 gives -inf, +inf gives +inf; other
// inputs are not used). x = m 2^e with m in [sqrt(1/2), sqrt(2)), and
// log m = 2 atanh(s), s = (m - 1) / (m + 1), by its odd series.
template <typename T>
inline T log_positive(T x) {
  using B = Bits<T>;
  using Int = typename B::Int;
  constexpr bool wide = sizeof(T) == 8;
  constexpr Int mantissa_mask = (Int(1) << B::kMantissa) - 1;
  constexpr Int one_bits = B::kBias << B::kMantissa;
  constexpr T ln2 = T(0.69314718055994530942);
  constexpr T sqrt2 = T(1.41421356237309504880);
  const Int b = bits_of(x);
  T m = from_bits<T>((b & mantissa_mask) | one_bits);
  // The biased exponent as a T, through the bits of 2^mantissa + e.
  constexpr T two_to_mantissa = T(Int(1) << B::kMantissa);
  T e = from_bits<T>(bits_of(two_to_mantissa) | (b >> B::kMantissa)) - two_to_mantissa -
        T(B::kBias);
  const bool high = m > sqrt2;
  m = select(high, m * T(0.5), m);
  e = select(high, e + T(1), e);
  const T s = (m - T(1)) / (m + T(1));
  const T s2 = s * s;
  T p;
  if (wide) {
    p = T(2.0 / 19.0);
    p = p * s2 + T(2.0 / 17.0);
    p = p * s2 + T(2.0 / 15.0);
    p = p * s2 + T(2.0 / 13.0);
    p = p * s2 + T(2.0 / 11.0);
    p = p * s2 + T(2.0 / 9.0);
    p = p * s2 + T(2.0 / 7.0);
    p = p * s2 + T(2.0 / 5.0);
    p = p * s2 + T(2.0 / 3.0);
    p = p * s2 + T(2);
  } else {
    p = T(2.0 / 9.0);
    p = p * s2 + T(2.0 / 7.0);
    p = p * s2 + T(2.0 / 5.0);
    p = p * s2 + T(2.0 / 3.0);
    p = p * s2 + T(2);
  }
  const T value = e * ln2 + s * p;
  constexpr T inf = std::numeric_limits<T>::infinity();
  return select(x == T(0), -inf, select(x == inf, inf, value));
}

}  // namespace elementary
}  // namespace kernels
}  // namespace zorlo
