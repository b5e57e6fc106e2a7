// Connected components of a 3D grid: against a flood fill on small random
// grids for each connectivity, on voxels that touch only at a face, an edge
// or a corner, and on the label order (size, then first voxel) and min_size.
#include "clusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvel::label_clusters;

struct Grid {
  int nx, ny, nz;
  std::vector<int> classes;
};

// Labels by breadth-first flood fill over every neighbour within the
// connectivity's reach, then renumbered by decreasing size, ties by first
// voxel: an independent statement of what label_clusters computes.
std::vector<int> flood_fill_labels(const Grid& g, int connectivity, int min_size) {
  const int reach = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
  const int n = g.nx * g.ny * g.nz;
  std::vector<int> component(n, -1);
  std::vector<std::pair<int, int>> sizes;  // (size, first voxel) per component
  for (int start = 0; start < n; ++start) {
    if (g.classes[start] == 0 || component[start] >= 0) continue;
    const int id = static_cast<int>(sizes.size());
    std::vector<int> queue{start};
    component[start] = id;
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const int v = queue[q];
      const int x = v % g.nx, y = (v / g.nx) % g.ny, z = v / (g.nx * g.ny);
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int d = std::abs(dx) + std::abs(dy) + std::abs(dz);
            const int xx = x + dx, yy = y + dy, zz = z + dz;
            if (d == 0 || d > reach || xx < 0 || yy < 0 || zz < 0 || xx >= g.nx ||
                yy >= g.ny || zz >= g.nz)
              continue;
            const int u = xx + g.nx * (yy + g.ny * zz);
            if (g.classes[u] == g.classes[v] && component[u] < 0) {
              component[u] = id;
              queue.push_back(u);
            }
          }
    }
    sizes.emplace_back(static_cast<int>(queue.size()), start);
  }
  std::vector<int> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (sizes[a].first != sizes[b].first) return sizes[a].first > sizes[b].first;
    return sizes[a].second < sizes[b].second;
  });
  std::vector<int> relabel(sizes.size(), 0);
  int next = 0;
  for (int id : order) relabel[id] = sizes[id].first >= min_size ? ++next : 0;
  std::vector<int> out(n, 0);
  for (int v = 0; v < n; ++v)
    if (component[v] >= 0) out[v] = relabel[component[v]];
  return out;
}

Grid random_grid(int nx, int ny, int nz, double density, int n_classes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> cls(1, n_classes);
  Grid g{nx, ny, nz, std::vector<int>(static_cast<std::size_t>(nx) * ny * nz, 0)};
  for (int& c : g.classes)
    if (u(rng) < density) c = cls(rng);
  return g;
}

TEST(LabelClusters, MatchesFloodFillOnRandomGrids) {
  struct Row {
    int nx, ny, nz;
    double density;
    int n_classes, min_size;
  };
  const std::vector<Row> rows = {
      {7, 6, 5, 0.3, 1, 1},  {7, 6, 5, 0.5, 1, 1}, {9, 4, 6, 0.45, 2, 1},
      {5, 5, 5, 0.6, 2, 3},  {1, 12, 9, 0.5, 1, 1}, {10, 1, 1, 0.6, 1, 1},
      {6, 7, 1, 0.4, 1, 2},  {4, 4, 4, 1.0, 1, 1}, {4, 4, 4, 0.0, 1, 1},
      {8, 8, 8, 0.25, 3, 1},
  };
  for (int connectivity : {6, 18, 26}) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (unsigned seed = 1; seed <= 5; ++seed) {
        const Row& row = rows[r];
        const Grid g = random_grid(row.nx, row.ny, row.nz, row.density, row.n_classes, seed);
        SCOPED_TRACE("connectivity " + std::to_string(connectivity) + ", row " +
                     std::to_string(r) + ", seed " + std::to_string(seed));
        EXPECT_EQ(label_clusters(g.classes, g.nx, g.ny, g.nz, connectivity, row.min_size),
                  flood_fill_labels(g, connectivity, row.min_size));
      }
    }
  }
}

// Two voxels of a 3 x 3 x 3 grid, voxel 0 at (0, 0, 0) and the other at the
// given offset: joined exactly when the connectivity reaches that far.
TEST(LabelClusters, FaceEdgeAndCornerContacts) {
  struct Row {
    const char* name;
    int dx, dy, dz;
    bool joined6, joined18, joined26;
  };
  const std::vector<Row> rows = {
      {"face along i", 1, 0, 0, true, true, true},
      {"face along k", 0, 0, 1, true, true, true},
      {"edge in i-j", 1, 1, 0, false, true, true},
      {"edge in j-k", 0, 1, 1, false, true, true},
      {"corner", 1, 1, 1, false, false, true},
      {"two apart", 2, 0, 0, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> classes(27, 0);
    classes[0] = 1;
    const int other = row.dx + 3 * (row.dy + 3 * row.dz);
    classes[other] = 1;
    const bool want[] = {row.joined6, row.joined18, row.joined26};
    const int conn[] = {6, 18, 26};
    for (int c = 0; c < 3; ++c) {
      const std::vector<int> labels = label_clusters(classes, 3, 3, 3, conn[c], 1);
      EXPECT_EQ(labels[0], 1) << "connectivity " << conn[c];
      EXPECT_EQ(labels[other], want[c] ? 1 : 2) << "connectivity " << conn[c];
    }
  }
}

TEST(LabelClusters, OrderBySizeThenFirstVoxelAndClassesApart) {
  // A row of 12 voxels along i: [1 1 0 2 2 2 0 1 1 0 1 2]. Class 1 and class
  // 2 side by side stay apart; the pairs at 0-1 and 7-8 tie in size and the
  // one that starts first comes first; min_size 2 drops the singles.
  const std::vector<int> classes = {1, 1, 0, 2, 2, 2, 0, 1, 1, 0, 1, 2};
  EXPECT_EQ(label_clusters(classes, 12, 1, 1, 26, 1),
            (std::vector<int>{2, 2, 0, 1, 1, 1, 0, 3, 3, 0, 4, 5}));
  EXPECT_EQ(label_clusters(classes, 12, 1, 1, 26, 2),
            (std::vector<int>{2, 2, 0, 1, 1, 1, 0, 3, 3, 0, 0, 0}));
  EXPECT_EQ(label_clusters(classes, 12, 1, 1, 6, 4), std::vector<int>(12, 0));
}

TEST(LabelClusters, RejectsBadArguments) {
  const std::vector<int> classes(8, 1);
  EXPECT_THROW(label_clusters(classes, 2, 2, 2, 8, 1), std::invalid_argument);
  EXPECT_THROW(label_clusters(classes, 2, 2, 2, 26, 0), std::invalid_argument);
  EXPECT_THROW(label_clusters(classes, 2, 2, 3, 26, 1), std::invalid_argument);
  EXPECT_THROW(label_clusters(classes, -2, -2, 2, 26, 1), std::invalid_argument);
  EXPECT_TRUE(label_clusters({}, 0, 4, 4, 26, 1).empty());
}

// The edges of a grid's graph (every adjacent pair once, in a shuffled
// order) labelled as a graph: the same labels as the flood fill.
TEST(LabelEdgeClusters, MatchesFloodFillOnGridEdges) {
  for (int connectivity : {6, 26}) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      const Grid g = random_grid(7, 6, 5, 0.4, 2, seed);
      const int n = g.nx * g.ny * g.nz;
      std::vector<int> all(n);
      for (int v = 0; v < n; ++v) all[v] = v + 1;
      const corvel::Graph graph = corvel::grid_graph(all, g.nx, g.ny, g.nz, connectivity, {});
      std::vector<std::pair<int, int>> edges;
      for (int v = 0; v < n; ++v)
        for (std::size_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e)
          if (graph.neighbours[e] > v) edges.emplace_back(graph.neighbours[e], v);
      std::shuffle(edges.begin(), edges.end(), std::mt19937(seed));
      std::vector<int> from, to;
      for (const auto& e : edges) {
        from.push_back(e.first);
        to.push_back(e.second);
      }
      SCOPED_TRACE("connectivity " + std::to_string(connectivity) + ", seed " + std::to_string(seed));
      for (int min_size : {1, 3})
        EXPECT_EQ(corvel::label_edge_clusters(g.classes, from, to, min_size),
                  flood_fill_labels(g, connectivity, min_size));
    }
  }
  EXPECT_THROW(corvel::label_edge_clusters({1, 1}, {0}, {2}, 1), std::invalid_argument);
  EXPECT_THROW(corvel::label_edge_clusters({1, 1}, {0}, {}, 1), std::invalid_argument);
}

}  // namespace
