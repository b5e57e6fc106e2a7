// Clusters of a brain map: connected components of the voxels of a 3D grid
// by union-find, and the neighbour graphs the cluster tree grows along.
#include "clusters.h"

#include "union_find.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvel {

// ---- Neighbourhoods ----

struct Offset {
  int dx, dy, dz;
};

// The neighbours of a voxel that come before it in storage order (k, then j,
// then i): joining each voxel to those alone visits every adjacent pair once.
static std::vector<Offset> earlier_neighbours(int connectivity) {
  const int reach = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
  std::vector<Offset> out;
  for (int dz = -1; dz <= 0; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const bool earlier = dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx < 0)));
        if (earlier && std::abs(dx) + std::abs(dy) + std::abs(dz) <= reach)
          out.push_back(Offset{dx, dy, dz});
      }
  return out;
}

// ---- Labelling ----

// The labels of the components of `components` over the elements with
// classes[v] != 0: 1 for the largest, ties in size by first element; 0 for
// the elements of class 0 and of components of fewer than min_size.
static std::vector<int> component_labels(UnionFind& components, const std::vector<int>& classes,
                                         int min_size) {
  const int n = static_cast<int>(classes.size());
  // Roots in the order of their components' first elements; a stable sort
  // by size then breaks ties in size by first element.
  std::vector<int> roots;
  std::vector<int> label(n, 0);
  for (int w = 0; w < n; ++w) {
    if (classes[w] == 0) continue;
    const int r = components.find(w);
    if (label[r] == 0) {
      label[r] = -1;  // seen; the real label follows the sort
      roots.push_back(r);
    }
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [&](int a, int b) { return components.size(a) > components.size(b); });
  int next = 0;
  for (int r : roots) label[r] = components.size(r) >= min_size ? ++next : 0;
  std::vector<int> out(n, 0);
  for (int w = 0; w < n; ++w)
    if (classes[w] != 0) out[w] = label[components.find(w)];
  return out;
}

std::vector<int> label_clusters(const std::vector<int>& classes, int nx, int ny, int nz,
                                int connectivity, int min_size) {
  if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    throw std::invalid_argument("connectivity must be 6, 18 or 26");
  if (min_size < 1) throw std::invalid_argument("min_size must be at least 1");
  if (nx < 0 || ny < 0 || nz < 0) throw std::invalid_argument("dimensions must not be negative");
  const std::int64_t total = static_cast<std::int64_t>(nx) * ny * nz;
  if (total != static_cast<std::int64_t>(classes.size()))
    throw std::invalid_argument("classes must hold nx * ny * nz values");
  if (total > std::numeric_limits<int>::max())
    throw std::invalid_argument("the grid has more voxels than a 32-bit index holds");
  const int n = static_cast<int>(total);
  if (n == 0) return {};

  UnionFind components(n);

  const std::vector<Offset> offsets = earlier_neighbours(connectivity);
  const int slice = nx * ny;
  int v = 0;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x, ++v) {
        const int c = classes[v];
        if (c == 0) continue;
        for (const Offset& o : offsets) {
          const int xx = x + o.dx, yy = y + o.dy, zz = z + o.dz;
          if (xx < 0 || xx >= nx || yy < 0 || yy >= ny || zz < 0) continue;
          const int u = v + o.dx + o.dy * nx + o.dz * slice;
          if (classes[u] == c) components.unite(v, u);
        }
      }

  return component_labels(components, classes, min_size);
}

std::vector<int> label_edge_clusters(const std::vector<int>& classes, const std::vector<int>& from,
                                     const std::vector<int>& to, int min_size) {
  if (min_size < 1) throw std::invalid_argument("min_size must be at least 1");
  if (from.size() != to.size()) throw std::invalid_argument("the edges need as many ends in 'from' as in 'to'");
  if (classes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::invalid_argument("more vertices than a 32-bit index holds");
  const int n = static_cast<int>(classes.size());
  UnionFind components(n);
  for (std::size_t e = 0; e < from.size(); ++e) {
    const int a = from[e], b = to[e];
    if (a < 0 || a >= n || b < 0 || b >= n) throw std::invalid_argument("an edge has an end outside the vertices");
    if (classes[a] != 0 && classes[a] == classes[b]) components.unite(a, b);
  }
  return component_labels(components, classes, min_size);
}

// ---- Graphs ----

Graph grid_graph(const std::vector<int>& voxels, int nx, int ny, int nz, int connectivity,
                 const std::vector<int>& classes) {
  if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    throw std::invalid_argument("connectivity must be 6, 18 or 26");
  if (nx < 0 || ny < 0 || nz < 0) throw std::invalid_argument("dimensions must not be negative");
  if (!classes.empty() && classes.size() != voxels.size())
    throw std::invalid_argument("classes must hold one value per voxel");
  const std::int64_t total = static_cast<std::int64_t>(nx) * ny * nz;
  if (total > std::numeric_limits<int>::max())
    throw std::invalid_argument("the grid has more voxels than a 32-bit index holds");
  // The vertex of every grid position, -1 for none.
  std::vector<int> vertexAt(static_cast<std::size_t>(total), -1);
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    const int v = voxels[i];
    if (v < 1 || v > total) throw std::invalid_argument("a voxel position lies outside the grid");
    if (vertexAt[v - 1] != -1) throw std::invalid_argument("a voxel position is listed twice");
    vertexAt[v - 1] = static_cast<int>(i);
  }
  // Every neighbour offset: the earlier ones and their mirror images.
  std::vector<Offset> offsets = earlier_neighbours(connectivity);
  const std::size_t half = offsets.size();
  for (std::size_t i = 0; i < half; ++i)
    offsets.push_back(Offset{-offsets[i].dx, -offsets[i].dy, -offsets[i].dz});
  Graph g;
  g.offsets.assign(voxels.size() + 1, 0);
  const std::int64_t slice = static_cast<std::int64_t>(nx) * ny;
  for (std::size_t i = 0; i < voxels.size(); ++i) {
    const std::int64_t v = voxels[i] - 1;
    const int x = static_cast<int>(v % nx), y = static_cast<int>((v / nx) % ny),
              z = static_cast<int>(v / slice);
    for (const Offset& o : offsets) {
      const int xx = x + o.dx, yy = y + o.dy, zz = z + o.dz;
      if (xx < 0 || xx >= nx || yy < 0 || yy >= ny || zz < 0 || zz >= nz) continue;
      const int u = vertexAt[static_cast<std::size_t>(xx + yy * static_cast<std::int64_t>(nx) +
                                                      zz * slice)];
      if (u < 0 || (!classes.empty() && classes[static_cast<std::size_t>(u)] != classes[i]))
        continue;
      g.neighbours.push_back(u);
    }
    g.offsets[i + 1] = g.neighbours.size();
  }
  return g;
}

Graph list_graph(const std::vector<std::vector<int>>& lists) {
  const int n = static_cast<int>(lists.size());
  const auto fail = [](int v, const std::string& what) {
    throw std::invalid_argument("vertex " + std::to_string(v + 1) + " " + what);
  };
  Graph g;
  g.offsets.assign(lists.size() + 1, 0);
  std::vector<char> seen(lists.size(), 0);
  for (int v = 0; v < n; ++v) {
    for (int u : lists[v]) {
      if (u < 0 || u >= n) fail(v, "has a neighbour outside 1.." + std::to_string(n));
      if (u == v) fail(v, "is its own neighbour");
      if (seen[u]) fail(v, "lists neighbour " + std::to_string(u + 1) + " twice");
      seen[u] = 1;
      g.neighbours.push_back(u);
    }
    for (int u : lists[v]) seen[u] = 0;
    g.offsets[v + 1] = g.neighbours.size();
  }
  // Every edge v -> u needs u -> v: looked up in u's list, sorted.
  std::vector<std::vector<int>> sorted = lists;
  for (auto& l : sorted) std::sort(l.begin(), l.end());
  for (int v = 0; v < n; ++v)
    for (int u : lists[v])
      if (!std::binary_search(sorted[u].begin(), sorted[u].end(), v))
        fail(v, "lists " + std::to_string(u + 1) + " as a neighbour, which does not list it back");
  return g;
}

}  // namespace corvel
