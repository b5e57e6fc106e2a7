# Views of a surface result: each hemisphere's mesh drawn with base graphics
# by a painter's algorithm, flat-shaded, clusters coloured by TDP on the
# scales of the volume plot.

#' Plot a surface result on its meshes
#'
#' Draws each hemisphere's mesh, seen from each of `views`, with base
#' graphics: the triangles facing the viewer are drawn from the farthest to
#' the nearest, each shaded by the angle of its normal to the direction of
#' view, so that the shape of the surface reads. Views are orthographic.
#' Each panel is titled with its hemisphere and view ("left lateral", ...)
#' and marked with orientation letters (L/R, A/P, S/I) at the ends of both
#' its axes.
#'
#' With `what = "tdp"` (the default) the vertices of clusters are coloured
#' by their cluster's TDP on the scales of the volume plot, warm for
#' vertices of positive z and cool for vertices of negative z, with a
#' colour bar for each; clusters whose TDP is 0 are drawn in the plot's
#' outline colour. With `what = "clusters"` each cluster has its own colour,
#' with a key. With `what = "z"` the z value of every vertex whose |z|
#' reaches the clusters' threshold is drawn on a signed scale (all vertices
#' of the mask when the result has no threshold). Vertices outside every
#' cluster (or below the threshold) are light grey; vertices outside the
#' mask, such as the medial wall, darker grey. Each triangle takes the mean
#' colour of its three vertices.
#'
#' The lateral view of the left hemisphere ("lh") looks at it from the left
#' (-x), the medial view from the right (+x); for the right hemisphere
#' ("rh") the reverse. Dorsal and ventral views look from above (+z) and
#' below (-z) with anterior up; anterior and posterior views from +y and -y.
#' A single surface (named "surface") is taken as a left hemisphere when
#' the mean x of its vertices is negative or zero and as a right one
#' otherwise, and its panel titles say from which side it is seen.
#'
#' For a result of [corvel_tdp_clusters()] the title names its TDP level.
#'
#' @param x A result of `corvel_surface()` (or of [corvel_tdp_clusters()] on
#'   one).
#' @param what `"tdp"` (the default), `"clusters"` or `"z"`: what colours
#'   the vertices.
#' @param views A character vector of views, each one of `"lateral"`,
#'   `"medial"`, `"dorsal"`, `"ventral"`, `"anterior"` and `"posterior"`,
#'   without repeats; by default the lateral and the medial view.
#' @param hemispheres A character vector of names of `x$surface` (`"lh"`,
#'   `"rh"` or `"surface"`), without repeats: the meshes drawn, by default
#'   all of them.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [corvel_tdp_clusters()], [plot.corvel_brain()].
#' @importFrom graphics layout lcm mtext par plot.new plot.window polygon rect text
#' @importFrom grDevices col2rgb rgb hcl
#' @export
plot.corvel_surface <- function(x, what = c("tdp", "clusters", "z"), views = c("lateral", "medial"), hemispheres = names(x$surface), ...) {
  if (missing(what)) what <- "tdp"
  if (!(is.character(what) && length(what) == 1L && what %in% surface_kinds)) stop("'what' must be one of ", quoted_list(surface_kinds), "; got ", describe(what), call. = FALSE)
  if (!(is.character(views) && length(views) >= 1L && all(views %in% names(surface_cameras)) && !anyDuplicated(views))) stop("'views' must be distinct names among ", quoted_list(names(surface_cameras)), "; got ", describe(views), call. = FALSE)
  if (!(is.character(hemispheres) && length(hemispheres) >= 1L && all(hemispheres %in% names(x$surface)) && !anyDuplicated(hemispheres))) stop("'hemispheres' must be distinct names of the result's surfaces (", quoted_list(names(x$surface)), "); got ", describe(hemispheres), call. = FALSE)
  scale <- surface_scale(x, what, x$hemisphere %in% hemispheres)
  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  columns <- if (length(hemispheres) > 1L) length(hemispheres) else ceiling(sqrt(length(views)))
  rows <- if (length(hemispheres) > 1L) length(views) else ceiling(length(views) / columns)
  panels <- length(views) * length(hemispheres)
  # with two hemispheres, one column each and one row per view
  cells <- matrix(c(seq_len(panels), rep(0L, rows * columns - panels)), rows, columns, byrow = length(hemispheres) == 1L)
  layout(cbind(cells, panels + 1L), widths = c(rep(1, columns), lcm(3.2)))
  par(mar = c(0.4, 0.4, 1.6, 0.4), oma = c(1.5, 0, 2, 0))
  for (h in hemispheres) {
    mesh <- x$surface[[h]]
    colours <- vertex_colours(x, h, mesh$n, scale)
    side <- hemisphere_side(h, mesh$vertices)
    closed <- closed_orientation(mesh$faces, mesh$n, mesh$vertices)
    for (v in views) draw_mesh_view(mesh, colours, surface_camera(v, side), closed, view_title(h, v, side))
  }
  par(mar = c(3, 0.5, 2, 2.5))
  if (what == "tdp") draw_colour_bars(scale, zero_fill = outline_colour)
  if (what == "z") draw_z_bar(scale)
  if (what == "clusters") draw_cluster_key(scale)
  mtext(surface_main(x, what, scale), outer = TRUE, side = 3, line = 0.3)
  mtext(scale$note, outer = TRUE, side = 1, line = 0.3, cex = 0.7)
  invisible(x)
}

surface_kinds <- c("tdp", "clusters", "z")

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

# ---- Colours of the vertices ----

# Shades of grey for the vertices of the mask outside every cluster and for
# the vertices outside the mask, as red, green and blue in [0, 1].
grey_inside <- c(0.78, 0.78, 0.78)
grey_outside <- c(0.52, 0.52, 0.52)

rgb_of <- function(colours) t(col2rgb(colours)) / 255

# What colours the vertices, for every hemisphere alike: per column of P,
# its colour as red, green and blue (NA rows for the grey of the mask); and
# what the colour bar or key needs for the columns `drawn`.
surface_scale <- function(x, what, drawn) {
  tab <- x$table
  m <- length(x$hemisphere)
  colour <- matrix(NA_real_, m, 3L)
  row <- match(x$labels, tab$cluster)
  inside <- !is.na(row)
  if (what == "tdp") {
    tdp <- tab$TDP[row]
    coloured <- inside & tdp > 0
    up <- coloured & x$stat >= 0
    down <- coloured & !up
    colour[up, ] <- rgb_of(warm_colours())[colour_step(tdp[up]), ]
    colour[down, ] <- rgb_of(cool_colours())[colour_step(tdp[down]), ]
    zero <- inside & tdp == 0
    colour[zero, ] <- rep(rgb_of(outline_colour), each = sum(zero))
    note <- "light grey: vertices outside every cluster; dark grey: outside the mask"
    return(list(colour = colour, signs = c(positive = any(up & drawn), negative = any(down & drawn)), any_zero = any(zero & drawn), note = note))
  }
  if (what == "clusters") {
    palette <- cluster_palette(nrow(tab))
    colour[inside, ] <- rgb_of(palette)[row[inside], ]
    note <- "light grey: vertices outside every cluster; dark grey: outside the mask"
    shown <- sort(unique(row[inside & drawn]))
    return(list(colour = colour, clusters = tab$cluster[shown], palette = palette[shown], note = note))
  }
  threshold <- x$settings$threshold
  if (is.null(threshold) || !is.finite(threshold)) threshold <- 0
  z <- x$stat
  top <- max(c(abs(z[drawn & is.finite(z)]), threshold))
  if (top <= threshold) top <- threshold + 1
  shown <- is.finite(z) & abs(z) >= threshold
  step <- function(value) colour_step((abs(value) - threshold) / (top - threshold))
  up <- shown & z >= 0
  down <- shown & z < 0
  colour[up, ] <- rgb_of(warm_colours())[step(z[up]), ]
  colour[down, ] <- rgb_of(cool_colours())[step(z[down]), ]
  note <- if (threshold > 0) sprintf("light grey: |z| < %.2f; dark grey: outside the mask", threshold) else "dark grey: outside the mask"
  list(colour = colour, threshold = threshold, top = top, note = note)
}

# The colour of each value in [0, 1] among the scales' 100, binned as
# image() bins them over zlim = c(0, 1) in the volume plot.
colour_step <- function(p) findInterval(p, seq(0, 1, length.out = 101L), left.open = TRUE, rightmost.closed = TRUE)

# Distinct colours for clusters 1, 2, ...: hues a golden angle apart, so
# that clusters of neighbouring numbers differ most, in two lightnesses.
cluster_palette <- function(n) {
  k <- seq_len(n) - 1
  hcl(h = (15 + 137.508 * k) %% 360, c = 85, l = ifelse(k %% 2 == 0, 62, 48))
}

# The colour of every vertex of hemisphere `h` (n rows of red, green and
# blue): the scale's colour for the columns of P on it, grey elsewhere.
vertex_colours <- function(x, h, n, scale) {
  colours <- matrix(grey_outside, n, 3L, byrow = TRUE)
  on <- which(x$hemisphere == h)
  given <- scale$colour[on, , drop = FALSE]
  grey <- is.na(given[, 1L])
  given[grey, ] <- rep(grey_inside, each = sum(grey))
  colours[x$vertices[on], ] <- given
  colours
}

# ---- Views of a mesh ----

# The direction from the surface towards the viewer and the direction drawn
# upwards, for a left hemisphere (side -1); lateral and medial views swap
# for a right one (side +1).
surface_cameras <- list(lateral = list(toward = c(-1, 0, 0), up = c(0, 0, 1)),
                        medial = list(toward = c(1, 0, 0), up = c(0, 0, 1)),
                        dorsal = list(toward = c(0, 0, 1), up = c(0, 1, 0)),
                        ventral = list(toward = c(0, 0, -1), up = c(0, 1, 0)),
                        anterior = list(toward = c(0, 1, 0), up = c(0, 0, 1)),
                        posterior = list(toward = c(0, -1, 0), up = c(0, 0, 1)))

cross3 <- function(a, b) c(a[2L] * b[3L] - a[3L] * b[2L], a[3L] * b[1L] - a[1L] * b[3L], a[1L] * b[2L] - a[2L] * b[1L])

# A view's three unit vectors: towards the viewer, up and right on the
# screen (right = forward x up, so that the picture is not mirrored).
surface_camera <- function(view, side) {
  camera <- surface_cameras[[view]]
  if (side > 0 && view %in% c("lateral", "medial")) camera$toward <- -camera$toward
  camera$right <- cross3(-camera$toward, camera$up)
  camera
}

hemisphere_side <- function(h, vertices) {
  if (h == "lh") return(-1)
  if (h == "rh") return(1)
  if (mean(vertices[, 1L]) > 0) 1 else -1
}

view_title <- function(h, view, side) {
  if (h %in% c("lh", "rh")) return(sprintf("%s %s", if (side < 0) "left" else "right", view))
  from <- c(lateral = if (side < 0) "-x" else "+x", medial = if (side < 0) "+x" else "-x", dorsal = "+z", ventral = "-z", anterior = "+y", posterior = "-y")
  sprintf("%s %s (from %s)", h, view, from[[view]])
}

# For a closed mesh whose triangles all wind the same way, +1 when they wind
# counter-clockwise seen from outside and -1 when clockwise: the sign of the
# enclosed volume. NA for any other mesh (open, or wound both ways), whose
# back faces may be seen and cannot be culled.
closed_orientation <- function(faces, n, vertices) {
  directed <- (c(faces[, 1L], faces[, 2L], faces[, 3L]) - 1) * n + c(faces[, 2L], faces[, 3L], faces[, 1L])
  reversed <- (c(faces[, 2L], faces[, 3L], faces[, 1L]) - 1) * n + c(faces[, 1L], faces[, 2L], faces[, 3L])
  if (anyDuplicated(directed) || !all(reversed %in% directed)) return(NA_real_)
  a <- vertices[faces[, 1L], , drop = FALSE]
  b <- vertices[faces[, 2L], , drop = FALSE]
  c <- vertices[faces[, 3L], , drop = FALSE]
  volume <- sum(a[, 1L] * (b[, 2L] * c[, 3L] - b[, 3L] * c[, 2L]) + a[, 2L] * (b[, 3L] * c[, 1L] - b[, 1L] * c[, 3L]) +
                a[, 3L] * (b[, 1L] * c[, 2L] - b[, 2L] * c[, 1L]))
  if (volume < 0) -1 else 1
}

# One panel: the triangles facing the viewer (every triangle, when the mesh
# cannot be culled) in one polygon() call, far to near, each in the mean
# colour of its vertices times its shade.
draw_mesh_view <- function(mesh, colours, camera, orientation, title) {
  p <- mesh$vertices
  f <- mesh$faces
  toward <- as.vector(p %*% camera$toward)
  across <- as.vector(p %*% camera$right)
  upward <- as.vector(p %*% camera$up)
  e1 <- p[f[, 2L], , drop = FALSE] - p[f[, 1L], , drop = FALSE]
  e2 <- p[f[, 3L], , drop = FALSE] - p[f[, 1L], , drop = FALSE]
  normal <- cbind(e1[, 2L] * e2[, 3L] - e1[, 3L] * e2[, 2L], e1[, 3L] * e2[, 1L] - e1[, 1L] * e2[, 3L],
                  e1[, 1L] * e2[, 2L] - e1[, 2L] * e2[, 1L])
  facing <- as.vector(normal %*% camera$toward) / sqrt(rowSums(normal^2))
  facing[!is.finite(facing)] <- 0
  if (is.na(orientation)) {
    facing <- abs(facing)
    kept <- seq_len(nrow(f))
  } else {
    facing <- orientation * facing
    kept <- which(facing > 0)
  }
  depth <- toward[f[kept, 1L]] + toward[f[kept, 2L]] + toward[f[kept, 3L]]
  kept <- kept[order(depth)]
  corners <- function(values) rbind(values[f[kept, 1L]], values[f[kept, 2L]], values[f[kept, 3L]], NA)
  shade <- 0.3 + 0.7 * facing[kept]
  mean_colour <- function(k) pmin(1, shade * (colours[f[kept, 1L], k] + colours[f[kept, 2L], k] + colours[f[kept, 3L], k]) / 3)
  fill <- rgb(mean_colour(1L), mean_colour(2L), mean_colour(3L))
  plot.new()
  # room around the mesh for the orientation letters; the black ground
  # hugs the mesh whatever the shape of the panel
  pad <- 0.08 * max(diff(range(across)), diff(range(upward)))
  box <- c(range(across) + c(-1, 1) * pad, range(upward) + c(-1, 1) * pad)
  plot.window(box[1:2], box[3:4], asp = 1, xaxs = "i", yaxs = "i")
  rect(box[1L], box[3L], box[2L], box[4L], col = "black", border = NA)
  polygon(as.vector(corners(across)), as.vector(corners(upward)), col = fill, border = NA)
  text(mean(box[1:2]), box[4L], title, pos = 3L, xpd = NA, cex = 1.15)
  view_letters(box, pad, camera)
}

# The orientation letters at the ends of both screen axes: world axes point
# right, anterior and superior.
view_letters <- function(box, pad, camera) {
  ends <- function(direction) {
    axis <- which(direction != 0)
    marks <- c(c("L", "P", "I")[axis], c("R", "A", "S")[axis])
    if (direction[axis] > 0) marks else rev(marks)
  }
  mid <- c(mean(box[1:2]), mean(box[3:4]))
  text(box[1:2] + c(1, -1) * pad / 2, mid[2L], ends(camera$right), col = "white", font = 2, cex = 0.9)
  text(mid[1L], box[3:4] + c(1, -1) * pad / 2, ends(camera$up), col = "white", font = 2, cex = 0.9)
}

# ---- Keys and titles ----

# The signed z scale: the cool half below, the warm half above, |z| from
# the threshold (the dark end) to the largest |z| (the light end).
draw_z_bar <- function(scale) {
  plot.new()
  plot.window(xlim = c(0, 2), ylim = c(-1.12, 1.12))
  steps <- seq(0, 1, length.out = 101L)
  gap <- if (scale$threshold > 0) 0.08 else 0
  rect(0.3, gap + (1 - gap) * steps[-101L], 0.9, gap + (1 - gap) * steps[-1L], col = warm_colours(), border = NA)
  rect(0.3, -gap - (1 - gap) * steps[-101L], 0.9, -gap - (1 - gap) * steps[-1L], col = cool_colours(), border = NA)
  rect(0.3, -1, 0.9, 1)
  values <- pretty(c(scale$threshold, scale$top), n = 4L)
  # ticks between the ends, none so close to an end that their labels meet
  position <- function(value) gap + (1 - gap) * (value - scale$threshold) / (scale$top - scale$threshold)
  inner <- values[position(values) > gap + 0.1 & position(values) < 0.9]
  values <- c(scale$threshold, inner, scale$top)
  at <- position(values)
  labels <- format(signif(values, 3))
  graphics::axis(4, at = c(at, -at), labels = c(labels, paste0("-", labels)), pos = 0.9, las = 1, cex.axis = 0.7, mgp = c(3, 0.4, 0), tcl = -0.3)
  text(1, 1.08, "z", cex = 0.8)
}

# The colours of the clusters drawn, the first 24 by number.
draw_cluster_key <- function(scale) {
  plot.new()
  shown <- min(length(scale$clusters), 24L)
  plot.window(xlim = c(0, 2), ylim = c(25, 0))
  if (shown == 0L) {
    text(1, 1, "no cluster", cex = 0.8)
    return(invisible())
  }
  rows <- seq_len(shown)
  rect(0.2, rows - 0.4, 0.7, rows + 0.4, col = scale$palette[rows], border = NA)
  text(0.85, rows, scale$clusters[rows], adj = 0, cex = 0.95)
  text(1, 0, "cluster", cex = 0.95)
  if (length(scale$clusters) > shown) text(1, 25, sprintf("+ %d more", length(scale$clusters) - shown), cex = 0.7)
}

surface_main <- function(x, what, scale) {
  n <- nrow(x$table)
  if (what == "z") return(sprintf("%sz per vertex%s", level_note(x), if (scale$threshold > 0) sprintf(", where |z| >= %.2f", scale$threshold) else ""))
  if (n == 0L) return(sprintf("%sno cluster", level_note(x)))
  if (what == "clusters") return(sprintf("%s%s", level_note(x), count_of(n, "cluster")))
  sprintf("%sTDP (lower bound) of %s", level_note(x), count_of(n, "cluster"))
}
