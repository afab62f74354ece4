// Compressed M2L operators (operators/compressed_translations.hpp).
#include "compressed_translations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "../linalg/gemm.hpp"
#include "../linalg/low_rank.hpp"
#include "../core/parallel_for.hpp"
#include "../tolerance/tolerance.hpp"
#include "../core/zorlo.hpp"

namespace zorlo {

namespace {

// A decomposition costs about this many N^3 operations (QR of the range,
// Jacobi rotations, building the factors) and saves at most N^2 per pair
// translated, so an operator is decomposed only for this many pairs per node.
constexpr double kPairsPerNodeToDecompose = 20.0;

// Below this many nodes the rank an accuracy needs is close to the nodes.
constexpr std::size_t kLeastNodesToDecompose = 64;

// The smallest rank cut, in units of T's rounding.
constexpr double kNoiseFloor = 50.0;

// The translation's share of the error asked for.
constexpr double kTranslationShare = 0.05;

// Undoes index_of: the base-7 digits of o, last axis least significant, each less 3. In two
// dimensions o = 45 leaves digit 3 and then 6, so t = (3, 0). The numbering has to agree with
// well_separated_offset in the M2L code, which passes its o to get().
template <unsigned D>
std::array<int, D> offset_of(std::size_t o) {
  std::array<int, D> t;
  for (unsigned k = D; k-- > 0;) {
    t[k] = static_cast<int>(o % 7) - 3;
    o /= 7;
  }
  return t;
}

// Inverse of offset_of for components in -3 .. 3, so (3, 0) gives (3 + 3) * 7 + 3 = 45. A
// component below -3 would wrap in the unsigned cast.
template <unsigned D>
std::size_t index_of(const std::array<int, D>& t) {
  std::size_t o = 0;
  for (unsigned k = 0; k < D; ++k) o = o * 7 + static_cast<std::size_t>(t[k] + 3);
  return o;
}

// The offset with the same distances in increasing order, and the node
// renumbering that carries its matrix to offset t: K_t[p[r]][p[s]] = K_c[r][s].
// t is the image of c under the map (g x)_k = sign_k x_pi(k), which takes
// node i (per axis) to i'_k = i_pi(k), or n - 1 - i_pi(k) where sign_k < 0.
template <unsigned D>
std::size_t canonical_offset(const std::array<int, D>& t, int n, std::vector<std::uint32_t>& p,
                             std::array<unsigned, D>& pi) {
  // order lists the axes by growing |t|, and pi is its inverse, so that |t[k]| = c[pi[k]]. For t =
  // (-3, 2), order = (1, 0), c = (2, 3) and pi = (1, 0). The stable sort keeps tied axes in their
  // own order, which makes the result definite.
  std::array<unsigned, D> order;
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return std::abs(t[a]) < std::abs(t[b]); });
  std::array<int, D> c;
  for (unsigned a = 0; a < D; ++a) {
    c[a] = std::abs(t[order[a]]);
    pi[order[a]] = a;
  }
  std::size_t N = 1;
  for (unsigned k = 0; k < D; ++k) N *= static_cast<std::size_t>(n);
  p.resize(N);
  // Reads r as a tensor-grid index with the last axis fastest, so the nodes must be n^D in that
  // order and lie symmetrically about the box centre. With t = (-3, 2) and n = 4, node r = 1 is i
  // = (0, 1); its image is (4 - 1 - 1, 0) = (2, 0), so p[1] = 8.
  for (std::size_t r = 0; r < N; ++r) {
    std::array<int, D> i;
    std::size_t rest = r;
    for (unsigned k = D; k-- > 0;) {
      i[k] = static_cast<int>(rest % static_cast<std::size_t>(n));
      rest /= static_cast<std::size_t>(n);
    }
    std::size_t image = 0;
    for (unsigned k = 0; k < D; ++k) {
      const int from = i[pi[k]];
      image = image * static_cast<std::size_t>(n) +
              static_cast<std::size_t>(t[k] < 0 ? n - 1 - from : from);
    }
    p[r] = static_cast<std::uint32_t>(image);
  }
  return index_of<D>(c);
}

}  // namespace

// Adds X M^T to Y, where each row is one box pair. A whole operator holds M^T in target_map; a
// factored one holds it as source_basis (N x r) times target_map (r x N), applied from the left.
// Rank 0 stands for a zero operator and leaves Y as it is.
template <typename T>
void apply_translation(const OffsetTranslation<T>& translation, std::size_t N, std::size_t rows,
                       GemmRows<const T*> X, GemmRows<T*> Y, std::vector<T>& work) {
  if (translation.rank == 0 || rows == 0) return;
  if (translation.full) {
    gemm_rows<T>(rows, N, N, X, translation.target_map.data(), N, Y);
    return;
  }
  const std::size_t r = translation.rank;
  // The products add into their output, so the intermediate must start at zero on every call,
  // whatever the worker's last run left in it. At N = 100 and r = 20 the two steps take 2 * 100 *
  // 20 = 4000 multiplications per row instead of 10000.
  work.assign(rows * r, T(0));
  gemm_rows<T>(rows, r, N, X, translation.source_basis.data(), r,
               GemmRows<T*>::strided(work.data(), r));
  gemm_rows<T>(rows, N, r, GemmRows<const T*>::strided(work.data(), r),
               translation.target_map.data(), N, Y);
}

// Evaluates the kernel between one target box centred at zero and the source box t sides away, and
// stores the entry for target r and source s at out[s * N + r], the layout gemm_rows needs. For a
// gradient all D components are evaluated and one is kept, so asking axis by axis repeats the
// evaluation.
template <typename T, unsigned D>
void CompressedTranslations<T, D>::transposed_matrix(const KernelEvaluator<T, D>& kernel,
                                                     std::size_t o, unsigned axis,
                                                     std::vector<T>& out) const {
  const std::array<int, D> t = offset_of<D>(o);
  std::vector<Point> target_node(N_), source_node(N_);
  for (std::size_t r = 0; r < N_; ++r) {
    for (unsigned k = 0; k < D; ++k) {
      target_node[r][k] = nodes_[r][k] * T(0.5) * side_;
      source_node[r][k] = side_ * (static_cast<T>(t[k]) + nodes_[r][k] * T(0.5));
    }
  }
  std::vector<T> matrix(N_ * N_);
  if (gradient_) {
    std::vector<Point> gradient(N_ * N_);
    gradient_->matrix(kernel, target_node.data(), N_, source_node.data(), N_, gradient.data());
    for (std::size_t e = 0; e < matrix.size(); ++e) matrix[e] = gradient[e][axis];
  } else {
    kernel.matrix(target_node.data(), N_, source_node.data(), N_, matrix.data());
  }
  out.resize(N_ * N_);
  for (std::size_t r = 0; r < N_; ++r) {
    for (std::size_t s = 0; s < N_; ++s) out[s * N_ + r] = matrix[r * N_ + s];
  }
}

// Groups the offsets that have pairs by the decomposition they can share, builds these in
// parallel, then points each offset and axis at its result. symmetric requires a kernel unchanged
// by swapping or mirroring axes. The settings' gradient is held by pointer and must outlive later
// calls that rebuild matrices.
template <typename T, unsigned D>
CompressedTranslations<T, D>::CompressedTranslations(const SolveSettings<T, D>& settings,
                                                     const std::vector<Point>& nodes, int n,
                                                     T side,
                                                     const std::vector<std::size_t>& pair_count,
                                                     double relative_tolerance, bool symmetric,
                                                     bool gradient)
    : N_(nodes.size()), side_(side), nodes_(nodes),
      gradient_(gradient ? &settings.gradient : nullptr), axes_(gradient ? D : 1),
      source_of_(kTranslationOffsets<D> * axes_, -1), sign_(kTranslationOffsets<D> * axes_, T(1)),
      renumber_(kTranslationOffsets<D>) {
  // Below the rounding of the kernel values in T the matrix is noise of full rank.
  relative_tolerance =
      std::max(relative_tolerance, kNoiseFloor * double(std::numeric_limits<T>::epsilon()));
  // The distinct decompositions (offset * axes + axis), with the pairs each
  // one serves.
  std::vector<std::size_t> key_of(kTranslationOffsets<D> * axes_), keys;
  // Pairs are summed over all offsets that share a key, since one decomposition is paid for once
  // and used by them all. With symmetric in three dimensions, the 48 signed orderings of (1, 2, 3)
  // count together.
  std::vector<double> served(kTranslationOffsets<D> * axes_, 0.0);
  for (std::size_t o = 0; o < kTranslationOffsets<D>; ++o) {
    if (pair_count[o] == 0) continue;
    const std::array<int, D> t = offset_of<D>(o);
    std::array<unsigned, D> pi;
    std::iota(pi.begin(), pi.end(), 0u);
    const std::size_t shared = symmetric ? canonical_offset<D>(t, n, renumber_[o], pi) : o;
    for (unsigned axis = 0; axis < axes_; ++axis) {
      // Mirroring and swapping axes also moves the gradient's components: component axis of offset
      // t is component pi[axis] of the canonical offset, negated where t[axis] < 0. For t = (-3,
      // 2), axis 0 uses canonical axis 1 with sign -1.
      const std::size_t key = shared * axes_ + (gradient ? pi[axis] : 0);
      key_of[o * axes_ + axis] = key;
      if (symmetric && gradient && t[axis] < 0) sign_[o * axes_ + axis] = T(-1);
      // A zero total marks a key not seen before, because offsets without pairs were skipped
      // above. The test must come before the addition, or no key would ever be listed.
      if (served[key] == 0) keys.push_back(key);
      served[key] += double(pair_count[o]);
    }
  }
  // Sized before the threads start, so each task writes only its own element and needs no lock.
  factors_.resize(keys.size());
  parallel_for(settings, keys.size(), 1,
               [&](const KernelEvaluator<T, D>& kernel, unsigned, std::size_t begin,
                   std::size_t end) {
                 std::vector<T> transposed;
                 // The decomposition runs in double even when T is float; only the finished
                 // factors are rounded to T.
                 std::vector<double> matrix(N_ * N_);
                 for (std::size_t q = begin; q < end; ++q) {
                   Factors& f = factors_[q];
                   f.offset = keys[q] / axes_;
                   f.axis = static_cast<unsigned>(keys[q] % axes_);
                   const bool pays = decomposition_pays(served[keys[q]], N_);
                   bool finite = true;
                   // Without symmetric, an operator not worth decomposing is not evaluated here at
                   // all; get() builds it when asked.
                   if (pays || symmetric) {
                     transposed_matrix(kernel, f.offset, f.axis, transposed);
                     for (T v : transposed) finite = finite && std::isfinite(v);
                   }
                   low_rank::Svd svd;
                   if (finite && pays) {
                     for (std::size_t r = 0; r < N_; ++r) {
                       for (std::size_t s = 0; s < N_; ++s) {
                         // Turns the matrix back to rows by target and columns by source, so that
                         // U belongs to target nodes and V to source nodes.
                         matrix[r * N_ + s] = static_cast<double>(transposed[s * N_ + r]);
                       }
                     }
                     svd = low_rank::truncated_svd(N_, N_, matrix.data(), relative_tolerance);
                   }
                   // Two products of rank r cost 2 r N per pair against N * N, so factors gain
                   // nothing from r = N / 2 on: with N = 64, rank 31 is factored and rank 32 stays
                   // whole. Matrices with infinite or NaN entries also stay whole, as they were
                   // never decomposed.
                   if (!finite || !pays || 2 * svd.rank >= N_) {
                     f.full = true;
                     f.rank = N_;
                     // A shared whole matrix is stored because several offsets read it through
                     // their renumbering. Otherwise it is left to keep_whole() or to a rebuild in
                     // get().
                     f.kept = symmetric;
                     if (f.kept) f.target_map = std::move(transposed);
                     continue;
                   }
                   f.rank = svd.rank;
                   f.source_basis.resize(N_ * f.rank);
                   f.target_map.resize(f.rank * N_);
                   for (std::size_t s = 0; s < N_; ++s) {
                     for (std::size_t j = 0; j < f.rank; ++j) {
                       f.source_basis[s * f.rank + j] = static_cast<T>(svd.V[s * f.rank + j]);
                     }
                   }
                   // The singular values go into the target factor alone, so source_basis times
                   // target_map is V S U^T, the transposed matrix that apply_translation expects.
                   for (std::size_t j = 0; j < f.rank; ++j) {
                     for (std::size_t r = 0; r < N_; ++r) {
                       f.target_map[j * N_ + r] =
                           static_cast<T>(svd.s[j] * svd.U[r * f.rank + j]);
                     }
                   }
                 }
               });
  // factors_ has the order of keys, so a key's position is also its factor's index. Offsets
  // without pairs keep -1.
  for (std::size_t o = 0; o < kTranslationOffsets<D>; ++o) {
    if (pair_count[o] == 0) continue;
    for (unsigned axis = 0; axis < axes_; ++axis) {
      const std::size_t q = static_cast<std::size_t>(
          std::find(keys.begin(), keys.end(), key_of[o * axes_ + axis]) - keys.begin());
      source_of_[o * axes_ + axis] = static_cast<std::int32_t>(q);
    }
  }
}

// Stores whole matrices that get() would otherwise rebuild, within a budget counted in matrix
// entries, and returns the entries used. With N = 100 and a budget of 25000 it stores two and
// returns 20000. It changes factors_ without a lock, so it must not overlap calls to get().
template <typename T, unsigned D>
std::size_t CompressedTranslations<T, D>::keep_whole(const KernelEvaluator<T, D>& kernel,
                                                     std::size_t budget) {
  std::size_t used = 0;
  for (Factors& f : factors_) {
    // used never exceeds budget, so the unsigned difference cannot wrap.
    if (f.kept || N_ * N_ > budget - used) continue;
    transposed_matrix(kernel, f.offset, f.axis, f.target_map);
    f.kept = true;
    used += N_ * N_;
  }
  return used;
}

// False also when no offset has pairs and there are no factors at all.
template <typename T, unsigned D>
bool CompressedTranslations<T, D>::compresses() const {
  for (const Factors& f : factors_) {
    if (!f.full) return true;
  }
  return false;
}

// For a gradient this is the rank of axis 0 only; the other axes may differ. An offset without
// pairs gives 0.
template <typename T, unsigned D>
std::size_t CompressedTranslations<T, D>::rank(std::size_t o) const {
  const std::int32_t q = source_of_[o * axes_];
  return q < 0 ? 0 : factors_[static_cast<std::size_t>(q)].rank;
}

// Writes the operator of offset o, times scale, into out, reusing its storage. The offset must
// have had pairs at construction: its entry is otherwise -1, which would index far outside
// factors_.
template <typename T, unsigned D>
void CompressedTranslations<T, D>::get(const KernelEvaluator<T, D>& kernel, std::size_t o,
                                       T scale, OffsetTranslation<T>& out, unsigned axis) const {
  const Factors& f = factors_[static_cast<std::size_t>(source_of_[o * axes_ + axis])];
  // The rebuilt matrix is evaluated for offset o and this axis directly, not for the canonical
  // offset, so neither the renumbering nor the sign may be applied to it.
  if (!f.kept) {
    out.full = true;
    out.rank = N_;
    out.source_basis.clear();
    transposed_matrix(kernel, o, axis, out.target_map);
    if (scale != T(1)) {
      for (T& v : out.target_map) v *= scale;
    }
    return;
  }
  // The reflection's sign rides on the scale.
  scale = scale * sign_[o * axes_ + axis];
  // Empty when the offsets are not shared, which the code below takes as the identity.
  const std::vector<std::uint32_t>& p = renumber_[o];
  const std::size_t N = N_, r = f.rank;
  out.full = f.full;
  out.rank = r;
  out.target_map.resize(r * N);
  if (f.full) {
    out.source_basis.clear();
    // Both indices move by p, following K_t[p[r]][p[s]] = K_c[r][s]; the transposed layout only
    // swaps their places.
    for (std::size_t s = 0; s < N; ++s) {
      const std::size_t to = p.empty() ? s : p[s];
      for (std::size_t t = 0; t < N; ++t) {
        out.target_map[to * N + (p.empty() ? t : p[t])] = f.target_map[s * N + t] * scale;
      }
    }
    return;
  }
  // Only the rows of the source factor move. The scale is left to target_map, since putting it on
  // both factors would apply it twice.
  out.source_basis.resize(N * r);
  for (std::size_t s = 0; s < N; ++s) {
    std::copy(f.source_basis.begin() + s * r, f.source_basis.begin() + (s + 1) * r,
              out.source_basis.begin() + (p.empty() ? s : p[s]) * r);
  }
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t t = 0; t < N; ++t) {
      out.target_map[j * N + (p.empty() ? t : p[t])] = f.target_map[j * N + t] * scale;
    }
  }
}

// Both conditions must hold: 125 nodes need at least 2500 pairs, and 63 nodes are never decomposed
// however many pairs there are.
bool decomposition_pays(double pairs, std::size_t nodes) {
  return nodes >= kLeastNodesToDecompose && pairs >= kPairsPerNodeToDecompose * double(nodes);
}

// An error of 1e-6 gives a cut of 5e-8. In float the constructor then raises that to its noise
// floor, about 6e-6.
double translation_tolerance(double requested_error) {
  return kTranslationShare * requested_error;
}

template <typename T, unsigned D>
double interpolation_error(const KernelEvaluator<T, D>& kernel, const std::array<T, D>& origin,
                           T cube_length, T finest_box_length, T coarsest_box_length,
                           unsigned int poly_ord) {
  // On every level, the closest far pair (a box and the box one box away
  // along the first axis) with the source at its box's centre: the worst of
  // these is what the order reaches.
  const unsigned int order = std::min(poly_ord, tolerance::max_order<D>());
  // Stays 0 when no level passes the tests below, and the function then returns 0.
  double worst = 0;
  for (int level = 0; level < 64; ++level) {
    const T h = std::ldexp(finest_box_length, level);
    // A far pair needs three boxes in a row: target, gap and source. For a cube of 1, finest box
    // 1/16 and coarsest 1/4, the levels tried are 1/16, 1/8 and 1/4. The factor 1.001 absorbs
    // rounding in the box lengths, and the negated comparisons also stop on NaN.
    if (!(h > 0) || !(h <= coarsest_box_length * T(1.001)) || !(T(3) * h <= cube_length * T(1.001))) {
      break;
    }
    tolerance::Box<T, D> target_box{origin, h};
    tolerance::Box<T, D> source_box{origin, h};
    source_box.corner[0] += T(2) * h;
    std::vector<std::array<T, D>> centre(1, source_box.corner);
    for (unsigned k = 0; k < D; ++k) centre[0][k] += h / T(2);
    tolerance::SumErrorProbe<T, D> probe(kernel, centre);
    std::array<T, D> target = origin;
    for (unsigned k = 0; k < D; ++k) target[k] += h / T(2);
    probe.add_target(target);
    probe.add_far(target_box, source_box, tolerance::Interpolated::both_boxes,
                  tolerance::Fill<D>{1.0, {}});
    worst = std::max(worst, probe.estimates()[order]);
  }
  // An order that is no good at all leaves nothing to cut.
  return std::isfinite(worst) && worst < 1.0 ? worst : 0.0;
}

#define ZORLO_INSTANTIATE_COMPRESSED_TRANSLATIONS(T, D)                                    \
  template class CompressedTranslations<T, D>;                                             \
  template double interpolation_error<T, D>(const KernelEvaluator<T, D>&,                  \
                                            const std::array<T, D>&, T, T, T, unsigned int);
// apply_translation depends on T alone, so it is instantiated by hand below; inside the macro it
// would be defined again for every dimension.
ZORLO_FOR_EACH_INSTANCE(ZORLO_INSTANTIATE_COMPRESSED_TRANSLATIONS)
template void apply_translation<float>(const OffsetTranslation<float>&, std::size_t,
                                       std::size_t, GemmRows<const float*>, GemmRows<float*>,
                                       std::vector<float>&);
template void apply_translation<double>(const OffsetTranslation<double>&, std::size_t,
                                        std::size_t, GemmRows<const double*>, GemmRows<double*>,
                                        std::vector<double>&);

}  // namespace zorlo
