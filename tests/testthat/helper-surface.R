# Meshes made in the tests: a subdivided icosahedron on a sphere, and an
# independent labelling of mesh components by breadth-first search.

# The icosahedron subdivided `levels` times, its vertices pushed onto a
# sphere of `radius` mm: 10 * 4^levels + 2 vertices (642 for 3, 2562 for 4).
icosphere <- function(levels = 3L, radius = 50) {
  t <- (1 + sqrt(5)) / 2
  v <- rbind(c(-1, t, 0), c(1, t, 0), c(-1, -t, 0), c(1, -t, 0), c(0, -1, t), c(0, 1, t),
             c(0, -1, -t), c(0, 1, -t), c(t, 0, -1), c(t, 0, 1), c(-t, 0, -1), c(-t, 0, 1))
  f <- rbind(c(1, 12, 6), c(1, 6, 2), c(1, 2, 8), c(1, 8, 11), c(1, 11, 12), c(2, 6, 10), c(6, 12, 5),
             c(12, 11, 3), c(11, 8, 7), c(8, 2, 9), c(4, 10, 5), c(4, 5, 3), c(4, 3, 7), c(4, 7, 9),
             c(4, 9, 10), c(5, 10, 6), c(3, 5, 12), c(7, 3, 11), c(9, 7, 8), c(10, 9, 2))
  for (level in seq_len(levels)) {
    midpoints <- new.env()
    middle <- function(a, b) {
      key <- paste(min(a, b), max(a, b))
      if (!is.null(midpoints[[key]])) return(midpoints[[key]])
      v <<- rbind(v, (v[a, ] + v[b, ]) / 2)
      midpoints[[key]] <- nrow(v)
      nrow(v)
    }
    g <- matrix(0L, 4L * nrow(f), 3L)
    for (r in seq_len(nrow(f))) {
      a <- f[r, 1L]; b <- f[r, 2L]; c <- f[r, 3L]
      ab <- middle(a, b); bc <- middle(b, c); ca <- middle(c, a)
      g[4L * r - 3:0, ] <- rbind(c(a, ab, ca), c(b, bc, ab), c(c, ca, bc), c(ab, bc, ca))
    }
    f <- g
  }
  v <- radius * v / sqrt(rowSums(v^2))
  list(vertices = v, faces = matrix(as.integer(f), ncol = 3L))
}

# Components of the vertices where `on` is TRUE, joined along the sides of
# the triangles, by breadth-first search; numbered by decreasing size, ties
# by smallest vertex; 0 off.
bfs_components <- function(faces, on) {
  n <- length(on)
  pairs <- rbind(faces[, 1:2], faces[, 2:3], faces[, c(3, 1)])
  nb <- split(c(pairs[, 2], pairs[, 1]), factor(c(pairs[, 1], pairs[, 2]), levels = seq_len(n)))
  comp <- integer(n)
  k <- 0L
  for (s in which(on)) {
    if (comp[s] != 0L) next
    k <- k + 1L
    comp[s] <- k
    queue <- s
    while (length(queue) > 0L) {
      u <- queue[1L]
      queue <- queue[-1L]
      for (w in nb[[u]]) if (on[w] && comp[w] == 0L) { comp[w] <- k; queue <- c(queue, w) }
    }
  }
  if (k == 0L) return(comp)
  sizes <- tabulate(comp[comp > 0L], k)
  first <- vapply(seq_len(k), function(i) min(which(comp == i)), 1L)
  rank <- integer(k)
  rank[order(-sizes, first)] <- seq_len(k)
  out <- integer(n)
  out[comp > 0L] <- rank[comp[comp > 0L]]
  out
}

# Subjects' data over a mesh: noise, plus `shift` on the vertices `active`.
sphere_data <- function(n_vertices, subjects = 12L, active = integer(0), shift = 2, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(subjects * n_vertices), subjects, n_vertices)
  X[, active] <- X[, active] + shift
  X
}

# A new folder for a test's files, removed when the calling test ends.
scratch_dir <- function(env = parent.frame()) {
  dir <- tempfile("surface-")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE), list(dir = dir)), add = TRUE), envir = env)
  dir
}
