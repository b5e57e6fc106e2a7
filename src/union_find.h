#ifndef CORVEL_UNION_FIND_H
#define CORVEL_UNION_FIND_H

// Disjoint sets over 0..n-1, by size with path halving: near-linear in the
// number of elements. The labelling of a grid and the tree of the
// supra-threshold clusters both grow their components with it.
#include <numeric>
#include <utility>
#include <vector>

namespace corvel {

// The two roots of a union: `kept` is the root of the joined set and
// `absorbed` the one that now points at it; both are the same root when the
// elements were in one set already.
struct Union {
  int kept;
  int absorbed;
  bool merged() const { return kept != absorbed; }
};

class UnionFind {
 public:
  explicit UnionFind(int n) : parent_(static_cast<std::size_t>(n)), size_(static_cast<std::size_t>(n), 1) {
    std::iota(parent_.begin(), parent_.end(), 0);
  }

  int find(int v) {
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }

  // The larger set keeps its root; of two sets of one size, the set of `a`.
  Union unite(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return Union{a, a};
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
    return Union{a, b};
  }

  // The number of elements in the set of `root`, a root.
  int size(int root) const { return size_[root]; }

 private:
  std::vector<int> parent_;
  std::vector<int> size_;
};

}  // namespace corvel

#endif
