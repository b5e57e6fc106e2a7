#' Bounds on true discoveries in the clusters of brain images
#'
#' Takes one image per subject (NIfTI files or an array, subjects in the
#' fourth dimension) and a brain mask, tests every voxel of the mask by
#' random sign flips (or by a linear model when `design` is given), forms
#' clusters of the voxels above a threshold, and bounds the number of
#' active voxels (true discoveries, TD) and their proportion (TDP) in every
#' cluster. The result prints as a cluster table, one row per cluster in
#' decreasing size and a row for the rest of the mask, and gives maps of the
#' clusters, of their TDP and of the statistic ([brain_map()],
#' [write_brain_maps()], [plot.corvel_brain()]).
#'
#' **The bounds.** The voxels of the mask are the hypotheses, the columns of
#' a matrix `P` of p-values made by [pvalues_signflip()] (or by
#' [pvalues_lm()] with a design); one [corvel_fit()] of `P` bounds every
#' cluster with [corvel_sets()]. The bounds hold simultaneously over all
#' clusters and over any other set of voxels of the same fit (`x$fit`), so
#' the threshold and the clusters may be chosen after looking at the data:
#' with confidence 1 - alpha, every cluster holds at least TD active voxels.
#'
#' **The statistic.** The table and the maps show z, the z-equivalent of
#' each voxel's observed t statistic: the normal quantile of the t
#' statistic's one-sided p-value, with the sign of t, so that |z| ranks the
#' voxels as their p-values do. It is computed from the t distribution's
#' logarithm, so it stays finite where the p-value itself underflows to 0.
#' Clusters are formed from |z| > `threshold` (`alternative = "two.sided"`),
#' z > `threshold` (`"greater"`) or z < -`threshold` (`"less"`); with
#' `split_signs = TRUE`, positive and negative voxels never share a cluster.
#'
#' **Geometry.** Images keep their NIfTI orientation: nothing is resampled
#' or flipped. Voxel positions (i, j, k) are 1-based array indices;
#' positions x, y, z are millimetres from the images' sform, else their
#' qform, else (neither is set, or the images are a plain array) voxel units,
#' which the table's header names. All images, the mask and a label image
#' must have the same dimensions and, when both carry one, the same sform or
#' qform: images that do not line up are an error, never resampled.
#'
#' @param images The images, one per subject: a 4D NIfTI file (`.nii` or
#'   `.nii.gz`, subjects in the fourth dimension), a character vector of 3D
#'   NIfTI files (one per subject), or a 4D numeric array (such as
#'   [RNifti::readNifti()] returns) whose fourth dimension is the subject. At
#'   least 2 subjects. For a one-sample design each image is a subject's
#'   contrast (for instance after minus before). Images hold one real number
#'   per voxel: RGB and complex images are refused.
#' @param mask The voxels to test: a 3D NIfTI file, a 3D array (non-zero,
#'   non-NA or `TRUE` inside), or `NULL` (the default) for the voxels whose
#'   values are finite in every subject and not the same in all subjects
#'   (a message says how many voxels it leaves out for NA, NaN or infinite
#'   values). A given mask must not hold NA, NaN or infinite image values.
#' @param design `NULL` (the default) for a one-sample test by sign flips
#'   ([pvalues_signflip()]), or a design with one row per subject (a model
#'   matrix, a data frame with a `formula`, or FSL design files read by
#'   [read_fsl_design()]), passed with `...` (the tested coefficient `coef`,
#'   and optionally `blocks`, `scheme` and `formula`) to [pvalues_lm()]. An
#'   FSL design is used as given, with no intercept added; `coef` chooses
#'   one of its contrasts by number or name (`coef = "group A > B"`), and
#'   its blocks are used unless `blocks` is given.
#' @param threshold Single non-negative number: the z value clusters are
#'   formed above (3.1 by default, a one-sided p-value near 0.001). It is a z
#'   value, never a p-value: a threshold between 0 and 1 warns, naming the z
#'   value of that p-value (`qnorm(1 - p / 2)` two-sided, `qnorm(1 - p)`
#'   one-sided). With `clusters` given it is not used, and giving it warns.
#' @param clusters `NULL` (the default) to form clusters from the threshold,
#'   or the clusters to bound instead: a 3D NIfTI file or array of whole
#'   numbers, 0 (or NA) outside every cluster, such as an atlas or a label
#'   image written by other imaging software. Each label is one cluster,
#'   which keeps its number; voxels outside the mask are left out.
#' @param connectivity 6, 18 or 26 (the default): voxels are neighbours when
#'   they share a face, a face or an edge, or a face, an edge or a corner.
#' @param min_size Single whole number of at least 1: clusters of fewer
#'   voxels are dropped (their voxels join the rest of the mask).
#' @param alternative `"two.sided"` (the default), `"greater"` or `"less"`:
#'   the direction of the effects tested and clustered.
#' @param split_signs `TRUE` to form positive and negative clusters apart
#'   (two-sided only); `FALSE` (the default) lets them touch.
#' @param B Single whole number of at least 2: the rows of `P`, the observed
#'   data and `B - 1` random copies, with B * `alpha` at least 1 (B = 20
#'   for `alpha = 0.05`): with fewer rows the test could reject nothing, and
#'   `corvel_brain()` stops before the images are read.
#' @param seed `NULL` or a single whole number, as in [pvalues_signflip()].
#' @inheritParams corvel
#' @param budget Single non-negative whole number: the largest number of
#'   search iterations for each cluster (see [corvel_sets()]).
#' @param progress Show a progress bar over the clusters' searches?
#' @param p_threshold `NULL` (the default), or the threshold as a p-value
#'   strictly between 0 and 1: two-sided for `alternative = "two.sided"`
#'   (`threshold = qnorm(p_threshold / 2, lower.tail = FALSE)`), one-sided
#'   otherwise (`qnorm(p_threshold, lower.tail = FALSE)`), converted exactly;
#'   the header shows both. Give `threshold` or `p_threshold`, not both.
#' @param peaks Single non-negative whole number: the largest number of
#'   local maxima listed for each cluster (3 by default; 0 for none, and no
#'   `peaks` table).
#' @param peak_distance Single non-negative number: the least distance
#'   between two local maxima of a cluster, in millimetres (8 by default; in
#'   voxel units when the images have neither an sform nor a qform).
#' @param atlas `NULL` (the default), or a label image on the images' grid
#'   (a 3D NIfTI file or array of whole numbers, 0 or NA for no region) to
#'   break every cluster into the regions holding most of its voxels. An
#'   atlas of another grid or orientation is an error: resample it to the
#'   images' grid first.
#' @param atlas_labels `NULL` (regions named by their numbers) or the names
#'   of the atlas's regions: a lookup file, either FSL atlas XML (`<label
#'   index="0" ...>Name</label>`; the index is 0-based and the image holds
#'   index + 1, as FSL reads its label atlases), a FreeSurfer colour table
#'   (lines `index name r g b a`, `#` comments, names without spaces) or a
#'   table of index and name separated by tabs, commas or semicolons (the
#'   first line shows which; header optional; names may be quoted); or a numeric vector of label numbers named by
#'   the regions, such as `c(Hippocampus = 17, Amygdala = 18)`. Labels of
#'   the atlas missing from the table warn and are named by their number.
#' @param precision `"double"` (the default) to keep `P` as made, or
#'   `"single"` to keep instead its rows stored sorted in single precision,
#'   built batch by batch as the rows are made, so that `P` is never whole in
#'   memory: 8 bytes per entry of `P` for the fit in all, against 8 for `P`
#'   and 4 more for the fit's orders. The bounds are then those of `P` with
#'   every p-value rounded up to a float, valid as they are (see
#'   [corvel_fit()]), and may differ from those of `"double"` by a little.
#' @param workers `NULL` (the default), a cluster of the \pkg{parallel}
#'   package or a whole number of local worker processes, which fill the
#'   rows of `P` batch by batch (see [pvalues_signflip()]): `P`, and so every
#'   result, is the same as without them.
#'   The table's z, peaks and effects are computed from the data either way.
#' @param ... With a `design`: further arguments of [pvalues_lm()]: `coef`
#'   (required), `blocks`, `scheme`, `formula`. Without one, nothing.
#'
#' @return An object of class `"corvel_brain"`, a list with the elements
#'   \describe{
#'     \item{table}{the cluster table, a data frame with one row per cluster
#'       in decreasing size: `cluster` (its number in the label map), `size`
#'       (voxels), `TD`, `TDP`, `exact` (TD is the exact closed-testing
#'       bound), `peak` (the z of largest absolute value, signed), `i`, `j`,
#'       `k` (the peak voxel, 1-based), `x`, `y`, `z` (the peak's position)
#'       and `cog_x`, `cog_y`, `cog_z` (the centre of mass, voxels weighted
#'       by |z|), positions in the units `space` names; `effect_mean` and
#'       `effect_max`, the mean over the cluster's voxels and the largest by
#'       absolute value (signed) of the tested effect in the images' units:
#'       the subjects' mean image without a design, else the estimated
#'       coefficient or contrast (c'beta of the least-squares fit of the
#'       design at each voxel).}
#'     \item{peaks}{the local maxima, a data frame with one row per local
#'       maximum kept: `cluster`, `rank` (1 is the cluster's peak of the
#'       table), `peak` (its z), `p` (its observed p-value, row 1 of `P`),
#'       `i`, `j`, `k` (1-based), `x`, `y`, `z` (its position) and `voxel`
#'       (its linear index in the image array, as in `voxels`). A voxel is a
#'       local maximum when no voxel of its cluster adjacent to it (under
#'       `connectivity`) has a larger |z|. Each cluster's local maxima are
#'       taken in decreasing |z|, ties by smaller voxel index as for the
#'       table's peak, and one is kept when it lies at least `peak_distance`
#'       from each one kept before, up to `peaks` of them. `NULL` for
#'       `peaks = 0`.}
#'     \item{rest}{a one-row data frame with the same columns for the voxels
#'       of the mask outside every cluster (`NULL` when there are none).}
#'     \item{labels}{integer, for every voxel of the mask (every column of
#'       `P`) its cluster number, `NA` outside every cluster.}
#'     \item{voxels}{integer, the position of every column of `P` in the
#'       image array (a linear index over the first three dimensions).}
#'     \item{stat}{double, z for every voxel of the mask.}
#'     \item{mean}{double, the subjects' mean image at every voxel of the
#'       mask (the underlay [plot.corvel_brain()] draws by default).}
#'     \item{effect}{double, the tested effect of every voxel of the mask in
#'       the images' units (as for `effect_mean`).}
#'     \item{fit}{the [corvel_fit()] of `P`, which bounds any other set of
#'       voxels too: `corvel(x$fit, S)` with `S` indexing `x$voxels`. With
#'       `precision = "single"` a compact fit, which holds no `P`.}
#'     \item{sets}{the [corvel_sets()] result the table was made from.}
#'     \item{geometry}{a list: `dim` (the three image dimensions), `pixdim`
#'       (voxel size), `xform` (the 4 x 4 voxel-to-world matrix), `space`
#'       (`"sform"`, `"qform"` or `"voxel"`), `orientation` (such as
#'       `"LAS"`, or `NA`) and `header` (the NIfTI header the maps are
#'       written with, `NULL` for a plain array).}
#'     \item{settings}{a list of every argument that shaped `P` and the
#'       table, so that the result describes itself: the clusters'
#'       `threshold`, `p_threshold` (`NA` unless given), `peaks`,
#'       `peak_distance`, `clusters_given`, `connectivity`, `min_size`,
#'       `alternative`, `split_signs`; the test's `design` (the model matrix
#'       used, `NULL` for the one-sample test), `coef` (as given), `contrast`
#'       (the tested contrast of the model matrix's columns), `tested` (its
#'       name in words), `formula` (as text, or `NULL`), `blocks` (as given,
#'       or `NULL`) and `scheme` (`"signflip"`: sign flips, of the images for
#'       the one-sample test, of the reduced model's residuals for a design;
#'       `"permute"`: Freedman-Lane relabellings of the reduced model's
#'       residuals, within blocks when `blocks` are given); `seed` (`NA` when
#'       none was given), `B`, `family`, `delta`, `alpha`; and `n`
#'       (subjects), `df`, `statistic` (the header's description of z),
#'       `level` and `precision`.}
#'     \item{regions}{with an `atlas` only: a data frame with one row per
#'       cluster and region, `cluster`, `region` (its name, `NA` for the
#'       voxels of no region, label 0), `label` (its number), `voxels` (of
#'       the cluster in the region), `share` (of the cluster's voxels) and
#'       `TD` (of those voxels, from the same fit, so simultaneous with every
#'       other bound). A cluster lists the regions holding at least 5\% of
#'       its voxels, at most 5, the largest first (always the largest one);
#'       the voxels of no region count toward the share and are listed like
#'       a region. Also `as.data.frame(x, what = "regions")`.}
#'     \item{atlas}{with an `atlas` only: `labels` (the atlas label of every
#'       voxel of the grid), `names` (the regions' names, named by label)
#'       and `dim`, for [atlas_region()].}
#'     \item{seconds}{the time of each stage: `read` (reading and
#'       flattening the images), `pvalues`, `fit`, `labels`, `sets` and
#'       `table`.}
#'   }
#' @seealso [brain_clusters()] for the labelling alone,
#'   [print.corvel_brain()], [summary.corvel_brain()],
#'   [plot.corvel_brain()], [brain_map()] and [write_brain_maps()] for the
#'   result; [corvel_sets()] for sets of any kind.
#' @examples
#' # 12 subjects, an 8 x 8 x 4 volume with an effect in a 3 x 3 x 2 block
#' set.seed(1)
#' images <- array(rnorm(8 * 8 * 4 * 12), c(8, 8, 4, 12))
#' images[3:5, 3:5, 2:3, ] <- images[3:5, 3:5, 2:3, ] + 1.5
#' res <- corvel_brain(images, threshold = 2.5, B = 200, seed = 1)
#' res
#' head(res$labels)
#' @export
corvel_brain <- function(images, mask = NULL, design = NULL, threshold = 3.1, clusters = NULL,
                         connectivity = 26L, min_size = 1L,
                         alternative = c("two.sided", "greater", "less"), split_signs = FALSE,
                         B = 1000L, seed = NULL, family = "simes", delta = 0L, alpha = 0.05,
                         budget = 10000L, patience = NULL, progress = FALSE, threads = default_threads(),
                         p_threshold = NULL, peaks = 3L, peak_distance = 8,
                         atlas = NULL, atlas_labels = NULL, precision = c("double", "single"), workers = NULL, ...) {
  alternative <- match.arg(alternative)
  threshold_given <- !missing(threshold)
  if (!is.null(p_threshold)) threshold <- p_to_threshold(p_threshold, alternative, threshold_given)
  check_peak_arguments(peaks, peak_distance)
  check_cluster_arguments(threshold, connectivity, min_size, alternative, split_signs)
  if (!is.null(clusters) && !is.null(p_threshold)) warning("'p_threshold' is ignored when 'clusters' is given: the given labels are the clusters; leave 'p_threshold' out, or 'clusters' to form clusters from it", call. = FALSE)
  if (!is.null(clusters) && threshold_given) warning("'threshold' is ignored when 'clusters' is given: the given labels are the clusters; leave 'threshold' out, or 'clusters' to form clusters from the threshold", call. = FALSE)
  if (is.null(clusters) && is.null(p_threshold)) warn_p_threshold(threshold, alternative)
  checked <- check_test_arguments(B, seed, family, delta, alpha, budget, patience, progress, threads, precision,
                                  workers)
  B <- checked$B
  family <- checked$family
  precision <- checked$precision
  if (is.null(atlas) && !is.null(atlas_labels)) stop("'atlas_labels' names the regions of an 'atlas': give the 'atlas' too, or leave 'atlas_labels' out", call. = FALSE)
  check_design_arguments(design, ...)
  seconds <- c(read = 0, pvalues = 0, fit = 0, labels = 0, sets = 0, table = 0)
  clock <- function() proc.time()[["elapsed"]]

  started <- clock()
  data <- brain_data(images, mask)
  given <- if (is.null(clusters)) NULL else read_label_image(clusters, data$geometry, "clusters")
  if (!is.null(given) && is.null(data$geometry$header)) data$geometry <- given$geometry
  regions_of <- if (is.null(atlas)) NULL else read_atlas(atlas, atlas_labels, data$geometry)
  seconds[["read"]] <- clock() - started

  started <- clock()
  n <- nrow(data$X)
  tests <- voxel_tests(data$X, design, B, alternative, seed, threads, precision = precision,
                       workers = checked$workers, ...)
  # the subjects' mean image over the mask: the plots' default underlay
  mean_image <- colMeans(data$X)
  data$X <- NULL
  stat <- tests$z
  observed_p <- if (peaks > 0L) observed_p_of(tests) else NULL
  seconds[["pvalues"]] <- clock() - started

  # The clusters need the statistic alone, so they are formed before the fit.
  started <- clock()
  labels <- if (is.null(given)) {
    label_voxels(stat, data$voxels, data$geometry$dim, threshold, connectivity, min_size, alternative, split_signs)
  } else {
    given_labels(given, data$voxels)
  }
  labels[labels == 0L] <- NA_integer_
  ids <- cluster_order(labels)
  if (length(ids) == 0L) message(no_cluster_message(given, threshold, alternative))
  groups <- cluster_groups(labels, ids)
  seconds[["labels"]] <- clock() - started

  bounded <- fit_clusters(tests$P, groups, family, delta, alpha, budget, patience, progress, threads)
  tests$P <- NULL
  fit <- bounded$fit
  sets <- bounded$sets
  started <- clock()
  regions <- if (is.null(regions_of)) NULL else cluster_regions(fit, sets, labels, ids, regions_of$labels[data$voxels], regions_of$names, budget, patience, threads)
  seconds[c("fit", "sets")] <- bounded$seconds + c(0, clock() - started)

  started <- clock()
  rows <- cluster_rows(sets, ids, labels, stat, data$voxels, data$geometry, tests$effect)
  local_maxima <- cluster_peaks(ids, labels, stat, data$voxels, data$geometry, observed_p, connectivity,
                                as.integer(peaks), peak_distance)
  seconds[["table"]] <- clock() - started

  settings <- c(list(threshold = if (is.null(given)) threshold else NA_real_,
                     p_threshold = if (is.null(given) && !is.null(p_threshold)) p_threshold else NA_real_,
                     peaks = as.integer(peaks), peak_distance = peak_distance, clusters_given = !is.null(given),
                     connectivity = connectivity, min_size = min_size, alternative = alternative,
                     split_signs = split_signs),
                tests$settings,
                list(seed = if (is.null(seed)) NA_integer_ else as.integer(seed), n = n, df = tests$df, B = B,
                     family = family, delta = as.integer(delta), alpha = alpha, level = fit$level,
                     statistic = tests$statistic, precision = precision))
  res <- list(table = rows$table, rest = rows$rest, peaks = local_maxima, labels = labels, voxels = data$voxels, stat = stat,
              mean = mean_image, effect = tests$effect,
              fit = fit, sets = sets, geometry = data$geometry, settings = settings, seconds = seconds)
  if (!is.null(regions_of)) {
    if (!is.null(res$peaks)) res$peaks$region <- atlas_region(regions_of, res$peaks$voxel)
    res <- c(res, list(regions = regions, atlas = regions_of))
  }
  structure(res, class = "corvel_brain")
}

# The fit of P and the bounds of the clusters (`groups`, the columns of each),
# with the time of each stage. The fit's row orders are allocated outside R's
# heap, so nothing makes R collect what the stages before left (the data
# matrix, the temporaries of the statistic and of the labelling): collected
# first, it is not resident beside P and the orders, and the searches reuse
# its memory.
# `P` is the matrix, or the compact store of its rows (see voxel_tests()).
fit_clusters <- function(P, groups, family, delta, alpha, budget, patience, progress, threads) {
  clock <- function() proc.time()[["elapsed"]]
  started <- clock()
  invisible(gc(verbose = FALSE))
  fit <- if (is.matrix(P)) corvel_fit(P, family = family, delta = delta, alpha = alpha, threads = threads)
    else new_compact_fit(P, ncol(P$values), nrow(P$values), family, delta, alpha, as.integer(threads))
  fitted <- clock()
  sets <- corvel_sets(fit, groups, budget = budget, progress = progress, threads = threads, patience = patience,
                      sort = "none", statistic = FALSE, rejected = FALSE)
  list(fit = fit, sets = sets, seconds = c(fit = fitted - started, sets = clock() - fitted))
}

# ---- Arguments of the pipeline ----

# The names of the arguments in '...', read from the call without evaluating
# them, so that a misspelt argument whose value does not exist is still
# reported as unknown.
dots_names <- function(...) {
  given <- names(substitute(list(...)))[-1L]
  if (is.null(given)) given <- rep("", ...length())
  paste(ifelse(given == "", "unnamed", given), collapse = ", ")
}

# The arguments of the images' pipelines that shape P and the searches,
# checked before anything is read: B (returned as a whole number), the seed,
# the family (returned matched), delta and alpha, with B * alpha at least 1,
# the budget, the patience (corvel_sets() takes the family's default for
# NULL), progress, threads, the precision of the fit (returned matched) and
# the workers (see check_workers()).
check_test_arguments <- function(B, seed, family, delta, alpha, budget, patience, progress, threads,
                                 precision = "double", workers = NULL) {
  B <- check_B(B)
  check_seed(seed)
  family <- check_problem_arguments(family, delta, alpha)
  if (floor(B * alpha) < 1) stop(few_rows_message(B, alpha), call. = FALSE)
  check_budget(budget)
  check_patience(patience, family)
  check_flag(progress, "progress")
  check_threads(threads)
  list(B = B, family = family, precision = check_precision(precision), workers = check_workers(workers))
}

# The design of the images' pipelines and the arguments in '...', which go
# to pvalues_lm() with a design. The statistic stays the t of the tested
# contrast: the tables, the maps and the clusters show its z.
check_design_arguments <- function(design, ...) {
  given <- names(substitute(list(...)))
  if (!is.null(design) && !(is.matrix(design) || is.data.frame(design) || inherits(design, "fsl_design"))) stop("'design' must be NULL, a model matrix or a data frame with one row per subject, or a design from read_fsl_design(); got ", describe(design), call. = FALSE)
  if (inherits(design, "fsl_design") && !is.null(design$contrasts) && !"coef" %in% given) stop("a 'design' from read_fsl_design() needs 'coef', the tested contrast, passed by name: its number or name, ", paste(sprintf("%d \"%s\"", seq_len(nrow(design$contrasts)), rownames(design$contrasts)), collapse = ", "), call. = FALSE)
  if (!is.null(design) && !"coef" %in% given) stop("a 'design' needs 'coef', the tested coefficient (a column name or number of the model matrix, or a contrast), passed by name", call. = FALSE)
  if (is.null(design) && ...length() > 0L) stop("arguments in '...' (", dots_names(...), ") are for pvalues_lm() and need a 'design'", call. = FALSE)
  if ("statistic" %in% given) stop("'statistic' is for pvalues_lm() and pvalues_permutation() alone: the clusters, tables and maps of images come from the t statistic of each voxel or vertex, whose z they show", call. = FALSE)
}

check_peak_arguments <- function(peaks, peak_distance) {
  if (!is_count(peaks)) stop("'peaks' must be a single non-negative whole number (the local maxima listed per cluster, 0 for none); got ", describe(peaks), call. = FALSE)
  if (!is.numeric(peak_distance) || length(peak_distance) != 1L || !is.finite(peak_distance) || peak_distance < 0) stop("'peak_distance' must be a single non-negative number (millimetres between a cluster's local maxima); got ", describe(peak_distance), call. = FALSE)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop("'", arg, "' must be TRUE or FALSE; got ", describe(x), call. = FALSE)
}
