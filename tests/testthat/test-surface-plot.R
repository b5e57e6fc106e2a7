# Surface results built by hand on an icosahedral sphere, drawn with plot().

# An icosahedron subdivided k times onto the unit sphere: 10 * 4^k + 2
# vertices, faces wound counter-clockwise seen from outside.
plot_sphere <- function(k) {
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
    ends <- cbind((edges - 1) %/% n + 1, (edges - 1) %% n + 1)
    mid <- v[ends[, 1], ] + v[ends[, 2], ]
    v <- rbind(v, mid / sqrt(rowSums(mid^2)))
    a <- middle[1:m]
    b <- middle[m + 1:m]
    c <- middle[2 * m + 1:m]
    f <- rbind(cbind(f[, 1], a, c), cbind(f[, 2], b, a), cbind(f[, 3], c, b), cbind(a, b, c))
  }
  storage.mode(f) <- "integer"
  list(unit = v, faces = unname(f))
}

# Two hemispheres from one sphere: squashed, flatter on the medial side,
# ridged so that the shading shows, the left at x < 0 and the right its
# mirror image (so its faces wind the other way). The medial wall (u1 >
# 0.85 in the sphere's coordinates) is outside the mask. Clusters: 1 on the
# left lateral side, in front (z > 0, TDP 0.8), 2 on the right medial side
# (z < 0, TDP 0.4), 3 on top of the left hemisphere (TDP 0).
plot_result <- function(k = 4L, clusters = TRUE) {
  sphere <- plot_sphere(k)
  u <- sphere$unit
  ridge <- 1 + 0.04 * sin(10 * atan2(u[, 3], u[, 2]))
  x <- u[, 1] * ifelse(u[, 1] < 0, 30, 12) * ridge - 42
  lh <- cbind(x, 70 * u[, 2] * ridge, 50 * u[, 3] * ridge)
  rh <- cbind(-x, lh[, 2:3])
  n <- nrow(u)
  kept <- which(u[, 1] < 0.85)
  label <- rep(NA_integer_, n)
  if (clusters) {
    label[u[, 1] < -0.3 & u[, 2] > 0.6] <- 1L
    label[u[, 3] > 0.9] <- 3L
  }
  label_rh <- rep(NA_integer_, n)
  if (clusters) label_rh[u[, 1] > 0.5 & u[, 1] < 0.85 & u[, 3] < 0] <- 2L
  set.seed(3)
  labels <- c(label[kept], label_rh[kept])
  stat <- stats::rnorm(length(labels))
  stat[labels %in% c(1L, 3L)] <- 4
  stat[labels %in% 2L] <- -4
  table <- data.frame(cluster = 1:3, hemisphere = c("lh", "rh", "lh"), size = tabulate(labels, 3L),
                      TD = 0L, TDP = c(0.8, 0.4, 0), peak = c(4, -4, 4))
  if (!clusters) table <- table[0, ]
  structure(list(table = table, labels = labels, hemisphere = rep(c("lh", "rh"), each = length(kept)),
                 vertices = rep(kept, 2L), stat = stat,
                 surface = list(lh = list(vertices = lh, faces = sphere$faces, n = n),
                                rh = list(vertices = rh, faces = sphere$faces, n = n)),
                 settings = list(threshold = 3.1)), class = "corvel_surface")
}

# Counts of the pixels of each hue in each panel of a PNG of `res` drawn in
# lateral (top row) and medial (bottom row) views of lh (left column) and rh
# (right column), with their mean position across the panel (0 at its left
# edge, 1 at its right); the colour bars' column (3.2 cm) is left out.
panel_hues <- function(res, ...) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 640, height = 480, res = 72)
  tryCatch(plot(res, ...), finally = grDevices::dev.off())
  image <- png::readPNG(file)
  r <- image[, , 1]
  g <- image[, , 2]
  b <- image[, , 3]
  hues <- list(warm = r - b > 0.1 & r >= g, cool = b - r > 0.15 & b > g, green = g - r > 0.25 & g > b,
               ground = pmax(r, g, b) < 0.05)
  width <- ncol(r) - 100L
  rows <- list(lateral = 1:(nrow(r) %/% 2), medial = (nrow(r) %/% 2 + 1):nrow(r))
  columns <- list(lh = 1:(width %/% 2), rh = (width %/% 2 + 1):width)
  counts <- NULL
  for (view in names(rows)) for (h in names(columns)) for (hue in names(hues)) {
    seen <- which(hues[[hue]][rows[[view]], columns[[h]]], arr.ind = TRUE)
    counts <- rbind(counts, data.frame(view = view, hemisphere = h, hue = hue, pixels = nrow(seen),
                                       across = mean(seen[, 2L]) / length(columns[[h]])))
  }
  counts
}

test_that("plot() draws each kind of colouring in every view, for one or both hemispheres and TDP-cluster results", {
  res <- plot_result(3L)
  drawn <- function(...) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    expect_invisible(plot(...))
  }
  for (what in c("tdp", "clusters", "z")) {
    expect_identical(drawn(res, what = what), res)
    drawn(res, what = what, views = c("lateral", "medial", "dorsal", "ventral", "anterior", "posterior"), hemispheres = "rh")
  }
  # a single surface, given alone: the left hemisphere's columns
  keep <- res$hemisphere == "lh"
  single <- res
  single[c("labels", "stat", "vertices")] <- lapply(res[c("labels", "stat", "vertices")], `[`, keep)
  single$hemisphere <- rep("surface", sum(keep))
  single$surface <- list(surface = res$surface$lh)
  drawn(single, views = "lateral")
  expect_identical(Corvel:::view_title("surface", "lateral", Corvel:::hemisphere_side("surface", single$surface$surface$vertices)), "surface lateral (from -x)")
  tdp <- res
  tdp$settings$tdp <- 0.5
  class(tdp) <- c("corvel_tdp_clusters", "corvel_surface")
  drawn(tdp, what = "tdp")
  expect_match(Corvel:::surface_main(tdp, "tdp", list()), "^TDP clusters at level 0.5; TDP \\(lower bound\\) of 3 clusters$")
  # no threshold recorded: z over the whole mask
  res$settings$threshold <- NA_real_
  drawn(res, what = "z")
})

test_that("each cluster shows in its colour in the views that face it and nowhere else, whichever way the faces wind", {
  skip_if_not_installed("png")
  res <- plot_result(4L)
  # cluster 1 (warm) faces left from lh, 2 (cool) faces left from rh's
  # medial side, 3 (TDP 0, green) lies on top of lh; rh is lh mirrored, so
  # its faces wind clockwise seen from outside
  expected <- rbind(data.frame(view = "lateral", hemisphere = "lh", hue = c("warm", "green")),
                    data.frame(view = "medial", hemisphere = "lh", hue = "green"),
                    data.frame(view = "medial", hemisphere = "rh", hue = "cool"))
  key <- function(d) paste(d$view, d$hemisphere, d$hue)
  coloured <- function(counts) counts[counts$pixels > 0 & counts$hue != "ground", ]
  flipped <- res
  flipped$surface$lh$faces <- res$surface$lh$faces[, c(1, 3, 2)]
  flipped$surface$rh$faces <- res$surface$rh$faces[, c(1, 3, 2)]
  for (case in list(as_made = res, flipped = flipped)) {
    seen <- coloured(panel_hues(case))
    expect_setequal(key(seen), key(expected))
    expect_true(all(seen$pixels > 300))
    # cluster 1 is anterior: on the left seen from the left
    expect_lt(seen$across[key(seen) == "lateral lh warm"], 0.5)
  }
  # with the medial wall cut out, lh is open: the far side must stay hidden
  # behind the near side, and the inside show through the hole
  open <- res
  u <- plot_sphere(4L)$unit
  wall <- which(u[, 1] >= 0.85)
  faces <- res$surface$lh$faces
  open$surface$lh$faces <- faces[!(faces[, 1] %in% wall | faces[, 2] %in% wall | faces[, 3] %in% wall), ]
  counts <- panel_hues(open)
  seen <- coloured(counts)
  expect_setequal(key(seen), key(expected))
  expect_true(all(seen$pixels > 300))
  closed <- panel_hues(res)
  ground <- function(counts) counts$pixels[counts$view == "medial" & counts$hemisphere == "lh" & counts$hue == "ground"]
  expect_lt(abs(ground(counts) - ground(closed)), 0.01 * ground(closed))
  # no cluster: the meshes in grey only, in any colouring
  none <- plot_result(4L, clusters = FALSE)
  for (what in c("tdp", "clusters")) expect_identical(nrow(coloured(panel_hues(none, what = what))), 0L)
})

test_that("plot() refuses bad choices of colouring, view and hemisphere, naming the choices", {
  res <- plot_result(2L)
  cases <- list(
    list(list(what = "area"), "'what' must be one of \"tdp\", \"clusters\", \"z\"; got \"area\""),
    list(list(what = c("tdp", "z")), "'what' must be one of .*; got \"tdp\", \"z\""),
    list(list(what = 1), "'what' must be one of"),
    list(list(views = "front"), "'views' must be distinct names among \"lateral\", \"medial\", \"dorsal\", \"ventral\", \"anterior\", \"posterior\"; got \"front\""),
    list(list(views = c("lateral", "lateral")), "'views' must be distinct names among"),
    list(list(views = character(0)), "'views' must be distinct names among .*; got a character vector of length 0"),
    list(list(hemispheres = "left"), "'hemispheres' must be distinct names of the result's surfaces \\(\"lh\", \"rh\"\\); got \"left\""),
    list(list(hemispheres = c("rh", "rh")), "'hemispheres' must be distinct names"),
    list(list(hemispheres = NA), "'hemispheres' must be distinct names")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) expect_error(do.call(plot, c(list(res), case[[1]])), case[[2]], label = deparse(case[[1]]))
})
