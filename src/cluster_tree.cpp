// The tree of the supra-threshold clusters of a graph and its TDP clusters.
#include "cluster_tree.h"

#include "internal.h"
#include "union_find.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace corvel {

std::vector<int> ClusterTree::members_of(int node) const {
  const auto first = members.begin() + start[node];
  return std::vector<int>(first, first + size[node]);
}

// ---- The quick bound of a growing component ----

// A component as a sparse tree over the ranks 0..n-1 of the p-values (the
// ascending order, ties by vertex), each tree node holding, over its range
// of ranks, the component's members there and the largest
// (members up to and including r within the range) - quick_rank(r) over its
// members r. At the root that is the largest rank in the component less
// quick_rank, whose best member gives quick_bound. Merging the trees of two
// components costs the ranges they share, so that all merges of the forest
// cost O(n log n).
// The value of a range without members, below every other.
static const int kNoMember = std::numeric_limits<int>::min() / 4;

class RankTrees {
 public:
  RankTrees(int n, std::vector<int> rankOf) : n_(n), rank_(std::move(rankOf)) {
    int depth = 1;
    while ((1 << (depth - 1)) < n_) ++depth;
    const std::size_t room = static_cast<std::size_t>(n_) * static_cast<std::size_t>(depth) + 1;
    left_.reserve(room);
    right_.reserve(room);
    count_.reserve(room);
    best_.reserve(room);
    make();  // node 0 stands for an empty range
  }

  // The tree of the single member at rank r.
  int single(int r) {
    path_.clear();
    int lo = 0, hi = n_ - 1;
    const int top = make();
    int at = top;
    while (lo < hi) {
      path_.push_back(at);
      const int mid = lo + (hi - lo) / 2;
      const int child = make();
      if (r <= mid) {
        left_[at] = child;
        hi = mid;
      } else {
        right_[at] = child;
        lo = mid + 1;
      }
      at = child;
    }
    count_[at] = 1;
    best_[at] = 1 - rank_[r];
    for (std::size_t i = path_.size(); i-- > 0;) pull(path_[i]);
    return top;
  }

  int merge(int a, int b) { return merge(a, b, 0, n_ - 1); }

  // The largest member rank less quick_rank over the component of tree a.
  int best(int a) const { return best_[a]; }

 private:
  int make() {
    left_.push_back(0);
    right_.push_back(0);
    count_.push_back(0);
    best_.push_back(kNoMember);
    return static_cast<int>(left_.size()) - 1;
  }

  void pull(int a) {
    const int l = left_[a], r = right_[a];
    count_[a] = count_[l] + count_[r];
    best_[a] = std::max(best_[l], r == 0 ? kNoMember : count_[l] + best_[r]);
  }

  int merge(int a, int b, int lo, int hi) {
    if (a == 0) return b;
    if (b == 0) return a;
    // Two components never share a member, so two leaves never meet.
    if (lo == hi) throw std::logic_error("two components hold the same rank");
    const int mid = lo + (hi - lo) / 2;
    const int l = merge(left_[a], left_[b], lo, mid);
    const int r = merge(right_[a], right_[b], mid + 1, hi);
    left_[a] = l;
    right_[a] = r;
    pull(a);
    return a;
  }

  int n_;
  std::vector<int> rank_;  // quick_rank of the member at each rank
  std::vector<int> left_, right_, count_, best_;
  std::vector<int> path_;
};

// ---- The tree ----

namespace {

// The components over the vertices, each root with the tree node that
// stands for its component (-1 while the component changes at the current
// threshold), the nodes that will be its children, and its rank tree.
struct Components {
  explicit Components(int n)
      : sets(n), node(static_cast<std::size_t>(n), -1), pending(static_cast<std::size_t>(n)),
        ranks(static_cast<std::size_t>(n), 0) {}

  // The children a component brings to a merge: its node, or, when it
  // changed at this threshold already, the children gathered for it.
  std::vector<int> take_children(int root) {
    std::vector<int> out;
    if (node[root] >= 0) {
      out.push_back(node[root]);
    } else {
      out.swap(pending[root]);
    }
    return out;
  }

  void join(int a, int b, RankTrees& trees) {
    const Union u = sets.unite(a, b);
    if (!u.merged()) return;
    std::vector<int> kids = take_children(u.kept), more = take_children(u.absorbed);
    if (kids.size() < more.size()) kids.swap(more);
    kids.insert(kids.end(), more.begin(), more.end());
    node[u.kept] = -1;
    pending[u.kept].swap(kids);
    ranks[u.kept] = trees.merge(ranks[u.kept], ranks[u.absorbed]);
  }

  UnionFind sets;
  std::vector<int> node;
  std::vector<std::vector<int>> pending;
  std::vector<int> ranks;
};

}  // namespace

// Every node's children as lists: those of node i are
// children[start[i]] .. children[start[i + 1] - 1].
struct ChildLists {
  std::vector<int> start, children;
};

static ChildLists child_lists(const ClusterTree& tree) {
  const int nodes = tree.nodes();
  ChildLists out;
  out.start.assign(static_cast<std::size_t>(nodes) + 1, 0);
  for (int c = 0; c < nodes; ++c)
    if (tree.parent[c] >= 0) ++out.start[tree.parent[c] + 1];
  for (int i = 0; i < nodes; ++i) out.start[i + 1] += out.start[i];
  out.children.resize(static_cast<std::size_t>(out.start[nodes]));
  std::vector<int> fill(out.start.begin(), out.start.end() - 1);
  for (int c = 0; c < nodes; ++c)
    if (tree.parent[c] >= 0) out.children[fill[tree.parent[c]]++] = c;
  return out;
}

ClusterTree cluster_tree(const Graph& g, const std::vector<double>& p, double lambda, int delta,
                         const std::vector<char>& candidate) {
  const int n = g.vertices();
  if (n < 0 || static_cast<int>(p.size()) != n)
    throw std::invalid_argument("the graph and the p-values have different numbers of vertices");
  if (!candidate.empty() && static_cast<int>(candidate.size()) != n)
    throw std::invalid_argument("the graph and the candidate set have different numbers of vertices");
  ClusterTree tree;
  tree.lambda = lambda;
  tree.delta = delta;
  if (n == 0) return tree;

  // Vertices by ascending p-value, ties by vertex: the ranks.
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return p[a] < p[b]; });
  std::vector<int> quickRank(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) quickRank[r] = quick_rank(p[order[r]], lambda, n);
  const bool hasQuick = !std::isnan(lambda);

  RankTrees trees(n, quickRank);
  Components comp(n);
  std::vector<char> active(static_cast<std::size_t>(n), 0);
  std::vector<int> addedTo(static_cast<std::size_t>(n), -1);  // the node a vertex joined in
  for (int first = 0; first < n;) {
    // The vertices of one p-value join together: the clusters in between
    // are not supra-threshold clusters.
    int last = first;
    while (last < n && p[order[last]] == p[order[first]]) ++last;
    for (int r = first; r < last; ++r) {
      const int v = order[r];
      active[v] = 1;
      comp.ranks[v] = trees.single(r);
    }
    for (int r = first; r < last; ++r) {
      const int v = order[r];
      for (std::size_t e = g.offsets[v]; e < g.offsets[v + 1]; ++e)
        if (active[g.neighbours[e]]) comp.join(v, g.neighbours[e], trees);
    }
    for (int r = first; r < last; ++r) {
      const int root = comp.sets.find(order[r]);
      if (comp.node[root] < 0) {
        const int id = tree.nodes();
        tree.parent.push_back(-1);
        tree.size.push_back(comp.sets.size(root));
        tree.threshold.push_back(p[order[first]]);
        const std::int64_t gain = hasQuick ? static_cast<std::int64_t>(trees.best(comp.ranks[root])) + 1 - delta : 0;
        tree.quick.push_back(static_cast<int>(std::max<std::int64_t>(0, gain)));
        for (int child : comp.pending[root]) tree.parent[child] = id;
        std::vector<int>().swap(comp.pending[root]);
        comp.node[root] = id;
      }
      addedTo[order[r]] = comp.node[root];
    }
    first = last;
  }

  // Members: every node's range holds its own vertices (ascending p-value),
  // then its children's ranges. Parents come after their children, so a
  // pass from the last node down places every parent before its children.
  const int nodes = tree.nodes();
  const ChildLists kids = child_lists(tree);
  tree.start.assign(static_cast<std::size_t>(nodes), 0);
  std::vector<int> own(static_cast<std::size_t>(nodes), 0);
  for (int v = 0; v < n; ++v) ++own[addedTo[v]];
  int rootsAt = 0;
  for (int id = nodes; id-- > 0;) {
    if (tree.parent[id] < 0) {
      tree.start[id] = rootsAt;
      rootsAt += tree.size[id];
    }
    int next = tree.start[id] + own[id];
    for (int k = kids.start[id]; k < kids.start[id + 1]; ++k) {
      tree.start[kids.children[k]] = next;
      next += tree.size[kids.children[k]];
    }
  }
  tree.members.assign(static_cast<std::size_t>(n), 0);
  std::vector<int> placed(tree.start);
  for (int r = 0; r < n; ++r) {
    const int v = order[r];
    tree.members[placed[addedTo[v]]++] = v + 1;
  }
  // Members outside the candidate set, from counts over the member ranges.
  std::vector<int> before(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i)
    before[i + 1] = before[i] + (candidate.empty() || !candidate[tree.members[i] - 1] ? 1 : 0);
  tree.upper.resize(static_cast<std::size_t>(nodes));
  for (int id = 0; id < nodes; ++id)
    tree.upper[id] = before[tree.start[id] + tree.size[id]] - before[tree.start[id]];
  return tree;
}

// ---- TDP clusters ----

static bool reaches(double td, int size, double gamma) {
  return td / static_cast<double>(size) >= gamma;
}

// Searches the nodes of `wanted` the memo does not hold yet, together.
static void search_nodes(Prepared& problem, ClusterTree& tree, const std::vector<int>& wanted,
                         int budget, int patience, const Interrupt& poll, TdpOutcome& out) {
  std::vector<int> nodes;
  for (int id : wanted)
    if (!tree.known[id]) {
      nodes.push_back(id);
      tree.known[id] = 1;  // unset again below if the searches fail
    }
  if (nodes.empty()) return;
  std::vector<std::vector<int>> sets;
  sets.reserve(nodes.size());
  for (int id : nodes) sets.push_back(tree.members_of(id));
  std::vector<double> seconds;
  std::vector<SearchOutcome> found;
  try {
    found = search_sets(problem, sets, budget, poll, true, patience, seconds);
  } catch (...) {
    for (int id : nodes) tree.known[id] = 0;
    throw;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) tree.searched[nodes[i]] = found[i];
  out.searches += static_cast<int>(nodes.size());
}

// The nodes of `marked` inside no other marked node.
static std::vector<int> outermost(const ClusterTree& tree, const std::vector<char>& marked) {
  std::vector<char> covered(marked.size(), 0);
  std::vector<int> out;
  for (int id = tree.nodes(); id-- > 0;) {
    const bool above = tree.parent[id] >= 0 && covered[tree.parent[id]];
    if (marked[id] && !above) out.push_back(id);
    covered[id] = above || marked[id];
  }
  return out;
}

TdpOutcome tdp_clusters(Prepared& problem, ClusterTree& tree, double gamma, int budget,
                        int patience, const Interrupt& poll) {
  if (!(gamma > 0 && gamma <= 1)) throw std::invalid_argument("the TDP level must lie in (0, 1]");
  const int nodes = tree.nodes();
  if (tree.memoBudget != budget || tree.memoPatience != patience ||
      static_cast<int>(tree.known.size()) != nodes) {
    tree.searched.assign(static_cast<std::size_t>(nodes), SearchOutcome{});
    tree.known.assign(static_cast<std::size_t>(nodes), 0);
    tree.memoBudget = budget;
    tree.memoPatience = patience;
  }
  TdpOutcome out;
  const auto searched_reaches = [&](int id) {
    return reaches(tree.searched[id].td, tree.size[id], gamma);
  };
  std::vector<char> marked(static_cast<std::size_t>(nodes), 0);

  if (!std::isnan(tree.lambda)) {
    for (int id = 0; id < nodes; ++id) marked[id] = reaches(tree.quick[id], tree.size[id], gamma);
    std::vector<int> current = outermost(tree, marked);
    search_nodes(problem, tree, current, budget, patience, poll, out);
    while (true) {
      // The next ancestors of every node, as many as leave no thread idle
      // when few nodes are left to climb: a search of an ancestor that
      // turns out not to be needed costs a thread that would have waited.
      const std::size_t ahead = std::max<std::size_t>(
          1, std::min<std::size_t>(8, static_cast<std::size_t>(problem.threads) /
                                          std::max<std::size_t>(1, current.size())));
      std::vector<int> ancestors;
      for (int id : current) {
        int up = tree.parent[id];
        for (std::size_t k = 0; k < ahead && up >= 0 && reaches(tree.upper[up], tree.size[up], gamma); ++k) {
          ancestors.push_back(up);
          up = tree.parent[up];
        }
      }
      std::sort(ancestors.begin(), ancestors.end());
      ancestors.erase(std::unique(ancestors.begin(), ancestors.end()), ancestors.end());
      search_nodes(problem, tree, ancestors, budget, patience, poll, out);
      // Each node climbs while its parent is searched and reaches gamma.
      bool moved = false;
      std::fill(marked.begin(), marked.end(), 0);
      for (int id : current) {
        int up = tree.parent[id];
        while (up >= 0 && reaches(tree.upper[up], tree.size[up], gamma) && tree.known[up] &&
               searched_reaches(up)) {
          id = up;
          up = tree.parent[id];
          moved = true;
        }
        marked[id] = 1;
      }
      current = outermost(tree, marked);
      if (!moved) break;
    }
    out.clusters = current;
  } else {
    // From the roots down; `ceiling` is the smallest heuristic value of a
    // node's searched ancestors.
    std::vector<double> ceiling(static_cast<std::size_t>(nodes), kInf);
    const ChildLists kids = child_lists(tree);
    std::vector<int> frontier;
    for (int id = nodes; id-- > 0;)
      if (tree.parent[id] < 0) frontier.push_back(id);
    while (!frontier.empty()) {
      // Nodes that cannot reach gamma at their size hand their ceiling down
      // unsearched; a ceiling below gamma at size 1 ends the subtree.
      std::vector<int> wanted;
      while (!frontier.empty()) {
        const int id = frontier.back();
        frontier.pop_back();
        ceiling[id] = std::min(ceiling[id], static_cast<double>(tree.upper[id]));
        if (!reaches(ceiling[id], 1, gamma)) continue;
        if (reaches(ceiling[id], tree.size[id], gamma)) {
          wanted.push_back(id);
          continue;
        }
        for (int k = kids.start[id]; k < kids.start[id + 1]; ++k) {
          ceiling[kids.children[k]] = ceiling[id];
          frontier.push_back(kids.children[k]);
        }
      }
      search_nodes(problem, tree, wanted, budget, patience, poll, out);
      for (int id : wanted) {
        if (searched_reaches(id)) {
          out.clusters.push_back(id);
          continue;
        }
        const double below = std::min(ceiling[id], tree.searched[id].heurBest);
        for (int k = kids.start[id]; k < kids.start[id + 1]; ++k) {
          ceiling[kids.children[k]] = below;
          frontier.push_back(kids.children[k]);
        }
      }
    }
  }
  for (int id : out.clusters)
    if (!reaches(tree.quick[id], tree.size[id], gamma)) ++out.raised;
  std::sort(out.clusters.begin(), out.clusters.end(), [&](int a, int b) {
    if (tree.size[a] != tree.size[b]) return tree.size[a] > tree.size[b];
    if (tree.threshold[a] != tree.threshold[b]) return tree.threshold[a] < tree.threshold[b];
    return a < b;
  });
  return out;
}

}  // namespace corvel
