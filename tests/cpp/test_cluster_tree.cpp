// The tree of supra-threshold clusters against an enumeration of the
// components at every threshold, its quick bounds against closed testing,
// and the TDP clusters against the rules they follow, by brute force on
// small graphs.
#include "cluster_tree.h"

#include <gtest/gtest.h>

#include "closed_testing.h"
#include "internal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace corvel;

using Lists = std::vector<std::vector<int>>;

Lists path_lists(int m) {
  Lists l(m);
  for (int v = 0; v + 1 < m; ++v) {
    l[v].push_back(v + 1);
    l[v + 1].push_back(v);
  }
  return l;
}

Lists random_lists(std::mt19937& rng, int m, double chance) {
  std::bernoulli_distribution edge(chance);
  Lists l(m);
  for (int a = 0; a < m; ++a)
    for (int b = a + 1; b < m; ++b)
      if (edge(rng)) {
        l[a].push_back(b);
        l[b].push_back(a);
      }
  return l;
}

// The components of the vertices with p at most t, by flood fill, each as
// its sorted 1-based members.
std::set<std::vector<int>> components_at(const Lists& l, const std::vector<double>& p, double t) {
  const int m = static_cast<int>(l.size());
  std::vector<char> seen(m, 0);
  std::set<std::vector<int>> out;
  for (int s = 0; s < m; ++s) {
    if (seen[s] || !(p[s] <= t)) continue;
    std::vector<int> queue{s}, members;
    seen[s] = 1;
    for (std::size_t q = 0; q < queue.size(); ++q) {
      members.push_back(queue[q] + 1);
      for (int u : l[queue[q]])
        if (!seen[u] && p[u] <= t) {
          seen[u] = 1;
          queue.push_back(u);
        }
    }
    std::sort(members.begin(), members.end());
    out.insert(members);
  }
  return out;
}

std::vector<int> sorted_members(const ClusterTree& tree, int node) {
  std::vector<int> s = tree.members_of(node);
  std::sort(s.begin(), s.end());
  return s;
}

std::vector<double> sorted_p(const std::vector<int>& S, const std::vector<double>& p) {
  std::vector<double> v;
  for (int h : S) v.push_back(p[h - 1]);
  std::sort(v.begin(), v.end());
  return v;
}

bool contains(const std::vector<int>& big, const std::vector<int>& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

}  // namespace

TEST(ClusterTree, NodesAreTheSupraThresholdClustersWithTheirQuickBounds) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> level(1, 5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 60; ++trial) {
    const int m = 1 + trial % 12;
    const Lists l = trial % 3 == 0 ? path_lists(m) : random_lists(rng, m, trial % 3 == 1 ? 0.2 : 0.5);
    // Every other trial draws p-values from a few levels, so that many tie.
    std::vector<double> p(m);
    for (double& v : p) v = trial % 2 == 0 ? level(rng) / 10.0 : unit(rng);
    const double lambda = trial % 4 == 3 ? std::nan("") : 0.05 * (1 + trial % 5);
    const int delta = trial % 3;
    const ClusterTree tree = cluster_tree(list_graph(l), p, lambda, delta);
    SCOPED_TRACE(::testing::Message() << "trial " << trial);

    std::set<std::vector<int>> expected;
    for (double t : p) {
      const std::set<std::vector<int>> at = components_at(l, p, t);
      expected.insert(at.begin(), at.end());
    }
    std::set<std::vector<int>> got;
    for (int id = 0; id < tree.nodes(); ++id) {
      const std::vector<int> s = sorted_members(tree, id);
      ASSERT_EQ(static_cast<int>(s.size()), tree.size[id]);
      EXPECT_EQ(tree.threshold[id], sorted_p(s, p).back());
      got.insert(s);
      EXPECT_EQ(tree.quick[id], quick_bound(sorted_p(s, p), lambda, delta, m));
      EXPECT_EQ(tree.upper[id], tree.size[id]);  // no candidate set given
      // The parent is the smallest other node holding the node.
      int smallest = -1;
      for (int other = 0; other < tree.nodes(); ++other)
        if (other != id && contains(sorted_members(tree, other), s) &&
            (smallest < 0 || tree.size[other] < tree.size[smallest]))
          smallest = other;
      EXPECT_EQ(tree.parent[id], smallest);
      if (smallest >= 0) {
        EXPECT_GT(smallest, id);
      }
    }
    EXPECT_EQ(static_cast<int>(got.size()), tree.nodes());  // no node twice
    EXPECT_EQ(got, expected);
  }
}

TEST(ClusterTree, GraphsRejectBadNeighbourLists) {
  const auto message = [](const Lists& l) {
    try {
      list_graph(l);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message({{1}, {0}}), "accepted");
  EXPECT_EQ(message({{2}, {0}}), "vertex 1 has a neighbour outside 1..2");
  EXPECT_EQ(message({{0}, {}}), "vertex 1 is its own neighbour");
  EXPECT_EQ(message({{1, 1}, {0}}), "vertex 1 lists neighbour 2 twice");
  EXPECT_EQ(message({{1}, {}}), "vertex 1 lists 2 as a neighbour, which does not list it back");
  // A 2 x 2 x 1 grid of which three voxels are listed: with 6-connectivity
  // the diagonal pair is apart, with 18 it joins; classes split neighbours.
  const Graph g6 = grid_graph({1, 2, 4}, 2, 2, 1, 6, {});
  EXPECT_EQ(g6.neighbours.size(), 4u);
  const Graph g18 = grid_graph({1, 2, 4}, 2, 2, 1, 18, {});
  EXPECT_EQ(g18.neighbours.size(), 6u);
  const Graph split = grid_graph({1, 2, 4}, 2, 2, 1, 18, {1, 2, 1});
  EXPECT_EQ(split.neighbours.size(), 2u);
  EXPECT_THROW(grid_graph({1, 5}, 2, 2, 1, 6, {}), std::invalid_argument);
  EXPECT_THROW(grid_graph({1, 1}, 2, 2, 1, 6, {}), std::invalid_argument);
}

// TDP clusters on paths, grids and random graphs, for every family: each is
// a node of the tree (so supra-threshold and connected), they are disjoint,
// their TD never exceeds closed testing and reaches the level. Closed
// testing never exceeds a node's members outside the fit's candidate set,
// and with a quick bound (simes) the quick bound never exceeds closed
// testing, every node whose quick bound reaches the level lies in a cluster
// and no cluster's parent reaches it; without one every node that reaches
// it lies in a cluster. A second query with the memo gives what a fresh
// tree on one thread gives.
TEST(TdpClusters, FollowTheirRuleAndNeverClaimAboveClosedTesting) {
  std::mt19937 rng(1712);
  int clusters = 0, raised = 0;
  for (int problem = 0; problem < 6; ++problem) {
    const int m = 6 + problem % 3;
    const arma::mat P = signflip_pvalues(rng, 10, m, 30, 2 + problem % 3);
    std::vector<double> obs(m);
    for (int j = 0; j < m; ++j) obs[j] = P(0, j);
    Graph graph;
    if (problem % 3 == 0) {
      graph = list_graph(path_lists(m));
    } else if (problem % 3 == 1) {
      std::vector<int> voxels(m);
      for (int j = 0; j < m; ++j) voxels[j] = j + 1;
      graph = grid_graph(voxels, 2, (m + 1) / 2, 1, 6, {});
    } else {
      graph = list_graph(random_lists(rng, m, 0.35));
    }
    for (const char* family : {"simes", "aorc", "beta", "higher.criticism"}) {
      for (int delta : {0, 1}) {
        // At 0.05 the 30 rows leave one rejected row: lambda is the smallest.
        for (double alpha : {0.05, 0.1, 0.3}) {
          const std::unique_ptr<Prepared> prepared =
              prepare(P, family, delta, alpha, Interrupt(), 2, Calibration::rejection);
          const std::vector<char> candidate = fit_candidate(*prepared, prepared->cache);
          ClusterTree tree =
              cluster_tree(graph, obs, quick_lambda(*prepared, prepared->cache), delta, candidate);
          const bool simes = std::string(family) == "simes";
          EXPECT_EQ(std::isnan(tree.lambda), !simes);
          std::vector<int> truth(tree.nodes());
          for (int id = 0; id < tree.nodes(); ++id) {
            truth[id] = rejection_closed_testing_td(P, tree.members_of(id), family, delta, alpha);
            EXPECT_LE(tree.quick[id], truth[id]);
            EXPECT_GE(tree.upper[id], truth[id]);
          }
          // A node's searched TD as the query searches it.
          const auto searched = [&](int id) {
            return search(*prepared, tree.members_of(id), 1 << 20, Interrupt(), true, 0).td;
          };
          for (double gamma : {0.3, 0.6, 1.0}) {
            SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family << " delta "
                                              << delta << " alpha " << alpha << " gamma " << gamma);
            const TdpOutcome out = tdp_clusters(*prepared, tree, gamma, 1 << 20, 0, Interrupt());
            ClusterTree fresh = cluster_tree(graph, obs, quick_lambda(*prepared, prepared->cache),
                                             delta, candidate);
            prepared->threads = 1;
            EXPECT_EQ(tdp_clusters(*prepared, fresh, gamma, 1 << 20, 0, Interrupt()).clusters,
                      out.clusters);
            prepared->threads = 2;
            std::vector<char> in(m, 0);
            for (int id : out.clusters) {
              ++clusters;
              const double td = tree.searched[id].td;
              EXPECT_EQ(td, searched(id));
              EXPECT_LE(td, truth[id]);
              EXPECT_EQ(td, truth[id]);  // the search runs to the end
              EXPECT_GE(td, tree.quick[id]);
              EXPECT_GE(td / tree.size[id], gamma);
              for (int h : tree.members_of(id)) {
                EXPECT_FALSE(in[h - 1]) << "clusters overlap at " << h;
                in[h - 1] = 1;
              }
              if (simes && tree.parent[id] >= 0) {
                EXPECT_LT(searched(tree.parent[id]) / tree.size[tree.parent[id]], gamma);
              }
              if (tree.quick[id] < gamma * tree.size[id]) ++raised;
            }
            for (int id = 0; id < tree.nodes(); ++id) {
              const bool must = simes ? tree.quick[id] / static_cast<double>(tree.size[id]) >= gamma
                                      : searched(id) / tree.size[id] >= gamma;
              if (!must) continue;
              bool inside = false;
              for (int c : out.clusters) inside = inside || contains(sorted_members(tree, c), sorted_members(tree, id));
              EXPECT_TRUE(inside) << "node " << id << " reaches the level outside every cluster";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(clusters, 20);
  EXPECT_GT(raised, 0);
}
