# Slices through the clusters of a brain result, drawn with base graphics in
# world millimetres on an underlay, TDP on a colour scale for each sign.

#' Plot the clusters of a brain cluster table
#'
#' Draws the clusters over an underlay with base graphics, in millimetres
#' from the images' sform (else qform), in the neurological convention: the
#' subject's right on the right of axial and coronal views, anterior on the
#' right of sagittal views, superior and anterior up. Each view is marked
#' with its orientation letters (L/R, A/P, S/I). Images with neither an
#' sform nor a qform are drawn on their voxel grid as stored, with axes in
#' voxel units that say so and no orientation letters.
#'
#' The clusters are coloured by their TDP on continuous scales, warm for
#' voxels of positive z and cool for voxels of negative z, with a colour bar
#' for each; clusters whose TDP is 0 are outlined, not coloured.
#'
#' `type = "slices"` (the default) draws three orthogonal slices (axial,
#' coronal, sagittal) through the peak of one cluster, with cross-hairs at
#' the peak. `type = "montage"` draws the axial slices through the peaks of
#' all clusters, from inferior to superior, each cluster's number at its
#' peak (with clusters at more than 36 heights, the 36 slices through the
#' largest clusters, as the title says). For a result of [corvel_tdp_clusters()] the title names its TDP
#' level.
#'
#' @param x A result of [corvel_brain()] (or of [corvel_tdp_clusters()] on
#'   one).
#' @param cluster For `type = "slices"`, the cluster to centre on: its
#'   number in the table (by default the largest). With no cluster at all,
#'   the slices go through the voxel of largest |z|.
#' @param type `"slices"` (the default) or `"montage"`.
#' @param underlay `NULL` (the default) for the subjects' mean image over
#'   the mask, or an anatomical image on the images' grid: a 3D array or a
#'   3D NIfTI file of the images' dimensions and, when both carry one, the
#'   same sform or qform (an image of another grid must be resampled to the
#'   images' grid first).
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [corvel_brain()], [brain_map()].
#' @importFrom graphics abline axis box contour image layout lcm mtext par plot.new plot.window rect text
#' @importFrom grDevices colorRampPalette gray.colors
#' @export
plot.corvel_brain <- function(x, cluster = NULL, type = c("slices", "montage"), underlay = NULL, ...) {
  type <- match.arg(type)
  tab <- x$table
  if (!is.null(cluster) && !(is_count(cluster) && cluster %in% tab$cluster)) stop("'cluster' must be the number of a cluster of the table (", describe(tab$cluster), "); got ", describe(cluster), call. = FALSE)
  if (!is.null(cluster) && type == "montage") stop("'cluster' is for type = \"slices\": a montage shows every cluster; leave 'cluster' out", call. = FALSE)
  g <- x$geometry
  layers <- plot_layers(x, underlay_volume(x, underlay))
  layers$note <- if (!is.null(underlay)) "the given image" else if (is.null(x$mean)) "|z| (the result keeps no mean image)" else "the subjects' mean image"
  view <- world_axes(g)
  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  if (type == "slices") plot_slices(x, cluster, layers, view) else plot_montage(x, layers, view)
  invisible(x)
}

# ---- What is drawn ----

# The underlay as an array of the images' dimensions: the subjects' mean
# over the mask (NA outside it), or a given image checked against the grid.
underlay_volume <- function(x, underlay) {
  g <- x$geometry
  if (is.null(underlay)) {
    volume <- array(NA_real_, g$dim)
    volume[x$voxels] <- if (is.null(x$mean)) abs(x$stat) else x$mean
    return(volume)
  }
  if (is.character(underlay)) underlay <- read_image(underlay, "underlay")
  if (!is.array(underlay) || !(is.numeric(underlay) || is.logical(underlay))) stop("'underlay' must be NULL, a 3D array or a 3D NIfTI file; got ", describe_image(underlay), call. = FALSE)
  d <- dim(underlay)
  if (length(d) == 4L && d[4L] == 1L) d <- d[1:3]
  if (length(d) != 3L || !identical(as.integer(d), as.integer(g$dim))) stop(sprintf("'underlay' has dimensions %s but the images have %s: resample it to the images' grid (%s voxels of %s mm) first", paste(dim(underlay), collapse = " x "), paste(g$dim, collapse = " x "), paste(g$dim, collapse = " x "), paste(format(g$pixdim, digits = 3), collapse = " x ")), call. = FALSE)
  given <- read_mask(underlay, g, "underlay")
  volume <- array(as.double(given$values), g$dim)
  volume[!is.finite(volume)] <- NA_real_
  volume
}

# The volumes a view draws: the underlay, the TDP of each voxel of a
# cluster of TDP > 0 by the sign of its z, and the voxels of clusters of
# TDP 0; with the peaks of the clusters.
plot_layers <- function(x, under) {
  g <- x$geometry
  tab <- x$table
  tdp <- rep(NA_real_, length(x$voxels))
  inside <- !is.na(x$labels)
  tdp[inside] <- tab$TDP[match(x$labels[inside], tab$cluster)]
  positive <- array(NA_real_, g$dim)
  negative <- array(NA_real_, g$dim)
  zero <- array(0, g$dim)
  coloured <- inside & tdp > 0
  up <- coloured & x$stat >= 0
  positive[x$voxels[up]] <- tdp[up]
  negative[x$voxels[coloured & !up]] <- tdp[coloured & !up]
  zero[x$voxels[inside & tdp == 0]] <- 1
  range <- stats::quantile(under, c(0.02, 0.98), na.rm = TRUE, names = FALSE)
  if (!all(is.finite(range))) range <- c(0, 1)
  if (range[2L] <= range[1L]) range <- range[1L] + c(-1, 1)
  list(under = pmin(pmax(under, range[1L]), range[2L]), range = range, positive = positive, negative = negative,
       zero = zero, any_zero = any(zero > 0), signs = c(positive = any(up), negative = any(coloured & !up)))
}

warm_colours <- function(n = 100L) colorRampPalette(c("#7F0000", "#D7301F", "#FC8D59", "#FDD49E", "#FFFFB2"))(n)
cool_colours <- function(n = 100L) colorRampPalette(c("#08306B", "#2171B5", "#6BAED6", "#9ECAE1", "#E0FFFF"))(n)
outline_colour <- "#39D353"

# ---- Geometry of the views ----

# For each world axis (x, y, z in millimetres, RAS), the voxel axis that
# runs along it (the largest entry of the sform's column), and whether the
# images carry world positions at all. An oblique grid whose axes cannot be
# matched one to one is drawn as stored.
world_axes <- function(g) {
  voxel_axis <- 1:3
  if (g$space != "voxel") {
    rotation <- abs(g$xform[1:3, 1:3])
    matched <- apply(rotation, 1L, which.max)
    if (length(unique(matched)) == 3L) voxel_axis <- matched
  }
  list(voxel_axis = voxel_axis, mm = g$space != "voxel")
}

# The world position along world axis `w` of every voxel along its voxel
# axis, the other voxel positions held at `at`.
axis_positions <- function(g, view, w, at) {
  a <- view$voxel_axis[w]
  points <- matrix(at, g$dim[a], 3L, byrow = TRUE)
  points[, a] <- seq_len(g$dim[a])
  to_world(points, g)[, w]
}

# A slice of `volume` through `at`, normal to world axis `normal`, as a
# matrix over the world axes `across` (rows, drawn left to right) and `up`
# (columns, drawn bottom to top), with their positions, increasing.
world_slice <- function(volume, g, view, at, across, up, normal) {
  va <- view$voxel_axis
  index <- lapply(g$dim, seq_len)
  index[[va[normal]]] <- at[va[normal]]
  values <- do.call(`[`, c(list(volume), index, list(drop = FALSE)))
  kept <- setdiff(1:3, va[normal])
  dim(values) <- g$dim[kept]
  if (kept[1L] != va[across]) values <- t(values)
  u <- axis_positions(g, view, across, at)
  v <- axis_positions(g, view, up, at)
  rows <- order(u)
  cols <- order(v)
  list(u = u[rows], v = v[cols], values = values[rows, cols, drop = FALSE])
}

axis_name <- function(view, w) {
  if (view$mm) return(sprintf("%s (mm)", c("x", "y", "z")[w]))
  sprintf("%s (voxels: the images have no mm)", c("i", "j", "k")[w])
}

# One view: the underlay, the coloured clusters, outlines of TDP-0
# clusters, mm ticks and orientation letters.
draw_view <- function(layers, g, view, at, across, up, normal, main, peak = NULL, cex = 1) {
  slice <- function(volume) world_slice(volume, g, view, at, across, up, normal)
  under <- slice(layers$under)
  step <- function(p) if (length(p) > 1L) min(diff(p)) else 1
  xlim <- range(under$u) + c(-1, 1) * step(under$u) / 2
  ylim <- range(under$v) + c(-1, 1) * step(under$v) / 2
  plot.new()
  plot.window(xlim, ylim, asp = 1, xaxs = "i", yaxs = "i")
  usr <- par("usr")
  rect(usr[1L], usr[3L], usr[2L], usr[4L], col = "black", border = NA)
  image(under$u, under$v, under$values, col = gray.colors(64, start = 0, end = 1), zlim = layers$range, add = TRUE,
        useRaster = FALSE)
  if (layers$signs[["positive"]]) image(under$u, under$v, slice(layers$positive)$values, col = warm_colours(), zlim = c(0, 1), add = TRUE)
  if (layers$signs[["negative"]]) image(under$u, under$v, slice(layers$negative)$values, col = cool_colours(), zlim = c(0, 1), add = TRUE)
  if (layers$any_zero) {
    zero <- slice(layers$zero)$values
    # a border of zeros closes the outline at the slice's edge, and keeps a
    # slice that lies wholly inside such clusters from being one flat level
    pad <- function(p) c(p[1L] - step(p), p, p[length(p)] + step(p))
    framed <- matrix(0, nrow(zero) + 2L, ncol(zero) + 2L)
    framed[seq_len(nrow(zero)) + 1L, seq_len(ncol(zero)) + 1L] <- zero
    if (any(zero > 0)) contour(pad(under$u), pad(under$v), framed, levels = 0.5, drawlabels = FALSE, add = TRUE, col = outline_colour, lwd = 1.5)
  }
  if (!is.null(peak)) abline(v = peak[across], h = peak[up], col = "#FFFFFF", lty = 3)
  axis(1, cex.axis = 0.8 * cex)
  axis(2, cex.axis = 0.8 * cex, las = 1)
  box()
  mtext(axis_name(view, across), side = 1, line = 1.8, cex = 0.7 * cex)
  mtext(axis_name(view, up), side = 2, line = 2.2, cex = 0.7 * cex)
  mtext(main, side = 3, line = 0.4, cex = 0.8 * cex)
  if (view$mm) orientation_letters(usr, across, up, cex)
}

# NIfTI world axes point right, anterior and superior.
orientation_letters <- function(usr, across, up, cex) {
  low <- c("L", "P", "I")
  high <- c("R", "A", "S")
  dx <- 0.05 * (usr[2L] - usr[1L])
  dy <- 0.05 * (usr[4L] - usr[3L])
  mid <- c(mean(usr[1:2]), mean(usr[3:4]))
  text(c(usr[1L] + dx, usr[2L] - dx), mid[2L], c(low[across], high[across]), col = "#FFD700", font = 2, cex = 1.1 * cex)
  text(mid[1L], c(usr[3L] + dy, usr[4L] - dy), c(low[up], high[up]), col = "#FFD700", font = 2, cex = 1.1 * cex)
}

# The colour bars, one for each sign drawn, and the key of the TDP-0
# clusters: an outline, or a box of `zero_fill` where they are filled.
draw_colour_bars <- function(layers, zero_fill = NA) {
  signs <- names(layers$signs)[layers$signs]
  if (length(signs) == 0L) signs <- "positive"
  plot.new()
  plot.window(xlim = c(0, 2 * length(signs)), ylim = c(-0.35, 1.12))
  steps <- seq(0, 1, length.out = 101L)
  for (s in seq_along(signs)) {
    colours <- if (signs[s] == "positive") warm_colours() else cool_colours()
    left <- 2 * (s - 1) + 0.3
    rect(left, steps[-101L], left + 0.6, steps[-1L], col = colours, border = NA)
    rect(left, 0, left + 0.6, 1)
    axis(4, at = seq(0, 1, by = 0.2), pos = left + 0.6, las = 1, cex.axis = 0.75, mgp = c(3, 0.4, 0), tcl = -0.3)
    text(left + 0.3, 1.07, if (signs[s] == "positive") "z > 0" else "z < 0", cex = 0.8)
  }
  text(length(signs), -0.08, "TDP (lower bound)", cex = 0.8)
  if (layers$any_zero) {
    rect(0.3, -0.3, 0.9, -0.2, col = zero_fill, border = outline_colour, lwd = 2)
    text(1, -0.25, "TDP 0", adj = 0, cex = 0.75)
  }
}

peak_of_cluster <- function(x, row) c(x$table$i[row], x$table$j[row], x$table$k[row])

level_note <- function(x) {
  if (inherits(x, "corvel_tdp_clusters") && !is.null(x$settings$tdp)) sprintf("TDP clusters at level %s; ", format(x$settings$tdp)) else ""
}

# ---- The two layouts ----

plot_slices <- function(x, cluster, layers, view) {
  tab <- x$table
  g <- x$geometry
  if (nrow(tab) > 0L) {
    row <- if (is.null(cluster)) 1L else match(cluster, tab$cluster)
    at <- peak_of_cluster(x, row)
    main <- sprintf("%scluster %d: %s, TD %d, TDP >= %.3f, peak z %.2f", level_note(x), tab$cluster[row],
                    count_of(tab$size[row], "voxel"), tab$TD[row], tab$TDP[row], tab$peak[row])
  } else {
    at <- as.vector(arrayInd(x$voxels[which.max(abs(x$stat))], g$dim))
    main <- sprintf("%sno cluster: slices through the largest |z|", level_note(x))
  }
  peak <- as.vector(to_world(matrix(at, 1L), g))
  layout(matrix(1:4, 1L), widths = c(1, 1, 1, lcm(3.2)))
  par(mar = c(3, 3.6, 2, 0.6), oma = c(1.5, 0, 2, 0), mgp = c(1.8, 0.5, 0))
  panels <- list(list(across = 1L, up = 2L, normal = 3L, name = "axial"),
                 list(across = 1L, up = 3L, normal = 2L, name = "coronal"),
                 list(across = 2L, up = 3L, normal = 1L, name = "sagittal"))
  for (p in panels) {
    title <- if (view$mm) sprintf("%s, %s = %.0f mm", p$name, c("x", "y", "z")[p$normal], peak[p$normal]) else sprintf("%s = %d", c("i", "j", "k")[p$normal], at[p$normal])
    draw_view(layers, g, view, at, p$across, p$up, p$normal, title, peak = peak)
  }
  par(mar = c(3, 0.5, 2, 2.5))
  draw_colour_bars(layers)
  mtext(main, outer = TRUE, side = 3, line = 0.3)
  mtext(sprintf("underlay: %s; dotted: the peak", layers$note), outer = TRUE, side = 1, line = 0.3, cex = 0.7)
}

montage_slices <- 36L

plot_montage <- function(x, layers, view) {
  tab <- x$table
  g <- x$geometry
  axial <- view$voxel_axis[3L]
  peaks <- if (nrow(tab) > 0L) cbind(tab$i, tab$j, tab$k) else matrix(arrayInd(x$voxels[which.max(abs(x$stat))], g$dim), 1L)
  # beyond a legible number of panels, the slices through the largest
  # clusters (the table's first rows)
  slabs <- unique(peaks[, axial])
  shown <- min(length(slabs), montage_slices)
  slabs <- slabs[seq_len(shown)]
  centre <- peaks[1L, ]
  positions <- vapply(slabs, function(s) { p <- centre; p[axial] <- s; to_world(matrix(p, 1L), g)[, 3L] }, 0)
  slabs <- slabs[order(positions)]
  n <- length(slabs)
  columns <- ceiling(sqrt(n))
  rows <- ceiling(n / columns)
  cells <- matrix(c(seq_len(n), rep(0L, rows * columns - n)), rows, columns, byrow = TRUE)
  layout(cbind(cells, n + 1L), widths = c(rep(1, columns), lcm(3.2)))
  # many small panels: narrower margins, smaller text
  scale <- if (rows > 2L) 0.8 else 1
  par(mar = if (rows > 2L) c(2.4, 3, 1.6, 0.3) else c(3, 3.6, 2, 0.6), oma = c(1.5, 0, 2, 0), mgp = c(1.8, 0.5, 0))
  for (s in slabs) {
    at <- centre
    at[axial] <- s
    here <- which(peaks[, axial] == s)
    height <- to_world(matrix(at, 1L), g)[, 3L]
    name <- if (nrow(tab) > 0L) paste("cluster", paste(tab$cluster[here], collapse = ", ")) else "largest |z|"
    title <- if (view$mm) sprintf("z = %.0f mm", height) else sprintf("k = %d", s)
    # small panels name their clusters by the numbers at the peaks alone
    if (rows <= 2L) title <- paste0(title, ": ", name)
    draw_view(layers, g, view, at, 1L, 2L, 3L, title, cex = scale)
    if (nrow(tab) > 0L) {
      world <- to_world(peaks[here, , drop = FALSE], g)
      text(world[, 1L], world[, 2L], tab$cluster[here], col = "white", font = 2, cex = 0.9 * scale)
    }
  }
  par(mar = c(3, 0.5, 2, 2.5))
  draw_colour_bars(layers)
  clusters <- if (shown < length(unique(peaks[, axial]))) sprintf("%d of %s (the slices through the largest)", sum(peaks[, axial] %in% slabs), count_of(nrow(tab), "cluster")) else count_of(nrow(tab), "cluster")
  main <- if (nrow(tab) > 0L) sprintf("%saxial slices through the peaks of %s", level_note(x), clusters) else sprintf("%sno cluster: the axial slice through the largest |z|", level_note(x))
  mtext(main, outer = TRUE, side = 3, line = 0.3)
  mtext(sprintf("underlay: %s; numbers: the clusters at their peaks", layers$note), outer = TRUE, side = 1, line = 0.3, cex = 0.7)
}
