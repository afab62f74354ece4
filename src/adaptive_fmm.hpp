// The engine of "adaptive_fmm": a fast multipole method on the adaptive tree.
// Building it (the tree, its lists, the interpolation tables) depends on the
// points only; `apply` then sums any weights over that geometry, so a solve
// builds once and applies once, and a plan applies many times.
//
// The passes: P2M onto the leaves' nodes, M2M up the tree, M2L between
// same-size boxes of the far lists (one matrix per level and offset for a
// kernel of x - y, else one per pair), P2L from larger leaves, L2L down the
// tree, L2P at the leaves' targets, and one direct sweep per leaf over its
// near sources, its direct ranges and the nodes of the boxes it evaluates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adaptive_lists.hpp"
#include "adaptive_tree.hpp"
#include "solve_settings.hpp"

namespace zorlo {
namespace adaptive {

// The leaf size "adaptive_fmm" chooses when none is set: a leaf's near
// field then costs about as much as its share of the translations.
std::size_t default_leaf_size(unsigned D, unsigned int poly_ord, bool default_kernel);

template <typename T, unsigned D>
class AdaptiveFmm {
 public:
  using Point = std::array<T, D>;
  using Points = std::vector<Point>;
  using Times = std::map<std::string, double>;

  // Builds the tree and its lists over the bounding cube (origin, length).
  // The settings must outlive the engine. Refuses, before the weights are
  // allocated, a tree whose weights cannot fit in memory.
  AdaptiveFmm(const SolveSettings<T, D>& settings, const Points& target, const Points& source,
              const Point& origin, T length, std::size_t leaf_size);

  // ans[i] = sum_j weight[j] K(target i, source j) (input order), approximated;
  // each phase's whole milliseconds are added to `times`. ans is written
  // only once every sum is complete.
  void apply(const T* weight, T* ans, Times& times) const;

  std::size_t box_count() const { return tree_.box_count(); }
  int levels() const { return tree_.levels(); }

 private:
  void interpolate_sources(const std::vector<T>& weight, std::vector<T>& multipole) const;
  void gather_up(std::vector<T>& multipole) const;
  void translate(const std::vector<T>& weight, const std::vector<T>& multipole,
                 std::vector<T>& local) const;
  void translate_by_offset(int level, const std::vector<T>& multipole, std::vector<T>& local,
                           std::vector<std::vector<T>>& unit_matrices) const;
  void translate_per_pair(int level, const std::vector<T>& multipole,
                          std::vector<T>& local) const;
  void downward(std::vector<T>& local) const;
  void evaluate_local(const std::vector<T>& local, std::vector<T>& sums) const;
  void sum_directly(const std::vector<T>& weight, const std::vector<T>& multipole,
                    std::vector<T>& sums) const;
  void node_positions(const TreeBox<D>& box, Point* out) const;

  const SolveSettings<T, D>& settings_;
  AdaptiveTree<T, D> tree_;
  std::size_t N_;  // nodes per box
  Points nodes_;   // the node list of the reference cube
  InteractionLists<D> lists_;
  Points targets_, sources_;  // in tree order
  std::vector<T> m2m_table_, l2l_table_;
  bool shared_translations_;
  std::vector<std::uint32_t> target_leaves_, source_leaves_;
  std::vector<char> has_local_;  // the box receives local weights, or its parent does
};

}  // namespace adaptive
}  // namespace zorlo
