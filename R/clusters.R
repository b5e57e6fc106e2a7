# Cluster formation: the classes of the statistics from the threshold, the
# labelling of connected voxels, and the order and sets of the clusters. Only
# the labelling knows the geometry (the voxel grid and its connectivity);
# the classes before it and the order and sets after it take labels of any
# hypotheses.

#' Clusters of a statistic image
#'
#' Labels the connected components of the voxels of a 3D statistic image
#' above a threshold, largest first. The labelling runs in C++ (union-find
#' over the grid, linear in the number of voxels).
#'
#' Ties in size go to the cluster whose first voxel in storage order (i
#' fastest, then j, then k) comes first, so the labels are the same from one
#' run to the next.
#'
#' @param stat The statistic: a 3D numeric array, or a 3D NIfTI file.
#' @param mask `NULL` (the default) for every voxel where `stat` is finite,
#'   or a 3D array or NIfTI file of the dimensions of `stat`, non-zero,
#'   non-NA or `TRUE` inside. Voxels outside it belong to no cluster.
#' @param threshold Single non-negative number: voxels with |stat| above it
#'   (stat above it for `"greater"`, below -threshold for `"less"`) form
#'   the clusters. A threshold between 0 and 1 warns, as it is more likely a
#'   p-value than a z value.
#' @param p_threshold `NULL` (the default), or the threshold as a p-value,
#'   converted as [corvel_brain()] does; give `threshold` or `p_threshold`.
#' @inheritParams corvel_brain
#' @return An integer array of the dimensions of `stat`: 0 outside every
#'   cluster, else the cluster's number, 1 for the largest. When `stat` is a
#'   NIfTI image (or file), the result is one too, with its header.
#' @seealso [corvel_brain()], which bounds the true discoveries in them.
#' @examples
#' stat <- array(0, c(6, 6, 3))
#' stat[1:2, 1:2, 1] <- 4      # 4 voxels
#' stat[4, 4, 2] <- -5         # 1 voxel
#' stat[5, 5, 3] <- 3.5        # touches the previous one at a corner
#' table(brain_clusters(stat, threshold = 3))
#' table(brain_clusters(stat, threshold = 3, connectivity = 6))
#' table(brain_clusters(stat, threshold = 3, alternative = "greater"))
#' @export
brain_clusters <- function(stat, mask = NULL, threshold, connectivity = 26L, min_size = 1L,
                           alternative = c("two.sided", "greater", "less"), split_signs = FALSE,
                           p_threshold = NULL) {
  alternative <- match.arg(alternative)
  if (is.null(p_threshold) && missing(threshold)) stop("give 'threshold' (a z value) or 'p_threshold' (a p-value)", call. = FALSE)
  if (!is.null(p_threshold)) threshold <- p_to_threshold(p_threshold, alternative, !missing(threshold))
  check_cluster_arguments(threshold, connectivity, min_size, alternative, split_signs)
  if (is.null(p_threshold)) warn_p_threshold(threshold, alternative)
  if (is.character(stat)) stat <- read_image(stat, "stat")
  refuse_rgb(stat, "stat")
  if (!is.numeric(stat) || length(dim(stat)) != 3L) stop("'stat' must be a 3D numeric array or a 3D NIfTI file; got ", describe_image(stat), call. = FALSE)
  geometry <- image_geometry(stat)
  inside <- if (is.null(mask)) is.finite(stat) else mask_array(read_mask(mask, geometry), geometry)
  labels <- label_volume(stat, inside, threshold, connectivity, min_size, alternative, split_signs)
  if (is.null(geometry$header)) labels else RNifti::asNifti(labels, reference = geometry$header)
}

# ---- Arguments of threshold clusters ----

# The arguments that shape threshold clusters, checked as corvel_brain() and
# brain_clusters() both take them; a NULL connectivity (a mesh's edges) is
# not checked.
check_cluster_arguments <- function(threshold, connectivity, min_size, alternative, split_signs) {
  check_threshold(threshold)
  if (!is.null(connectivity)) check_connectivity(connectivity)
  check_min_size(min_size)
  check_flag(split_signs, "split_signs")
  if (split_signs && alternative != "two.sided") stop("'split_signs' = TRUE needs alternative = \"two.sided\"; got alternative = \"", alternative, "\"", call. = FALSE)
}

check_threshold <- function(threshold) {
  if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold) || threshold < 0) stop("'threshold' must be a single non-negative number (a z value); got ", describe(threshold), call. = FALSE)
}

# A threshold between 0 and 1 is most likely a p-value (clusters "at
# p < 0.001"), which taken as a z value would join nearly every voxel of one
# sign into one cluster: the warning names the z value of that p-value in
# the tested direction.
warn_p_threshold <- function(threshold, alternative) {
  if (threshold <= 0 || threshold >= 1) return(invisible(FALSE))
  p <- format(threshold)
  two <- alternative == "two.sided"
  z <- if (two) stats::qnorm(1 - threshold / 2) else stats::qnorm(1 - threshold)
  warning(sprintf("'threshold' = %s is taken as a z value (clusters of %s > %s); if it is a p-value, its %s z value is threshold = %s (qnorm(1 - %s%s)): give it as p_threshold = %s",
                  p, if (two) "|z|" else if (alternative == "greater") "z" else "-z", p,
                  if (two) "two-sided" else "one-sided", format(round(z, 2), nsmall = 2), p, if (two) " / 2" else "", p),
          call. = FALSE)
  invisible(TRUE)
}

# The z threshold of a threshold given as a p-value: one-sided for
# "greater" and "less", two-sided for "two.sided", converted exactly.
# `threshold_given` says whether the caller also set 'threshold'.
p_to_threshold <- function(p_threshold, alternative, threshold_given) {
  if (!is.numeric(p_threshold) || length(p_threshold) != 1L || !is.finite(p_threshold) || p_threshold <= 0 || p_threshold >= 1) stop("'p_threshold' must be NULL or a single number strictly between 0 and 1 (a p-value); got ", describe(p_threshold), call. = FALSE)
  if (threshold_given) stop("give either 'threshold' (a z value) or 'p_threshold' (a p-value), not both", call. = FALSE)
  if (alternative == "two.sided") stats::qnorm(p_threshold / 2, lower.tail = FALSE) else stats::qnorm(p_threshold, lower.tail = FALSE)
}

check_connectivity <- function(connectivity) {
  if (!is.numeric(connectivity) || length(connectivity) != 1L || !connectivity %in% c(6, 18, 26)) stop("'connectivity' must be 6, 18 or 26; got ", describe(connectivity), call. = FALSE)
}

check_min_size <- function(min_size) {
  if (!is_count(min_size) || min_size < 1) stop("'min_size' must be a single whole number of at least 1; got ", describe(min_size), call. = FALSE)
}

# ---- Classes from the threshold ----

# The class of each statistic in the labelling: 1 above the threshold (and
# below -threshold, unless split_signs), 2 below -threshold with
# split_signs, 0 otherwise and for NA.
cluster_classes <- function(stat, threshold, alternative, split_signs) {
  up <- !is.na(stat) & stat > threshold
  down <- !is.na(stat) & stat < -threshold
  switch(alternative,
         two.sided = up + (if (split_signs) 2L else 1L) * down,
         greater = up + 0L,
         less = down + 0L)
}

# ---- Labelling on the voxel grid ----

# Cluster labels over a 3D volume of statistics, 0 outside the clusters.
label_volume <- function(stat, inside, threshold, connectivity, min_size, alternative, split_signs) {
  classes <- cluster_classes(stat, threshold, alternative, split_signs)
  classes[!inside] <- 0L
  .corvel_label_clusters(as.integer(classes), as.integer(dim(stat)), as.integer(connectivity), as.integer(min_size))
}

# The cluster labels of the voxels at the linear indices `voxels` of a
# volume of dimensions dims, from their statistics alone, 0 outside the
# clusters: only the classes are spread over the volume.
label_voxels <- function(stat, voxels, dims, threshold, connectivity, min_size, alternative, split_signs) {
  classes <- integer(prod(dims))
  classes[voxels] <- cluster_classes(stat, threshold, alternative, split_signs)
  .corvel_label_clusters(classes, as.integer(dims), as.integer(connectivity), as.integer(min_size))[voxels]
}

# What the tree of supra-threshold clusters of a brain result depends on:
# its voxels on the grid, the connectivity and whether signs are apart.
grid_key <- function(brain) {
  list(voxels = brain$voxels, dim = brain$geometry$dim, connectivity = brain$settings$connectivity,
       split = brain$settings$split_signs)
}

# The tree of supra-threshold clusters of a brain result over the fit at
# `ptr`: its voxels joined on the grid as its clusters were, positive and
# negative voxels apart with split_signs.
grid_tree <- function(ptr, brain) {
  classes <- if (isTRUE(brain$settings$split_signs)) as.integer(sign(brain$stat)) else integer(0)
  .corvel_grid_tree(ptr, as.integer(brain$voxels), as.integer(brain$geometry$dim),
                    as.integer(brain$settings$connectivity), classes)
}

# The labels of a label image (read_label_image()) at the linear indices
# `voxels` of the mask, 0 outside every cluster; a message says how many of
# its labelled voxels lie outside the mask.
given_labels <- function(given, voxels) {
  labels <- given$labels[voxels]
  outside <- sum(given$labels != 0L) - sum(labels != 0L)
  if (outside > 0L) message(sprintf("%s of 'clusters' %s outside the mask and %s left out", count_of(outside, "voxel"),
                                    if (outside == 1L) "lies" else "lie", if (outside == 1L) "is" else "are"))
  labels
}

# ---- The clusters' order and sets ----

# The cluster numbers in the order of the table: decreasing size, ties by
# number.
cluster_order <- function(labels) {
  present <- labels[!is.na(labels)]
  ids <- sort(unique(present))
  counts <- tabulate(match(present, ids), length(ids))
  ids[order(-counts, ids)]
}

# The sets to bound, a factor over the voxels of the mask: each voxel's
# cluster, in the order of the table (ids), then "rest" for the voxels of
# no cluster.
cluster_groups <- function(labels, ids) {
  structure(match(labels, ids, nomatch = length(ids) + 1L), levels = c(as.character(ids), "rest"), class = "factor")
}

no_cluster_message <- function(given, threshold, alternative) {
  if (!is.null(given)) return("no voxel of the mask is in any of the given 'clusters': the table has no cluster")
  above <- switch(alternative, two.sided = "|z| >", greater = "z >", less = "z < -")
  sprintf("no voxel of the mask has %s %s: the table has no cluster", above, format(threshold))
}
