// Compressed M2L operators: the factors of every offset reproduce its kernel
// matrix to the rank cut (and those of the gradient's axes the matrices of
// the kernel's gradient), offsets of the default kernel share decompositions
// across the axes' symmetries, and an operator that would not repay its
// decomposition is the plain kernel matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "operators/compressed_translations.hpp"
#include "interpolation/interpolation.hpp"
#include "core/solve_settings.hpp"
#include "kernels.hpp"
#include "zorlo.hpp"

namespace {

template <unsigned D>
std::array<int, D> offset_of(std::size_t o) {
  std::array<int, D> t;
  for (unsigned k = D; k-- > 0;) {
    t[k] = static_cast<int>(o % 7) - 3;
    o /= 7;
  }
  return t;
}

// K^T of offset o, straight from the definition: K^T[s][r] = K(side node_r / 2,
// side (t + node_s / 2)).
template <typename T, unsigned D, typename Kernel>
std::vector<double> transposed_matrix(const Kernel& kernel, const std::vector<std::array<T, D>>& nodes,
                                      std::size_t o, T side) {
  const std::size_t N = nodes.size();
  const std::array<int, D> t = offset_of<D>(o);
  std::vector<double> out(N * N);
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t s = 0; s < N; ++s) {
      std::array<T, D> x, y;
      for (unsigned k = 0; k < D; ++k) {
        x[k] = nodes[r][k] * T(0.5) * side;
        y[k] = side * (static_cast<T>(t[k]) + nodes[s][k] * T(0.5));
      }
      out[s * N + r] = static_cast<double>(kernel(x, y));
    }
  }
  return out;
}

// The operator as a whole transposed matrix: basis times map, or the map.
template <typename T>
std::vector<double> whole(const zorlo::OffsetTranslation<T>& op, std::size_t N) {
  if (op.full) return std::vector<double>(op.target_map.begin(), op.target_map.end());
  std::vector<double> out(N * N, 0.0);
  for (std::size_t s = 0; s < N; ++s)
    for (std::size_t j = 0; j < op.rank; ++j)
      for (std::size_t r = 0; r < N; ++r)
        out[s * N + r] += double(op.source_basis[s * op.rank + j]) * double(op.target_map[j * N + r]);
  return out;
}

double largest(const std::vector<double>& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::abs(v));
  return m;
}

template <unsigned D>
bool well_separated(std::size_t o) {
  int separation = 0;
  for (int t : offset_of<D>(o)) separation = std::max(separation, std::abs(t));
  return separation > 1;
}

// Axis `axis` of a gradient, as a kernel.
template <typename T, unsigned D, typename Gradient>
auto axis_of(const Gradient& gradient, unsigned axis) {
  return [gradient, axis](const std::array<T, D>& x, const std::array<T, D>& y) {
    return gradient(x, y)[axis];
  };
}

// Every well-separated offset with many pairs, at order 4 (3D) or 8 (2D):
// each operator within the cut of its matrix, and for the default kernel of
// rank below half the nodes. With `gradient` (a functor of x, y returning
// grad_x K), the operators of each axis of the solver's gradient instead,
// within the cut of theirs.
template <typename T, unsigned D, typename Kernel, typename Gradient = std::nullptr_t>
void expect_compressed(zorlo::ZORLO<T, D>& solver, const Kernel& kernel, bool symmetric, T side,
                       T scale, double cut, const std::string& label,
                       const Gradient& gradient = nullptr) {
  constexpr bool of_gradient = !std::is_same<Gradient, std::nullptr_t>::value;
  SCOPED_TRACE(label);
  const int n = D == 3 ? 5 : 9;
  const auto nodes = zorlo::interpolation::node_list<T, D>(n);
  const std::size_t N = nodes.size();
  std::vector<std::size_t> pairs(zorlo::kTranslationOffsets<D>, 0);
  for (std::size_t o = 0; o < pairs.size(); ++o) pairs[o] = well_separated<D>(o) ? 100000 : 0;
  const zorlo::SolveSettings<T, D> settings(solver);
  const zorlo::CompressedTranslations<T, D> translations(settings, nodes, n, side, pairs, cut,
                                                         symmetric, of_gradient);
  zorlo::OffsetTranslation<T> op;
  EXPECT_TRUE(translations.compresses());
  const std::size_t axes = of_gradient ? D : 1;
  for (std::size_t q = 0; q < axes * pairs.size(); ++q) {
    const unsigned axis = static_cast<unsigned>(q / pairs.size());
    const std::size_t o = q % pairs.size();
    if (pairs[o] == 0) {
      EXPECT_EQ(translations.rank(o), 0u);
      continue;
    }
    translations.get(settings.kernel, o, scale, op, axis);
    if (!of_gradient) {
      EXPECT_EQ(op.rank, translations.rank(o));
    }
    std::vector<double> exact;
    if constexpr (of_gradient) {
      exact = transposed_matrix<T, D>(axis_of<T, D>(gradient, axis), nodes, o, side);
    } else {
      exact = transposed_matrix<T, D>(kernel, nodes, o, side);
    }
    for (double& v : exact) v *= double(scale);
    const std::vector<double> approx = whole(op, N);
    std::vector<double> difference(N * N);
    for (std::size_t i = 0; i < N * N; ++i) difference[i] = approx[i] - exact[i];
    // The entries err by at most the spectral norm of the cut, N times the
    // largest entry bounding the largest singular value, plus T's rounding.
    const double rounding = 100 * N * std::numeric_limits<T>::epsilon();
    EXPECT_LE(largest(difference), (1.1 * cut * N + rounding) * largest(exact))
        << "offset " << o << ", axis " << axis;
    // The gradient's closest offsets keep nearly full rank at this cut.
    if (symmetric && !of_gradient && D == 3 && std::is_same<T, double>::value) {
      EXPECT_LT(2 * op.rank, N) << "offset " << o;
    }
  }
}

template <typename T>
class CompressedTranslations : public ::testing::Test {};
using Values = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CompressedTranslations, Values);

TYPED_TEST(CompressedTranslations, DefaultKernelSharesDecompositionsAcrossSymmetries) {
  using T = TypeParam;
  const double cut = std::is_same<T, float>::value ? 1e-5 : 1e-8;
  zorlo::ZORLO<T, 2> plane;
  expect_compressed<T, 2>(plane, zorlo::InverseDistance<T, 2>(), true, T(1), T(1), cut, "D 2");
  zorlo::ZORLO<T, 3> space;
  // Made for side 1 and scaled to side 1/8, as every level uses them.
  expect_compressed<T, 3>(space, zorlo::InverseDistance<T, 3>(), true, T(1), T(8), cut, "D 3");
}

// Each axis of an offset takes the decomposition of the axis its symmetry
// maps it to, with the sign of its reflection: a wrong axis or sign on any
// offset misses its matrix by the matrix itself.
TYPED_TEST(CompressedTranslations, DefaultGradientSharesDecompositionsAcrossSymmetries) {
  using T = TypeParam;
  const double cut = std::is_same<T, float>::value ? 1e-5 : 1e-8;
  zorlo::ZORLO<T, 2> plane;
  expect_compressed<T, 2>(plane, zorlo::InverseDistance<T, 2>(), true, T(1), T(1), cut, "D 2",
                          zorlo::InverseDistanceGradient<T, 2>());
  zorlo::ZORLO<T, 3> space;
  // Made for side 1 and scaled to side 1/8 by 1 / side^2, as every level uses them.
  expect_compressed<T, 3>(space, zorlo::InverseDistance<T, 3>(), true, T(1), T(64), cut, "D 3",
                          zorlo::InverseDistanceGradient<T, 3>());
}

TYPED_TEST(CompressedTranslations, GradientOfKernelWithoutSymmetryIsDecomposedPerOffsetAndAxis) {
  using T = TypeParam;
  auto kernel = [](const std::array<T, 2>& x, const std::array<T, 2>& y) {
    const T a = x[0] - y[0], b = T(1.5) * (x[1] - y[1]) + T(0.3) * (x[0] - y[0]);
    return std::log(a * a + b * b);
  };
  auto gradient = [](const std::array<T, 2>& x, const std::array<T, 2>& y) {
    const T a = x[0] - y[0], b = T(1.5) * (x[1] - y[1]) + T(0.3) * (x[0] - y[0]);
    const T q = a * a + b * b;
    return std::array<T, 2>{(T(2) * a + T(0.6) * b) / q, T(3) * b / q};
  };
  zorlo::ZORLO<T, 2> solver;
  solver.set_fn(kernel);
  solver.set_gradient(gradient);
  solver.set_trans_sym_flag(1);
  expect_compressed<T, 2>(solver, kernel, false, T(0.25), T(1),
                          std::is_same<T, float>::value ? 1e-5 : 1e-8, "anisotropic", gradient);
}

TYPED_TEST(CompressedTranslations, KernelOfXMinusYWithoutSymmetryIsDecomposedPerOffset) {
  using T = TypeParam;
  // Translation-invariant but anisotropic: offsets that a symmetry would
  // pair up have different matrices.
  auto kernel = [](const std::array<T, 2>& x, const std::array<T, 2>& y) {
    const T a = x[0] - y[0], b = T(1.5) * (x[1] - y[1]) + T(0.3) * (x[0] - y[0]);
    return std::log(a * a + b * b);
  };
  zorlo::ZORLO<T, 2> solver;
  solver.set_fn(kernel);
  solver.set_trans_sym_flag(1);
  expect_compressed<T, 2>(solver, kernel, false, T(0.25), T(1),
                          std::is_same<T, float>::value ? 1e-5 : 1e-8, "anisotropic");
}

TYPED_TEST(CompressedTranslations, OperatorsThatDoNotRepayDecompositionAreTheKernelMatrices) {
  using T = TypeParam;
  auto kernel = [](const std::array<T, 2>& x, const std::array<T, 2>& y) {
    return std::exp(-(x[0] - y[0]) * T(0.5)) / (T(1) + (x[1] - y[1]) * (x[1] - y[1]));
  };
  zorlo::ZORLO<T, 2> solver;
  solver.set_fn(kernel);
  const auto nodes = zorlo::interpolation::node_list<T, 2>(4);
  std::vector<std::size_t> pairs(zorlo::kTranslationOffsets<2>, 0);
  pairs[3 * 7 + 6] = pairs[0] = 1;  // offsets (0, 3) and (-3, -3), one pair each
  const zorlo::SolveSettings<T, 2> settings(solver);
  zorlo::CompressedTranslations<T, 2> translations(settings, nodes, 4, T(0.5), pairs, 1e-6, false);
  zorlo::OffsetTranslation<T> op;
  for (std::size_t o : {std::size_t(0), std::size_t(27)}) {
    translations.get(settings.kernel, o, T(1), op);
    ASSERT_TRUE(op.full);
    const std::vector<double> exact = transposed_matrix<T, 2>(kernel, nodes, o, T(0.5));
    EXPECT_EQ(std::vector<double>(op.target_map.begin(), op.target_map.end()), exact);
  }
  // Kept for a plan, they are the same matrices.
  EXPECT_EQ(translations.keep_whole(settings.kernel, 2 * 16 * 16), 2u * 16 * 16);
  translations.get(settings.kernel, 27, T(1), op);
  const std::vector<double> kept(op.target_map.begin(), op.target_map.end());
  EXPECT_EQ(kept, (transposed_matrix<T, 2>(kernel, nodes, 27, T(0.5))));
}

}  // namespace
