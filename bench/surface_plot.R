# Benchmark of plot() on a surface result: one hemisphere of 163842
# vertices (327680 triangles, an icosahedron subdivided 7 times, squashed
# and ridged), drawn in a lateral and a medial view to PNG at 80 and 150
# dpi, and both hemispheres in the two views; the vertices of a cap form a
# cluster.
#
#   Rscript bench/surface_plot.R [--quick] [--lib DIR]
#
# --quick: 40962 vertices (6 subdivisions).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

subdivisions <- if (quick) 6L else 7L

sphere <- function(k) {
  g <- (1 + sqrt(5)) / 2
  v <- rbind(c(-1, g, 0), c(1, g, 0), c(-1, -g, 0), c(1, -g, 0), c(0, -1, g), c(0, 1, g),
             c(0, -1, -g), c(0, 1, -g), c(g, 0, -1), c(g, 0, 1), c(-g, 0, -1), c(-g, 0, 1))
  f <- rbind(c(1, 12, 6), c(1, 6, 2), c(1, 2, 8), c(1, 8, 11), c(1, 11, 12), c(2, 6, 10), c(6, 12, 5),
             c(12, 11, 3), c(11, 8, 7), c(8, 2, 9), c(4, 10, 5), c(4, 5, 3), c(4, 3, 7), c(4, 7, 9),
             c(4, 9, 10), c(5, 10, 6), c(3, 5, 12), c(7, 3, 11), c(9, 7, 8), c(10, 9, 2))
  v <- v / sqrt(rowSums(v^2))
  for (i in seq_len(k)) {
    n <- nrow(v)
    m <- nrow(f)
    from <- c(f[, 1], f[, 2], f[, 3])
    to <- c(f[, 2], f[, 3], f[, 1])
    key <- (pmin(from, to) - 1) * n + pmax(from, to)
    edges <- unique(key)
    middle <- n + match(key, edges)
    mid <- v[(edges - 1) %/% n + 1, ] + v[(edges - 1) %% n + 1, ]
    v <- rbind(v, mid / sqrt(rowSums(mid^2)))
    a <- middle[1:m]
    b <- middle[m + 1:m]
    c <- middle[2 * m + 1:m]
    f <- rbind(cbind(f[, 1], a, c), cbind(f[, 2], b, a), cbind(f[, 3], c, b), cbind(a, b, c))
  }
  storage.mode(f) <- "integer"
  list(unit = v, faces = unname(f))
}

s <- sphere(subdivisions)
u <- s$unit
n <- nrow(u)
ridge <- 1 + 0.04 * sin(10 * atan2(u[, 3], u[, 2])) + 0.02 * sin(23 * u[, 2]) * cos(17 * u[, 3])
lh <- cbind((u[, 1] * ifelse(u[, 1] < 0, 30, 12) - 42) * ridge, 70 * u[, 2] * ridge, 50 * u[, 3] * ridge)
rh <- cbind(-lh[, 1], lh[, 2:3])
labels <- ifelse(u[, 1] < -0.5 & u[, 2] > 0.3, 1L, NA_integer_)
res <- structure(list(table = data.frame(cluster = 1L, hemisphere = "lh", size = sum(labels %in% 1L), TD = 1L, TDP = 0.7, peak = 4),
                      labels = c(labels, rep(NA_integer_, n)), hemisphere = rep(c("lh", "rh"), each = n),
                      vertices = rep(seq_len(n), 2L), stat = ifelse(c(labels, rep(NA, n)) %in% 1L, 4, 0),
                      surface = list(lh = list(vertices = lh, faces = s$faces, n = n), rh = list(vertices = rh, faces = s$faces, n = n)),
                      settings = list(threshold = 3.1)), class = "corvel_surface")

drawing <- function(dpi, hemispheres) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 8, height = 6, units = "in", res = dpi)
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  measure(plot(res, hemispheres = hemispheres))$seconds
}

cat(sprintf("plot() of a surface result: %d vertices, %d triangles per hemisphere\n", n, nrow(s$faces)))
rows <- expand.grid(dpi = c(80, 150), hemispheres = c("lh", "lh and rh"), stringsAsFactors = FALSE)
rows$seconds <- mapply(function(dpi, h) drawing(dpi, if (h == "lh") "lh" else c("lh", "rh")), rows$dpi, rows$hemispheres)
print(rows, row.names = FALSE, digits = 3)
