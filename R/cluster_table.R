# The cluster table: each cluster's bounds with its peak and centre of
# mass, and the table's data frame, printing and summary.

# The table's rows from the bounds of the sets: peak (the largest |z|, the
# first voxel on ties), its position, and the |z|-weighted centre of mass.
# With `effect` (the tested effect of every voxel), the columns effect_mean
# and effect_max (largest by absolute value, signed, the first voxel on
# ties) follow; without it (NULL) they are left out.
cluster_rows <- function(sets, ids, labels, stat, voxels, geometry, effect = NULL) {
  rest <- NULL
  if ("rest" %in% sets$set) {
    none <- matrix(NA_real_, 1L, 3L)
    rest <- table_frame(NA_integer_, sets[sets$set == "rest", ], NA_real_, matrix(NA_integer_, 1L, 3L), none, none)
    if (!is.null(effect)) rest <- cbind(rest, effect_mean = NA_real_, effect_max = NA_real_)
  }
  if (length(ids) == 0L) {
    none <- matrix(NA_real_, 0L, 3L)
    table <- table_frame(integer(0), sets[0L, ], double(0), matrix(integer(0), 0L, 3L), none, none)
    if (!is.null(effect)) table <- cbind(table, effect_mean = double(0), effect_max = double(0))
    return(list(table = table, rest = rest))
  }
  in_cluster <- which(!is.na(labels))
  lab <- labels[in_cluster]
  by_peak <- in_cluster[order(lab, -abs(stat[in_cluster]), voxels[in_cluster])]
  peaks <- by_peak[!duplicated(labels[by_peak])]
  peaks <- peaks[match(ids, labels[peaks])]
  peak_ijk <- arrayInd(voxels[peaks], geometry$dim)
  weight <- abs(stat[in_cluster])
  ijk <- arrayInd(voxels[in_cluster], geometry$dim)
  mass <- rowsum(cbind(ijk * weight, weight, ijk, 1), lab, reorder = TRUE)
  mass <- mass[match(ids, as.integer(rownames(mass))), , drop = FALSE]
  # a cluster whose |z| is 0 everywhere (given labels only) gets its centroid
  cog <- mass[, 1:3, drop = FALSE] / mass[, 4L]
  flat <- mass[, 4L] == 0
  cog[flat, ] <- mass[flat, 5:7, drop = FALSE] / mass[flat, 8L]
  peak_xyz <- to_world(peak_ijk, geometry)
  cog_xyz <- to_world(cog, geometry)
  bounds <- sets[match(as.character(ids), sets$set), ]
  table <- table_frame(ids, bounds, stat[peaks], peak_ijk, peak_xyz, cog_xyz)
  if (!is.null(effect)) {
    by_effect <- in_cluster[order(lab, -abs(effect[in_cluster]), voxels[in_cluster])]
    largest <- by_effect[!duplicated(labels[by_effect])]
    sums <- rowsum(cbind(effect[in_cluster], 1), lab, reorder = TRUE)
    sums <- sums[match(ids, as.integer(rownames(sums))), , drop = FALSE]
    table$effect_mean <- sums[, 1L] / sums[, 2L]
    table$effect_max <- effect[largest[match(ids, labels[largest])]]
  }
  list(table = table, rest = rest)
}

# ---- Local maxima ----

# Up to `peaks` local maxima of |z| in every cluster, at least
# `peak_distance` apart (in the units of the positions, millimetres unless
# the images have no sform or qform). A voxel is a local maximum when no
# voxel of its cluster adjacent to it under `connectivity` has a larger |z|.
# Each cluster's local maxima are taken in decreasing |z|, ties by smaller
# voxel index (the table's peak rule, so rank 1 is the table's peak), and
# one is kept when it is at least peak_distance from every one kept before,
# until `peaks` are kept. `p` holds the observed p-value of every voxel (row
# 1 of P). The column `voxel` is the peak's linear index in the image array
# (as in the result's `voxels`), for lookups in other images of the grid.
# NULL for peaks = 0.
cluster_peaks <- function(ids, labels, stat, voxels, geometry, p, connectivity, peaks, peak_distance) {
  if (peaks == 0L) return(NULL)
  dims <- geometry$dim
  in_cluster <- which(!is.na(labels))
  size <- abs(stat[in_cluster])
  label_volume <- integer(prod(dims))
  label_volume[voxels[in_cluster]] <- labels[in_cluster]
  size_volume <- double(prod(dims))
  size_volume[voxels[in_cluster]] <- size
  ijk <- arrayInd(voxels[in_cluster], dims)
  highest <- rep(TRUE, length(in_cluster))
  for (r in seq_len(nrow(neighbour_offsets(connectivity)))) {
    near <- sweep(ijk, 2L, neighbour_offsets(connectivity)[r, ], `+`)
    inside <- which(rowSums(near >= 1L & sweep(near, 2L, dims, `<=`)) == 3L)
    u <- (near[inside, , drop = FALSE] - 1L) %*% c(1, dims[1L], dims[1L] * dims[2L]) + 1
    beaten <- label_volume[u] == labels[in_cluster][inside] & size_volume[u] > size[inside]
    highest[inside[beaten]] <- FALSE
  }
  maxima <- in_cluster[highest]
  maxima <- maxima[order(match(labels[maxima], ids), -abs(stat[maxima]), voxels[maxima])]
  maxima_ijk <- arrayInd(voxels[maxima], dims)
  maxima_xyz <- to_world(maxima_ijk, geometry)
  kept <- greedy_peaks(labels[maxima], maxima_xyz, peaks, peak_distance)
  cluster <- labels[maxima][kept]
  data.frame(cluster = cluster, rank = stats::ave(seq_along(cluster), cluster, FUN = seq_along),
             peak = stat[maxima][kept], p = p[maxima][kept],
             i = maxima_ijk[kept, 1L], j = maxima_ijk[kept, 2L], k = maxima_ijk[kept, 3L],
             x = maxima_xyz[kept, 1L], y = maxima_xyz[kept, 2L], z = maxima_xyz[kept, 3L],
             voxel = voxels[maxima][kept], row.names = NULL)
}

# The offsets of a voxel's neighbours: sharing a face (6), a face or an
# edge (18), or a face, an edge or a corner (26).
neighbour_offsets <- function(connectivity) {
  offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  offsets[rowSums(abs(offsets)) %in% seq_len(c("6" = 1L, "18" = 2L, "26" = 3L)[[as.character(connectivity)]]), , drop = FALSE]
}

# Which candidates to keep, given in order of preference within each
# cluster: at most `peaks` of each cluster, each at least `distance` from
# the cluster's candidates kept before it.
greedy_peaks <- function(cluster, xyz, peaks, distance) {
  keep <- logical(length(cluster))
  for (rows in split(seq_along(cluster), cluster)) {
    kept <- integer(0)
    for (r in rows) {
      if (length(kept) == peaks) break
      gaps <- sqrt(colSums((t(xyz[kept, , drop = FALSE]) - xyz[r, ])^2))
      if (all(gaps >= distance)) kept <- c(kept, r)
    }
    keep[kept] <- TRUE
  }
  keep
}

table_frame <- function(ids, bounds, peak, ijk, xyz, cog) {
  data.frame(cluster = ids, size = bounds$size, TD = bounds$TD, TDP = bounds$TDP, exact = bounds$exact,
             peak = peak, i = ijk[, 1L], j = ijk[, 2L], k = ijk[, 3L],
             x = xyz[, 1L], y = xyz[, 2L], z = xyz[, 3L],
             cog_x = cog[, 1L], cog_y = cog[, 2L], cog_z = cog[, 3L], row.names = NULL)
}

#' A brain cluster table as a data frame
#'
#' @param x A result of [corvel_brain()].
#' @param row.names `NULL` or row names for the result.
#' @param optional Ignored; present for the generic.
#' @param rest Include the row of the rest of the mask (the voxels outside
#'   every cluster), last, with `cluster` `NA`?
#' @param what `"table"` (the default) for the cluster table, or
#'   `"regions"` for the clusters' atlas regions (a result given an `atlas`).
#' @param ... Ignored.
#' @return The cluster table: a data frame with the columns described in
#'   [corvel_brain()], one row per cluster in decreasing size, unrounded; or
#'   with `what = "regions"` the `regions` data frame.
#' @seealso [corvel_brain()], [print.corvel_brain()].
#' @export
as.data.frame.corvel_brain <- function(x, row.names = NULL, optional = FALSE, rest = TRUE, what = c("table", "regions"), ...) {
  check_flag(rest, "rest")
  what <- match.arg(what)
  if (what == "regions" && is.null(x$regions)) stop("the result has no regions: give corvel_brain() an 'atlas'", call. = FALSE)
  out <- if (what == "regions") x$regions else if (rest && !is.null(x$rest)) rbind(x$table, x$rest) else x$table
  rownames(out) <- row.names
  out
}

#' Print a brain cluster table
#'
#' Shows what the table is (subjects, voxels, the test that made the
#' p-values with its design, scheme, B and seed, the statistic, how the
#' clusters were formed, what TD means and in which units the positions
#' are) and the table itself, rounded for reading: TDP to 3 digits, z to 2,
#' the positions to 1. The row `rest` holds the voxels of the mask outside
#' every cluster. The lines fit 80 columns: the peak voxels (i, j, k), the
#' centres of mass and the effect sizes are shown with `wide = TRUE`, and
#' [as.data.frame.corvel_brain()] gives the whole table unrounded.
#'
#' @param x A result of [corvel_brain()].
#' @param max_rows Single whole number: the largest number of clusters shown
#'   (the largest ones).
#' @param wide Show the peak voxels (i, j, k), the centres of mass and the
#'   effect sizes in the table too (wider than 80 columns)?
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [summary.corvel_brain()], [plot.corvel_brain()].
#' @export
print.corvel_brain <- function(x, max_rows = 25L, wide = FALSE, ...) {
  if (!is_count(max_rows)) stop("'max_rows' must be a single non-negative whole number; got ", describe(max_rows), call. = FALSE)
  check_flag(wide, "wide")
  s <- x$settings
  g <- x$geometry
  cat(sprintf("Corvel cluster table: %s, %s in the mask\n", count_of(s$n, "subject"), count_of(length(x$voxels), "voxel")))
  header_line("grid", grid_words(g))
  header_line("test", test_words(s))
  header_line("z", s$statistic)
  header_line("clusters", formed_by(x))
  header_line("TD", sprintf("at least TD voxels of the cluster are active, with %s for all clusters at once (family \"%s\"); TDP = TD / size%s",
                            confidence_words(s$alpha, s$level, s$B), s$family, precision_words(s)))
  header_line("peak", if (wide) {
    sprintf("the z of largest |z|, at voxel (i, j, k), 1-based; x, y, z: its position and cog_x, cog_y, cog_z the centre of mass (weighted by |z|), %s%s",
            units_phrase(g), if (is.null(x$table$effect_mean)) "" else "; effect_mean, effect_max: the cluster's mean and largest tested effect, in the images' units")
  } else {
    sprintf("the z of largest |z|; x, y, z: its position, %s; print(x, wide = TRUE) adds the voxel, the centre of mass and the effects", units_phrase(g))
  })
  if (nrow(x$table) == 0L) cat("\n  no cluster\n")
  shown <- utils::head(x$table, max_rows)
  rows <- if (is.null(x$rest)) shown else rbind(shown, x$rest)
  if (nrow(rows) > 0L) {
    out <- data.frame(cluster = ifelse(is.na(rows$cluster), "rest", as.character(rows$cluster)), size = rows$size,
                      TD = rows$TD, TDP = sprintf("%.3f", rows$TDP), exact = rows$exact,
                      peak = blank_na(sprintf("%.2f", rows$peak), rows$peak),
                      stringsAsFactors = FALSE)
    if (wide) for (col in c("i", "j", "k")) out[[col]] <- blank_na(as.character(rows[[col]]), rows[[col]])
    positions <- c("x", "y", "z", if (wide) c("cog_x", "cog_y", "cog_z"))
    for (col in positions) out[[col]] <- blank_na(sprintf("%.1f", rows[[col]]), rows[[col]])
    if (wide && !is.null(rows$effect_mean)) {
      for (col in c("effect_mean", "effect_max")) out[[col]] <- blank_na(format(signif(rows[[col]], 3)), rows[[col]])
    }
    cat("\n")
    print(out, row.names = FALSE, right = TRUE)
  }
  if (nrow(x$table) > max_rows) cat(sprintf("  ... and %s (as.data.frame() gives them all)\n", count_of(nrow(x$table) - max_rows, "smaller cluster")))
  if (!is.null(x$regions) && nrow(shown) > 0L) {
    cat("\n  regions: atlas regions of each cluster (share of its voxels), with their TD\n")
    print_regions(x$regions, shown$cluster)
  }
  if (!all(rows$exact)) header_line("exact FALSE", "the search stopped before the end (at its budget, or when it stopped improving); TD is valid but may be below the exact bound")
  # a TDP-clusters result keeps the local maxima of the clusters it was made from
  if (!inherits(x, "corvel_tdp_clusters")) print_peaks(x, shown$cluster, wide)
  invisible(x)
}

# One line of a table's header, "  label: text", wrapped to 80 columns with
# its continuation lines indented.
header_line <- function(label, text) {
  writeLines(strwrap(sprintf("%s: %s", label, text), width = 78L, indent = 2L, exdent = 6L))
}

# The images' grid in words: its dimensions, the voxel size and the
# orientation.
grid_words <- function(g) {
  size <- paste(format(g$pixdim, digits = 3), collapse = " x ")
  sprintf("%s voxels%s%s", paste(g$dim, collapse = " x "),
          if (g$space == "voxel") "" else sprintf(" of %s mm", size),
          if (is.na(g$orientation)) "" else sprintf(", orientation %s", g$orientation))
}

# The test that made P, in words: what was tested, by which scheme, B and
# the seed; `data` names what the subjects gave (images, maps).
test_words <- function(s, data = "images") {
  seed <- if (is.null(s$seed) || is.na(s$seed)) "no seed (R's random state)" else sprintf("seed %d", s$seed)
  if (is.null(s$design)) return(sprintf("one-sample t of the subjects' %s, by sign flips; B = %d, %s", data, s$B, seed))
  scheme <- if (s$scheme == "permute") {
    paste0("Freedman-Lane permutations of the reduced model's residuals",
           if (length(unique(s$blocks)) < 2L) "" else sprintf(" within %d blocks", length(unique(s$blocks))))
  } else {
    "sign flips of the reduced model's residuals"
  }
  sprintf("t of %s in a %d x %d design%s, by %s; B = %d, %s", s$tested, nrow(s$design), ncol(s$design),
          if (is.null(s$formula)) "" else sprintf(" (%s)", s$formula), scheme, s$B, seed)
}

# The local maxima of the shown clusters, under each cluster's number, with
# the cluster's effect sizes when the table has them; the voxels (i, j, k)
# with `wide`.
print_peaks <- function(x, clusters, wide = FALSE) {
  if (is.null(x$peaks) || length(clusters) == 0L) return(invisible())
  s <- x$settings
  surface <- inherits(x, "corvel_surface")
  unit <- if (!surface && x$geometry$space == "voxel") "voxels" else "mm"
  cat("\n")
  header_line("local maxima", sprintf("up to %d per cluster, at least %s %s apart (rank 1 is the cluster's peak); p: the %s's observed p-value%s",
              s$peaks, format(s$peak_distance), unit, if (surface) "vertex" else "voxel",
              if (is.null(x$table$effect_mean)) "" else sprintf("; effect: the cluster's mean and largest tested effect, in the %s units", if (surface) "data's" else "images'")))
  for (r in match(clusters, x$table$cluster)) {
    id <- x$table$cluster[r]
    own <- x$peaks[x$peaks$cluster == id, , drop = FALSE]
    effect <- if (is.null(x$table$effect_mean)) "" else sprintf(" (effect: mean %s, max %s)", format(signif(x$table$effect_mean[r], 3)),
                                                               format(signif(x$table$effect_max[r], 3)))
    cat(sprintf("  cluster %d%s\n", id, effect))
    region <- if (is.null(own$region)) "" else paste0("  ", ifelse(is.na(own$region), "no region", own$region))
    voxel <- if (!wide) "" else if (surface) sprintf("  %s vertex %d", own$hemisphere, own$vertex) else sprintf("  voxel (%d, %d, %d)", own$i, own$j, own$k)
    cat(sprintf("    %d. z = %6.2f  p = %-9s%s  at (%.1f, %.1f, %.1f)%s\n", own$rank, own$peak,
                format(signif(own$p, 3)), voxel, own$x, own$y, own$z, region), sep = "")
  }
  invisible()
}

count_of <- function(n, what, plural = paste0(what, "s")) sprintf("%d %s", n, if (n == 1L) what else plural)

# "1 voxel is active", "3 voxels are active".
active_voxels <- function(n) {
  sprintf("%s %s active", count_of(n, "voxel"), if (n == 1L) "is" else "are")
}

blank_na <- function(text, values) ifelse(is.na(values), "", text)

formed_by <- function(x) {
  s <- x$settings
  if (isTRUE(s$clusters_given)) return(sprintf("%s (from 'clusters') with voxels in the mask", count_of(nrow(x$table), "given label")))
  if (!is.null(s$tdp)) return(sprintf("TDP clusters, the largest supra-threshold clusters with TDP >= %s, %s%s",
                                       format(s$tdp), joined_words(s$connectivity), if (isTRUE(s$split_signs)) ", signs apart" else ""))
  above <- switch(s$alternative, two.sided = if (s$split_signs) "z > %s and z < -%s apart" else "|z| > %s",
                  greater = "z > %s", less = "z < -%s")
  threshold <- if (is.null(s$p_threshold) || is.na(s$p_threshold)) format(s$threshold) else
    sprintf("%.2f (p < %s, %s)", s$threshold, format(s$p_threshold), if (s$alternative == "two.sided") "two-sided" else "one-sided")
  sprintf("%s, %s%s", gsub("%s", format(s$threshold), sub("%s", threshold, above, fixed = TRUE), fixed = TRUE), joined_words(s$connectivity),
          if (s$min_size > 1L) sprintf(", at least %s", if (identical(s$connectivity, "mesh")) count_of(s$min_size, "vertex", "vertices") else count_of(s$min_size, "voxel")) else "")
}

# The TD line's note on a fit of P held in single precision (see
# corvel_fit()); nothing for the default.
precision_words <- function(s) {
  if (identical(s$precision, "single")) "; the bounds are those of P with every p-value rounded up to single precision" else ""
}

# How neighbours are joined into clusters: a grid's connectivity (6, 18 or
# 26), or "mesh" for the edges of a surface mesh.
joined_words <- function(connectivity) {
  if (identical(connectivity, "mesh")) "joined along mesh edges" else sprintf("%d-connectivity", connectivity)
}

units_phrase <- function(geometry) {
  switch(geometry$space,
         sform = "in millimetres from the sform",
         qform = "in millimetres from the qform (the images have no sform)",
         voxel = if (is.null(geometry$header)) "in voxel units (the images carry no NIfTI header)"
                 else "in voxel units (the images have neither an sform nor a qform)")
}

#' Summarise a brain cluster table
#'
#' States what the table shows in words: the data, the geometry, the
#' clusters, and for the largest clusters with a bound above 0 how many of
#' their voxels are active at least; how many clusters have no claim, what
#' the rest of the mask holds, and whether every bound is exact.
#'
#' @param object A result of [corvel_brain()].
#' @param x A result of `summary()` on a [corvel_brain()] result.
#' @param ... Ignored.
#' @return `summary()` returns a list of class `"summary.corvel_brain"`
#'   with the elements `subjects`, `voxels` (in the mask), `dim`, `pixdim`,
#'   `space`, `orientation`, `B`, `clusters` (their number), `in_clusters`
#'   (voxels in clusters), `claimed` (clusters with TD > 0), `TD` (the sum of
#'   the clusters' TD), `exact` (all bounds exact), `confidence`,
#'   `seconds` and `statement`, the sentences its `print()` method shows.
#'   `print()` returns `x` invisibly.
#' @seealso [print.corvel_brain()], [corvel_brain()].
#' @export
summary.corvel_brain <- function(object, ...) {
  x <- object
  s <- x$settings
  g <- x$geometry
  tab <- x$table
  confidence <- 1 - s$level
  where <- function(r) {
    unit <- if (g$space == "voxel") "" else " mm"
    sprintf("(%.1f, %.1f, %.1f)%s", tab$x[r], tab$y[r], tab$z[r], unit)
  }
  claims <- which(tab$TD > 0)
  lines <- vapply(utils::head(claims, 5L), function(r) {
    sprintf("Cluster %d (%s, peak z = %.2f at %s): at least %s, TDP >= %.3f.",
            tab$cluster[r], count_of(tab$size[r], "voxel"), tab$peak[r], where(r), active_voxels(tab$TD[r]), tab$TDP[r])
  }, "")
  if (length(claims) > 5L) lines <- c(lines, sprintf("%d more clusters have TD > 0.", length(claims) - 5L))
  none <- nrow(tab) - length(claims)
  if (none > 0L) lines <- c(lines, sprintf("%d of the %d clusters have TD = 0: no active voxel can be claimed in them.", none, nrow(tab)))
  if (nrow(tab) == 0L) lines <- "There is no cluster."
  if (!is.null(x$rest)) lines <- c(lines, sprintf("The %s of the mask outside every cluster %s at least %s.",
                                                  count_of(x$rest$size, "voxel"), if (x$rest$size == 1L) "holds" else "hold",
                                                  count_of(x$rest$TD, "active voxel")))
  rows <- as.data.frame(x)
  exact <- all(rows$exact)
  statement <- c(
    sprintf("%s, %s in the mask (grid %s, voxels %s, positions %s%s).",
            count_of(s$n, "subject"), count_of(length(x$voxels), "voxel"), paste(g$dim, collapse = " x "), paste(format(g$pixdim, digits = 3), collapse = " x "),
            units_phrase(g), if (is.na(g$orientation)) "" else paste0(", orientation ", g$orientation)),
    sprintf("Clusters: %s; %s with %s.", formed_by(x), count_of(nrow(tab), "cluster"), count_of(sum(tab$size), "voxel")),
    sprintf("With %s, simultaneously for every cluster and any other set of these voxels:",
            confidence_words(s$alpha, s$level, s$B)),
    lines,
    if (exact) "Every bound is the exact closed-testing bound." else
      sprintf("%d bounds are valid but may be below the exact bound: their search stopped before the end (at its budget, or when it stopped improving).", sum(!rows$exact)))
  structure(list(subjects = s$n, voxels = length(x$voxels), dim = g$dim, pixdim = g$pixdim, space = g$space,
                 orientation = g$orientation, B = s$B, clusters = nrow(tab), in_clusters = sum(tab$size),
                 claimed = length(claims), TD = sum(tab$TD), exact = exact, confidence = confidence,
                 seconds = x$seconds, statement = statement),
            class = "summary.corvel_brain")
}

#' @rdname summary.corvel_brain
#' @export
print.summary.corvel_brain <- function(x, ...) {
  cat("Corvel brain clusters\n\n")
  writeLines(strwrap(x$statement, width = 0.9 * getOption("width"), exdent = 2))
  invisible(x)
}
