#ifndef CORVEL_CLUSTER_TREE_H
#define CORVEL_CLUSTER_TREE_H

// The supra-threshold clusters of a graph over the hypotheses, and the
// largest of them whose TDP bound reaches a chosen level.
//
// A supra-threshold cluster is a connected component of the hypotheses whose
// observed p-value is at most some t. A component at t lies inside one
// component at every larger t, so the clusters of all thresholds form a
// forest: a node's parent is the next larger cluster that contains it.
#include "Corvel.h"
#include "clusters.h"

#include <vector>

namespace corvel {

struct ClusterTree {
  // Per node, numbered so that every node comes after its children.
  std::vector<int> parent;          // -1 for a component of the whole graph
  std::vector<int> size;
  std::vector<double> threshold;    // the largest p-value of its members
  std::vector<int> start;           // its members: members[start .. start + size - 1]
  std::vector<int> quick;           // quick_bound of its members
  std::vector<int> upper;           // its members outside the candidate set (at least TD)
  std::vector<int> members;         // 1-based hypotheses, each node's own first
  double lambda = 0;                // the lambda of `quick` (NaN: no quick bound)
  int delta = 0;

  // The searches of nodes done so far, kept for later queries with the same
  // budget and patience.
  std::vector<SearchOutcome> searched;
  std::vector<char> known;
  int memoBudget = -1, memoPatience = -1;

  int nodes() const { return static_cast<int>(parent.size()); }
  std::vector<int> members_of(int node) const;
};

// The tree of the supra-threshold clusters of g, with p the observed
// p-values of its vertices (one per vertex), every node's quick_bound at
// lambda and delta (0 for a NaN lambda), and its members outside
// `candidate`, flags over the vertices of a set the local test does not
// reject (fit_candidate; empty: no such set, and `upper` is the size).
// Linear in the edges plus O(n log n) for the bounds: each node's bound is
// kept in a tree over the ranks of the p-values, and the trees of merging
// components are merged. Throws std::invalid_argument when p or a
// non-empty candidate has another size than the graph.
ClusterTree cluster_tree(const Graph& g, const std::vector<double>& p, double lambda, int delta,
                         const std::vector<char>& candidate = {});

struct TdpOutcome {
  std::vector<int> clusters;  // nodes, by decreasing size (then threshold, then node)
  int searches = 0;           // searches run by this query
  int raised = 0;             // clusters whose quick bound alone was below the level
};

// The TDP clusters of `tree` at level gamma in (0, 1]: disjoint nodes whose
// searched bound (search() with the sharper search, budget and patience)
// has TD / size >= gamma.
//  - With a quick bound ("simes"): the largest nodes whose quick bound
//    reaches gamma are taken, then each is replaced by its parent for as
//    long as the parent's searched bound reaches gamma (a parent whose
//    `upper` cannot reach it is not searched); of what is reached,
//    the nodes inside no other are the clusters. So every node whose quick
//    bound reaches gamma lies in a cluster, and no cluster's parent reaches
//    gamma.
//  - Without one: the nodes are searched from the roots down, and a node
//    that reaches gamma is a cluster, its subtree not searched; so every
//    node that reaches gamma lies in a cluster. A node is not searched when
//    its `upper`, or the smallest heuristic value or `upper` of its
//    ancestors (each at least the exact TD of every node below them),
//    cannot reach gamma at its size.
// Searches run as search_sets() runs them, on problem.threads threads.
TdpOutcome tdp_clusters(Prepared& problem, ClusterTree& tree, double gamma, int budget,
                        int patience, const Interrupt& poll);

}  // namespace corvel

#endif
