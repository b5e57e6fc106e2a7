#ifndef CORVEL_CLUSTERS_H
#define CORVEL_CLUSTERS_H

// Connected components of the voxels of a 3D grid, the clusters of a
// thresholded brain map, and the neighbour graphs of hypotheses. Plain C++:
// the R entry points that use them are in interface_data.cpp and
// interface.cpp.
#include <cstddef>
#include <vector>

namespace corvel {

// Labels of the connected components of the voxels of an nx x ny x nz grid
// stored in column-major order (i fastest, then j, then k), as R stores a 3D
// array. Voxels with classes[v] != 0 take part; two neighbours join the same
// component when their classes are equal, so voxels of class 1 and class 2
// side by side stay apart. Neighbours share a face (connectivity 6), a face
// or an edge (18), or a face, an edge or a corner (26).
//
// The result holds, for every voxel, 0 outside every component and otherwise
// the component's label: 1 for the largest, 2 for the next, and so on, ties
// in size going to the component whose first voxel (smallest index) comes
// first. Components of fewer than min_size voxels get 0 and no label.
// Throws std::invalid_argument for a connectivity other than 6, 18 or 26,
// a min_size below 1, negative dimensions, or a classes vector whose size
// is not nx * ny * nz.
std::vector<int> label_clusters(const std::vector<int>& classes, int nx, int ny, int nz,
                                int connectivity, int min_size);

// Labels of the connected components of the vertices 0..n-1 of a graph
// given by its edges (from[e], to[e]), n = classes.size(), in the order and
// with the min_size of label_clusters(): vertices with classes[v] != 0 take
// part, and an edge joins its ends when their classes are equal. Throws
// std::invalid_argument for a min_size below 1, edge lists of different
// lengths or an edge end outside 0..n-1.
std::vector<int> label_edge_clusters(const std::vector<int>& classes, const std::vector<int>& from,
                                     const std::vector<int>& to, int min_size);

// A graph over vertices 0..n-1 as neighbour lists: the neighbours of v are
// neighbours[offsets[v]] .. neighbours[offsets[v + 1] - 1].
struct Graph {
  std::vector<std::size_t> offsets;  // n + 1 entries, offsets[0] = 0
  std::vector<int> neighbours;
  int vertices() const { return static_cast<int>(offsets.size()) - 1; }
};

// The graph of the voxels listed in `voxels` (1-based positions in an
// nx x ny x nz grid in column-major order, distinct), vertex i being
// voxels[i]: two of them are neighbours when they are adjacent with the
// given connectivity and, when `classes` is not empty, their classes (one
// per vertex) are equal. Throws std::invalid_argument for a connectivity
// other than 6, 18 or 26, a position outside the grid, a repeated one, or a
// classes vector of another size than voxels.
Graph grid_graph(const std::vector<int>& voxels, int nx, int ny, int nz, int connectivity,
                 const std::vector<int>& classes);

// The graph of n vertices with the neighbour lists given (0-based). Throws
// std::invalid_argument, naming the vertex, for a neighbour outside
// 0..n-1, a vertex its own neighbour, a neighbour listed twice, or an edge
// listed in one direction only.
Graph list_graph(const std::vector<std::vector<int>>& lists);

}  // namespace corvel

#endif
