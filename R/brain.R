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
#'   matrix, or a data frame with a `formula`), passed with `...` (the
#'   tested coefficient `coef`, and optionally `blocks`, `scheme` and
#'   `formula`) to [pvalues_lm()].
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
#'       by |z|), positions in the units `space` names.}
#'     \item{rest}{a one-row data frame with the same columns for the voxels
#'       of the mask outside every cluster (`NULL` when there are none).}
#'     \item{labels}{integer, for every voxel of the mask (every column of
#'       `P`) its cluster number, `NA` outside every cluster.}
#'     \item{voxels}{integer, the position of every column of `P` in the
#'       image array (a linear index over the first three dimensions).}
#'     \item{stat}{double, z for every voxel of the mask.}
#'     \item{fit}{the [corvel_fit()] of `P`, which bounds any other set of
#'       voxels too: `corvel(x$fit, S)` with `S` indexing `x$voxels`.}
#'     \item{sets}{the [corvel_sets()] result the table was made from.}
#'     \item{geometry}{a list: `dim` (the three image dimensions), `pixdim`
#'       (voxel size), `xform` (the 4 x 4 voxel-to-world matrix), `space`
#'       (`"sform"`, `"qform"` or `"voxel"`), `orientation` (such as
#'       `"LAS"`, or `NA`) and `header` (the NIfTI header the maps are
#'       written with, `NULL` for a plain array).}
#'     \item{settings}{a list of the arguments that shaped the table and of
#'       `n` (subjects), `df`, `statistic` (the header's description of z)
#'       and `level`.}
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
                         ...) {
  alternative <- match.arg(alternative)
  check_cluster_arguments(threshold, connectivity, min_size, alternative, split_signs)
  if (!is.null(clusters) && !missing(threshold)) warning("'threshold' is ignored when 'clusters' is given: the given labels are the clusters; leave 'threshold' out, or 'clusters' to form clusters from the threshold", call. = FALSE)
  if (is.null(clusters)) warn_p_threshold(threshold, alternative)
  B <- check_B(B)
  check_seed(seed)
  family <- check_problem_arguments(family, delta, alpha)
  if (floor(B * alpha) < 1) stop(few_rows_message(B, alpha), call. = FALSE)
  check_budget(budget)
  # checked here, before the images are read; corvel_sets() takes the
  # family's default for NULL
  check_patience(patience, family)
  check_flag(progress, "progress")
  check_threads(threads)
  if (!is.null(design) && !(is.matrix(design) || is.data.frame(design))) stop("'design' must be NULL, a model matrix or a data frame with one row per subject; got ", describe(design), call. = FALSE)
  if (!is.null(design) && !"coef" %in% names(substitute(list(...)))) stop("a 'design' needs 'coef', the tested coefficient (a column name or number of the model matrix, or a contrast), passed by name", call. = FALSE)
  if (is.null(design) && ...length() > 0L) stop("arguments in '...' (", dots_names(...), ") are for pvalues_lm() and need a 'design'", call. = FALSE)
  seconds <- c(read = 0, pvalues = 0, fit = 0, labels = 0, sets = 0, table = 0)
  clock <- function() proc.time()[["elapsed"]]

  started <- clock()
  data <- brain_data(images, mask)
  given <- if (is.null(clusters)) NULL else read_label_image(clusters, data$geometry, "clusters")
  if (!is.null(given) && is.null(data$geometry$header)) data$geometry <- given$geometry
  seconds[["read"]] <- clock() - started

  started <- clock()
  n <- nrow(data$X)
  if (is.null(design)) {
    P <- pvalues_signflip(data$X, B = B, alternative = alternative, seed = seed, threads = threads)
    df <- n - 1L
    stat <- t_to_z(one_sample_t(data$X), df)
    statistic <- sprintf("z-equivalent of the one-sample t statistic (%d df)", df)
  } else {
    P <- pvalues_lm(data$X, design, B = B, alternative = alternative, seed = seed, threads = threads, ...)
    model <- tested_model(data$X, design, ...)
    df <- n - ncol(model$D)
    stat <- t_to_z(lm_t(data$X, model$D, model$contrast), df)
    statistic <- sprintf("z-equivalent of the t statistic of %s in the linear model (%d df)", model$name, df)
  }
  data$X <- NULL
  seconds[["pvalues"]] <- clock() - started

  # The clusters need the statistic alone, so they are formed before the fit.
  started <- clock()
  dims <- data$geometry$dim
  if (is.null(given)) {
    labels <- label_voxels(stat, data$voxels, dims, threshold, connectivity, min_size, alternative, split_signs)
  } else {
    labels <- given$labels[data$voxels]
    outside <- sum(given$labels != 0L) - sum(labels != 0L)
    if (outside > 0L) message(sprintf("%s of 'clusters' %s outside the mask and %s left out", count_of(outside, "voxel"),
                                      if (outside == 1L) "lies" else "lie", if (outside == 1L) "is" else "are"))
  }
  labels[labels == 0L] <- NA_integer_
  ids <- cluster_order(labels)
  if (length(ids) == 0L) message(no_cluster_message(given, threshold, alternative))
  groups <- cluster_groups(labels, ids)
  seconds[["labels"]] <- clock() - started

  # The fit's row orders are allocated outside R's heap, so nothing makes R
  # collect what the stages before left (the data matrix, the temporaries of
  # the statistic and of the labelling): collected first, it is not resident
  # beside P and the orders, and the searches reuse its memory.
  started <- clock()
  invisible(gc(verbose = FALSE))
  fit <- corvel_fit(P, family = family, delta = delta, alpha = alpha, threads = threads)
  rm(P)
  seconds[["fit"]] <- clock() - started

  started <- clock()
  sets <- corvel_sets(fit, groups, budget = budget, progress = progress, threads = threads,
                      patience = patience)
  seconds[["sets"]] <- clock() - started

  started <- clock()
  rows <- cluster_rows(sets, ids, labels, stat, data$voxels, data$geometry)
  seconds[["table"]] <- clock() - started

  settings <- list(threshold = if (is.null(given)) threshold else NA_real_, clusters_given = !is.null(given),
                   connectivity = connectivity, min_size = min_size, alternative = alternative,
                   split_signs = split_signs, design = !is.null(design), n = n, df = df, B = B,
                   family = family, delta = as.integer(delta), alpha = alpha, level = fit$level,
                   statistic = statistic)
  structure(list(table = rows$table, rest = rows$rest, labels = labels, voxels = data$voxels, stat = stat,
                 fit = fit, sets = sets, geometry = data$geometry, settings = settings, seconds = seconds),
            class = "corvel_brain")
}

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
                           alternative = c("two.sided", "greater", "less"), split_signs = FALSE) {
  alternative <- match.arg(alternative)
  check_cluster_arguments(threshold, connectivity, min_size, alternative, split_signs)
  warn_p_threshold(threshold, alternative)
  if (is.character(stat)) stat <- read_image(stat, "stat")
  refuse_rgb(stat, "stat")
  if (!is.numeric(stat) || length(dim(stat)) != 3L) stop("'stat' must be a 3D numeric array or a 3D NIfTI file; got ", describe_image(stat), call. = FALSE)
  geometry <- image_geometry(stat)
  inside <- if (is.null(mask)) is.finite(stat) else mask_array(read_mask(mask, geometry), geometry)
  labels <- label_volume(stat, inside, threshold, connectivity, min_size, alternative, split_signs)
  if (is.null(geometry$header)) labels else RNifti::asNifti(labels, reference = geometry$header)
}

# The names of the arguments in '...', read from the call without evaluating
# them, so that a misspelt argument whose value does not exist is still
# reported as unknown.
dots_names <- function(...) {
  given <- names(substitute(list(...)))[-1L]
  if (is.null(given)) given <- rep("", ...length())
  paste(ifelse(given == "", "unnamed", given), collapse = ", ")
}

# ---- Reading images ----

# A NIfTI file read with RNifti; what cannot be read is an error naming
# the argument and the file. The header is read and checked here first
# (its size, dimensions and datatype, and the length of the data it
# describes): RNifti's C library prints its complaints to the C stderr,
# where R cannot catch them, and a header with impossible dimensions can
# take the R session down. RNifti is only handed files that pass.
read_image <- function(file, arg) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) stop("'", arg, "' must name one file; got ", describe(file), call. = FALSE)
  if (dir.exists(file)) stop("'", arg, "' is a directory: \"", file, "\"; give a NIfTI file (.nii or .nii.gz)", if (arg == "images") " or a vector of them, such as list.files(folder, \"\\\\.nii(\\\\.gz)?$\", full.names = TRUE)", call. = FALSE)
  if (!file.exists(file)) stop("'", arg, "' file \"", file, "\" does not exist", call. = FALSE)
  not_nifti <- function(why) stop("'", arg, "' file \"", file, "\" is not a NIfTI image (.nii or .nii.gz) that can be read: ", why, call. = FALSE)
  parts <- nifti_parts(file)
  if (is.na(parts$header)) not_nifti("its header file (.hdr) is missing")
  if (is.na(parts$data)) not_nifti("its data file (.img) is missing")
  header <- nifti_header(parts$header)
  if (is.character(header)) not_nifti(header)
  problem <- datatype_problem(header$datatype)
  if (!is.null(problem)) stop("'", arg, "' file \"", file, "\" ", problem, call. = FALSE)
  problem <- data_length_problem(parts$data, header)
  if (!is.null(problem)) not_nifti(problem)
  tryCatch(suppressWarnings(RNifti::readNifti(file)), error = function(e) not_nifti(conditionMessage(e)))
}

# The header and the data of a NIfTI file: one .nii file, or a .hdr and .img
# pair (either may be named, either may be gzipped).
nifti_parts <- function(file) {
  pair <- "\\.(hdr|img)(\\.gz)?$"
  if (!grepl(pair, file, ignore.case = TRUE)) return(list(header = file, data = file))
  sibling <- function(to) {
    base <- sub(pair, "", file, ignore.case = TRUE)
    found <- Filter(file.exists, paste0(base, c(to, toupper(to), paste0(to, ".gz"), paste0(toupper(to), ".gz"))))
    if (length(found) == 0L) NA_character_ else found[[1L]]
  }
  header <- if (grepl("\\.hdr(\\.gz)?$", file, ignore.case = TRUE)) file else sibling(".hdr")
  data <- if (grepl("\\.img(\\.gz)?$", file, ignore.case = TRUE)) file else sibling(".img")
  list(header = header, data = data)
}

# The fields of a NIfTI-1 or NIfTI-2 header (or an older 348-byte header
# without the NIfTI magic) that say where the data are and how long: size
# (of the header), dim (the image's dimensions, dim[0] left out), datatype
# and vox_offset; or why the file holds no such header. The header begins
# with its own size as a 32-bit integer, 348 or 540, which tells the byte
# order too.
nifti_header <- function(file) {
  # gzfile() would decompress bzip2 and xz too, which the reading library
  # does not read: only gzip is opened as compressed
  con <- if (is_gzipped(file)) gzfile(file, "rb") else file(file, "rb")
  on.exit(close(con))
  bytes <- tryCatch(readBin(con, "raw", 540L), error = function(e) raw(0))
  if (length(bytes) < 4L) return("it is shorter than a NIfTI header")
  endian <- NA_character_
  for (e in c("little", "big")) if (readBin(bytes[1:4], "integer", size = 4L, endian = e) %in% c(348L, 540L)) endian <- e
  if (is.na(endian)) return("its first 4 bytes are not a NIfTI header size")
  size <- readBin(bytes[1:4], "integer", size = 4L, endian = endian)
  if (length(bytes) < size) return(sprintf("it ends after %d bytes, inside its %d-byte header", length(bytes), size))
  # "n+1", "ni1", "n+2" or "ni2" and a NUL: the version of the format; no
  # such magic (version 0) is the older format, for 348-byte headers only
  magic <- bytes[(if (size == 348L) 344L else 4L) + 1:4]
  version <- if (magic[1L] == as.raw(0x6e) && magic[2L] %in% charToRaw("i+") && magic[4L] == as.raw(0L) &&
                 magic[3L] >= charToRaw("1") && magic[3L] <= charToRaw("9")) as.integer(magic[3L]) - 48L else 0L
  if (!version %in% (if (size == 348L) 0:1 else 2L)) return(sprintf("its %d-byte header carries the mark of NIfTI version %d", size, version))
  int <- function(at, n, width) {
    if (width == 2L) return(readBin(bytes[at + seq_len(2L * n)], "integer", n, size = 2L, endian = endian))
    # 64-bit fields as two 32-bit halves, exact up to 2^53
    halves <- readBin(bytes[at + seq_len(8L * n)], "integer", 2L * n, size = 4L, endian = endian)
    low <- halves[c(TRUE, FALSE)]
    high <- halves[c(FALSE, TRUE)]
    if (endian == "big") { swap <- low; low <- high; high <- swap }
    (low %% 2^32) + high * 2^32
  }
  fields <- c(size = size, if (size == 348L) {
    list(dim = int(40L, 8L, 2L), datatype = int(70L, 1L, 2L), vox_offset = readBin(bytes[109:112], "double", size = 4L, endian = endian))
  } else {
    list(dim = int(16L, 8L, 8L), datatype = int(12L, 1L, 2L), vox_offset = int(168L, 1L, 8L))
  })
  rank <- fields$dim[1L]
  if (!(rank >= 1 && rank <= 7)) return(sprintf("its header gives %s dimensions (dim[0]), not 1 to 7", format(rank)))
  fields$dim <- fields$dim[1L + seq_len(rank)]
  if (any(fields$dim < 1)) return(sprintf("its header gives the dimensions %s, not all positive", paste(fields$dim, collapse = " x ")))
  if (!is.finite(fields$vox_offset) || fields$vox_offset < 0) return(sprintf("its header gives the data offset %s (vox_offset), not a non-negative number", format(fields$vox_offset)))
  fields
}

# NIfTI datatype codes of one real number per voxel, with their bits per
# voxel; RGB colours and complex numbers are not statistics Corvel can test.
real_datatypes <- c("2" = 8L, "4" = 16L, "8" = 32L, "16" = 32L, "64" = 64L, "256" = 8L, "512" = 16L, "768" = 32L,
                    "1024" = 64L, "1280" = 64L)

datatype_problem <- function(datatype) {
  if (as.character(datatype) %in% names(real_datatypes)) return(NULL)
  complex <- datatype %in% c(32L, 1792L, 2048L)
  kind <- if (datatype %in% c(128L, 2304L)) "RGB colours" else if (complex) "complex numbers" else "values of an unknown type"
  sprintf("holds %s (NIfTI datatype %d), not one real number per voxel: give real-valued images%s", kind, datatype,
          if (complex) " (of complex data, the magnitude or the real part)" else "")
}

# Why the data file does not hold the data the header describes, or NULL.
# The bits per voxel follow from the datatype, as the reading library takes
# them. A gzipped file is decompressed once here: its length is known only
# that way, and damage inside it shows.
data_length_problem <- function(file, header) {
  bits <- real_datatypes[[as.character(header$datatype)]]
  # the reading library truncates the offset, and in a single file moves one
  # inside the header to the header's end
  offset <- floor(header$vox_offset)
  if (!grepl("\\.img(\\.gz)?$", file, ignore.case = TRUE)) offset <- max(offset, header$size)
  needed <- offset + prod(header$dim) * bits / 8
  bytes <- function(n) format(n, big.mark = ",", scientific = FALSE)
  if (!is_gzipped(file)) {
    have <- file.size(file)
    if (have >= needed) return(NULL)
    return(sprintf("its header describes %s bytes (header and image) but the file holds %s: it is truncated", bytes(needed), bytes(have)))
  }
  content <- gzip_content(file)
  if (is.null(content$damage) && content$have >= needed) return(NULL)
  sprintf("its compressed content is damaged or cut short after %s of the %s bytes (header and image) its header describes%s",
          bytes(content$have), bytes(needed), if (is.null(content$damage)) "" else paste0(" (", content$damage, ")"))
}

is_gzipped <- function(file) is_gzip(readBin(file, "raw", 2L))

# A gzipped file's content read to its end (where its checksum is checked)
# in chunks that are dropped: `have`, its length, and `damage`, the
# decompressor's complaint or NULL.
gzip_content <- function(file) {
  con <- gzfile(file, "rb")
  on.exit(suppressWarnings(close(con)))
  have <- 0
  damage <- NULL
  complain <- function(condition) damage <<- conditionMessage(condition)
  while (is.null(damage)) {
    got <- withCallingHandlers(tryCatch(length(readBin(con, "raw", 2^24)),
                                        error = function(e) { complain(e); 0L }),
                               warning = function(w) { complain(w); invokeRestart("muffleWarning") })
    if (got == 0L) break
    have <- have + got
  }
  list(have = have, damage = damage)
}

# Dimensions, voxel size and voxel-to-world matrix of an image; a plain
# array has no header, voxel units and the identity.
image_geometry <- function(image) {
  dims <- dim(image)[1:3]
  if (!inherits(image, "niftiImage")) {
    return(list(dim = dims, pixdim = c(1, 1, 1), xform = diag(4), space = "voxel", orientation = NA_character_, header = NULL))
  }
  # An image saved with saveRDS() and read back has lost the header that
  # RNifti keeps outside R: its sform and qform are gone.
  lost <- FALSE
  keep_going <- function(w) {
    if (grepl("invalid internal pointer", conditionMessage(w), fixed = TRUE)) {
      lost <<- TRUE
      invokeRestart("muffleWarning")
    }
  }
  header <- withCallingHandlers(RNifti::niftiHeader(image), warning = keep_going)
  xform <- withCallingHandlers(RNifti::xform(image, useQuaternionFirst = FALSE), warning = keep_going)
  if (lost) warning("a NIfTI image given as an R object has lost its header (as saveRDS() and readRDS() lose it): its sform and qform are unknown, so positions are in voxel units; read the image with RNifti::readNifti() to keep them", call. = FALSE)
  space <- if (header$sform_code > 0) "sform" else if (header$qform_code > 0) "qform" else "voxel"
  attributes(xform) <- list(dim = c(4L, 4L))
  orientation <- if (space == "voxel") NA_character_ else RNifti::orientation(image, useQuaternionFirst = FALSE)
  list(dim = dims, pixdim = as.numeric(RNifti::pixdim(image))[1:3], xform = xform, space = space,
       orientation = orientation, header = header)
}

# An error unless `other` (an image's geometry) lines up with `reference`,
# which `against` names: the same dimensions and, when both have one, the
# same sform or qform.
check_alignment <- function(reference, other, what, against = "the images") {
  if (!identical(as.integer(reference$dim), as.integer(other$dim))) {
    stop(sprintf("%s has dimensions %s but %s %s %s", what, paste(other$dim, collapse = " x "), against,
                 if (against == "the images") "have" else "has", paste(reference$dim, collapse = " x ")), call. = FALSE)
  }
  if (reference$space != "voxel" && other$space != "voxel" && max(abs(reference$xform - other$xform)) > 1e-3) {
    how <- if (other$space == reference$space) sprintf("their %ss differ", other$space) else sprintf("its %s differs from the other's %s", other$space, reference$space)
    stop(sprintf("%s has another orientation or position than %s: %s; resample it to the images' grid first", what, against, how), call. = FALSE)
  }
  invisible(TRUE)
}

# RNifti holds RGB images as integer arrays of packed colours, which would
# pass for numbers.
refuse_rgb <- function(x, arg) {
  if (inherits(x, "rgbArray")) stop("'", arg, "' holds RGB colours, not one real number per voxel: give real-valued images", call. = FALSE)
}

describe_image <- function(x) {
  if (is.array(x)) return(sprintf("a %s array of dimensions %s", typeof(x), paste(dim(x), collapse = " x ")))
  describe(x)
}

# The subjects' data, n x m over the voxels of the mask, with the positions
# of those voxels and the images' geometry. `source` is read by linear
# index: subject s's voxel v is source[(s - 1) * V + v], for a 4D array as
# for the V x n matrix the 3D files are gathered in.
brain_data <- function(images, mask) {
  if (is.character(images)) {
    gathered <- gather_files(images)
    source <- gathered$source
    geometry <- gathered$geometry
    n <- gathered$n
  } else {
    refuse_rgb(images, "images")
    if (!is.numeric(images) || !is.array(images) || length(dim(images)) != 4L) stop("'images' must be a 4D NIfTI file, a vector of 3D NIfTI files or a 4D numeric array (subjects in the 4th dimension); got ", describe_image(images), call. = FALSE)
    n <- dim(images)[4L]
    if (n < 2L) stop("'images' must hold at least 2 subjects (the 4th dimension); got ", n, call. = FALSE)
    source <- images
    geometry <- image_geometry(images)
  }
  V <- prod(geometry$dim)
  if (is.null(mask)) {
    kept <- default_mask(source, V, n)
    inside <- kept$inside
    if (kept$nonfinite > 0) message(nonfinite_message(kept))
    if (!any(inside)) stop("no voxel is finite in every subject and not the same in all of them: 'images' holds no data to test", call. = FALSE)
  } else {
    given <- read_mask(mask, geometry)
    if (is.null(geometry$header) && !is.null(given$geometry$header)) geometry <- given$geometry
    inside <- mask_array(given, geometry)
    if (!any(inside)) stop("'mask' selects no voxel", call. = FALSE)
  }
  voxels <- which(inside)
  X <- matrix(0, n, length(voxels))
  for (s in seq_len(n)) X[s, ] <- source[(s - 1) * V + voxels]
  if (!is.null(mask) && !all(is.finite(X))) stop_nonfinite(X, voxels, geometry$dim)
  list(X = X, voxels = voxels, geometry = geometry)
}

# One 4D file, or one 3D file per subject gathered column by column.
gather_files <- function(files) {
  if (length(files) == 0L || anyNA(files)) stop("'images' must name at least one file and no NA; got ", describe(files), call. = FALSE)
  if (length(files) == 1L) {
    image <- read_image(files, "images")
    if (length(dim(image)) != 4L || dim(image)[4L] < 2L) stop("'images' is one file, \"", files, "\", with ", image_extent(image), ": one file must be 4D with a volume per subject (at least 2); or give one 3D file per subject", call. = FALSE)
    return(list(source = image, geometry = image_geometry(image), n = dim(image)[4L]))
  }
  # Every file's dimensions are compared with the first file's, and its sform
  # or qform with the first file's that has one (a file with neither cannot
  # be misplaced): so every two files that carry a transform agree. The
  # images' geometry is that first file's with a transform.
  source <- NULL
  first <- NULL
  first_name <- NULL
  placed <- NULL
  placed_name <- NULL
  for (s in seq_along(files)) {
    image <- read_image(files[s], "images")
    if (!(length(dim(image)) == 3L || (length(dim(image)) == 4L && dim(image)[4L] == 1L))) stop("'images' file \"", files[s], "\" has ", image_extent(image), ": with several files, each must hold one 3D image", call. = FALSE)
    here <- image_geometry(image)
    name <- sprintf("'images' file \"%s\"", files[s])
    if (s == 1L) {
      first <- here
      first_name <- name
      source <- matrix(0, prod(here$dim), length(files))
    } else {
      check_alignment(first, here, name, first_name)
    }
    if (!is.null(placed) && placed_name != first_name) check_alignment(placed, here, name, placed_name)
    if (is.null(placed) && here$space != "voxel") {
      placed <- here
      placed_name <- name
    }
    source[, s] <- as.vector(image)
  }
  list(source = source, geometry = if (is.null(placed)) first else placed, n = length(files))
}

image_extent <- function(image) {
  d <- dim(image)
  sprintf("%d dimensions (%s)", length(d), paste(d, collapse = " x "))
}

# Voxels finite in every subject whose values are not all the same, with
# the number left out for NA, NaN or infinite values (`nonfinite`) and how
# many of those are finite in some subject (`partly`).
default_mask <- function(source, V, n) {
  first <- source[seq_len(V)]
  finite <- is.finite(first)
  anywhere <- finite
  varies <- logical(V)
  for (s in 2:n) {
    values <- source[(s - 1) * V + seq_len(V)]
    here <- is.finite(values)
    finite <- finite & here
    anywhere <- anywhere | here
    varies <- varies | (!is.na(values) & !is.na(first) & values != first)
  }
  list(inside = finite & varies, nonfinite = sum(!finite), partly = sum(!finite & anywhere))
}

nonfinite_message <- function(kept) {
  sprintf("the default mask leaves out %s with NA, NaN or infinite values in some subject%s; give a 'mask' to choose the voxels",
          count_of(kept$nonfinite, "voxel"),
          if (kept$partly > 0) sprintf(" (%d of them finite in other subjects)", kept$partly) else "")
}

# A mask, a label image or a statistic image given by file or as an array,
# with its geometry; an error unless it lines up with the images.
read_mask <- function(mask, geometry, arg = "mask") {
  if (is.character(mask)) mask <- read_image(mask, arg)
  refuse_rgb(mask, arg)
  single <- is.array(mask) && length(dim(mask)) == 4L && dim(mask)[4L] == 1L
  if (!(is.numeric(mask) || is.logical(mask)) || !(length(dim(mask)) == 3L || single)) stop("'", arg, "' must be a 3D array or a 3D NIfTI file; got ", describe_image(mask), call. = FALSE)
  here <- image_geometry(mask)
  check_alignment(geometry, here, paste0("'", arg, "'"))
  list(values = if (single) mask[, , , 1L] else mask, geometry = here)
}

mask_array <- function(given, geometry) {
  inside <- !is.na(given$values) & given$values != 0
  dim(inside) <- geometry$dim
  inside
}

# Integer labels of a label image, 0 for none.
read_label_image <- function(clusters, geometry, arg) {
  given <- read_mask(clusters, geometry, arg)
  values <- as.vector(given$values)
  values[is.na(values)] <- 0
  if (any(values != round(values)) || any(values < 0) || max(values) > .Machine$integer.max) stop("'", arg, "' must hold whole, non-negative cluster numbers (0 or NA outside every cluster)", call. = FALSE)
  list(labels = as.integer(values), geometry = given$geometry)
}

stop_nonfinite <- function(X, voxels, dims) {
  bad <- which(!is.finite(X), arr.ind = TRUE)
  first <- bad[order(bad[, 2L], bad[, 1L])[1L], ]
  ijk <- arrayInd(voxels[first[2L]], dims)
  stop(sprintf("'images' has %d NA, NaN or infinite values inside the mask, the first at voxel (%s) of subject %d: leave such voxels out of 'mask', or use mask = NULL to keep only the voxels finite in every subject",
               nrow(bad), paste(ijk, collapse = ", "), first[1L]), call. = FALSE)
}

# ---- The statistic ----

# The one-sample t statistics of the columns of X, those of row 1 of
# pvalues_signflip()'s P: computed by the same code, so that they do not
# depend on the units of the data either.
one_sample_t <- function(X) {
  n <- nrow(X)
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(linear_model(matrix(1, n, 1L), 1, X, list(seq_len(n)), "signflip"))
}

# The z with the one-sided p-value of t: Phi(z) = F_t(t). Working on the
# log scale keeps z finite wherever t is; an infinite t (a voxel without
# spread) is taken as the largest double, and 0 / 0 as 0.
t_to_z <- function(t, df) {
  t[is.nan(t)] <- 0
  t <- pmin(pmax(t, -.Machine$double.xmax), .Machine$double.xmax)
  sign(t) * -stats::qnorm(stats::pt(-abs(t), df, log.p = TRUE), log.p = TRUE)
}

# The model matrix and the contrast that pvalues_lm() tests, from the same
# arguments, with a name for the table's header.
tested_model <- function(X, design, coef, formula = NULL, ...) {
  D <- design_matrix(design, formula, X)
  contrast <- tested_contrast(coef, D)
  name <- if (sum(contrast != 0) == 1L && all(contrast %in% c(0, 1))) {
    j <- which(contrast != 0)
    if (is.null(colnames(D)) || colnames(D)[j] == "") sprintf("coefficient %d", j) else sprintf("\"%s\"", colnames(D)[j])
  } else {
    sprintf("the contrast (%s)", paste(format(contrast), collapse = ", "))
  }
  list(D = D, contrast = contrast, name = name)
}

# The t statistics of the contrast in the least-squares fits of every column
# of X on the full-rank design D: those of row 1 of pvalues_lm()'s P,
# computed by the same code (from centred columns when the model keeps the
# constants in its nuisance part, so that an offset costs no precision).
lm_t <- function(X, D, contrast) {
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(linear_model(D, contrast, X, list(seq_len(nrow(X))), "signflip"))
}

# ---- Clusters ----

# The arguments that shape threshold clusters, checked as corvel_brain() and
# brain_clusters() both take them.
check_cluster_arguments <- function(threshold, connectivity, min_size, alternative, split_signs) {
  check_threshold(threshold)
  check_connectivity(connectivity)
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
  warning(sprintf("'threshold' = %s is taken as a z value (clusters of %s > %s); if it is a p-value, its %s z value is threshold = %s (qnorm(1 - %s%s))",
                  p, if (two) "|z|" else if (alternative == "greater") "z" else "-z", p,
                  if (two) "two-sided" else "one-sided", format(round(z, 2), nsmall = 2), p, if (two) " / 2" else ""),
          call. = FALSE)
  invisible(TRUE)
}

check_connectivity <- function(connectivity) {
  if (!is.numeric(connectivity) || length(connectivity) != 1L || !connectivity %in% c(6, 18, 26)) stop("'connectivity' must be 6, 18 or 26; got ", describe(connectivity), call. = FALSE)
}

check_min_size <- function(min_size) {
  if (!is_count(min_size) || min_size < 1) stop("'min_size' must be a single whole number of at least 1; got ", describe(min_size), call. = FALSE)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop("'", arg, "' must be TRUE or FALSE; got ", describe(x), call. = FALSE)
}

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

# The table's rows from the bounds of the sets: peak (the largest |z|, the
# first voxel on ties), its position, and the |z|-weighted centre of mass.
cluster_rows <- function(sets, ids, labels, stat, voxels, geometry) {
  rest <- NULL
  if ("rest" %in% sets$set) {
    none <- matrix(NA_real_, 1L, 3L)
    rest <- table_frame(NA_integer_, sets[sets$set == "rest", ], NA_real_, matrix(NA_integer_, 1L, 3L), none, none)
  }
  if (length(ids) == 0L) {
    none <- matrix(NA_real_, 0L, 3L)
    return(list(table = table_frame(integer(0), sets[0L, ], double(0), matrix(integer(0), 0L, 3L), none, none), rest = rest))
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
  list(table = table_frame(ids, bounds, stat[peaks], peak_ijk, peak_xyz, cog_xyz), rest = rest)
}

table_frame <- function(ids, bounds, peak, ijk, xyz, cog) {
  data.frame(cluster = ids, size = bounds$size, TD = bounds$TD, TDP = bounds$TDP, exact = bounds$exact,
             peak = peak, i = ijk[, 1L], j = ijk[, 2L], k = ijk[, 3L],
             x = xyz[, 1L], y = xyz[, 2L], z = xyz[, 3L],
             cog_x = cog[, 1L], cog_y = cog[, 2L], cog_z = cog[, 3L], row.names = NULL)
}

# World positions of 1-based voxel positions (rows of a 3-column matrix):
# RNifti's conversion for an sform or qform, else the voxel positions.
to_world <- function(ijk, geometry) {
  if (nrow(ijk) == 0L || geometry$space == "voxel") return(matrix(as.double(ijk), ncol = 3L))
  matrix(RNifti::voxelToWorld(ijk, geometry$header), ncol = 3L)
}

# ---- The table ----

#' A brain cluster table as a data frame
#'
#' @param x A result of [corvel_brain()].
#' @param row.names `NULL` or row names for the result.
#' @param optional Ignored; present for the generic.
#' @param rest Include the row of the rest of the mask (the voxels outside
#'   every cluster), last, with `cluster` `NA`?
#' @param ... Ignored.
#' @return The cluster table: a data frame with the columns described in
#'   [corvel_brain()], one row per cluster in decreasing size, unrounded.
#' @seealso [corvel_brain()], [print.corvel_brain()].
#' @export
as.data.frame.corvel_brain <- function(x, row.names = NULL, optional = FALSE, rest = TRUE, ...) {
  check_flag(rest, "rest")
  out <- if (rest && !is.null(x$rest)) rbind(x$table, x$rest) else x$table
  rownames(out) <- row.names
  out
}

#' Print a brain cluster table
#'
#' Shows what the table is (subjects, voxels, the statistic and how the
#' clusters were formed, what TD means and in which units the positions are)
#' and the table itself, rounded for reading: TDP to 3 digits, z to 2, the
#' positions to 1. The row `rest` holds the voxels of the mask outside every
#' cluster. [as.data.frame.corvel_brain()] gives the unrounded table.
#'
#' @param x A result of [corvel_brain()].
#' @param max_rows Single whole number: the largest number of clusters shown
#'   (the largest ones).
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [summary.corvel_brain()], [plot.corvel_brain()].
#' @export
print.corvel_brain <- function(x, max_rows = 25L, ...) {
  if (!is_count(max_rows)) stop("'max_rows' must be a single non-negative whole number; got ", describe(max_rows), call. = FALSE)
  s <- x$settings
  g <- x$geometry
  test <- if (s$design) "t-tests of a linear model" else "sign flips"
  cat(sprintf("Corvel cluster table: %d subjects, %d voxels in the mask of a %s grid, B = %d (%s)\n",
              s$n, length(x$voxels), paste(g$dim, collapse = " x "), s$B, test))
  cat(sprintf("  z: %s\n", s$statistic))
  cat(sprintf("  clusters: %s\n", formed_by(x)))
  cat(sprintf("  TD: at least TD voxels of the cluster are active, with %s for all clusters at once\n      (family \"%s\"); TDP = TD / size\n",
              confidence_words(s$alpha, s$level, s$B), s$family))
  cat(sprintf("  peak: the z of largest |z|, at voxel (i, j, k), 1-based; x, y, z: its position and cog_x, cog_y, cog_z\n        the centre of mass (weighted by |z|), %s\n", units_phrase(g)))
  if (nrow(x$table) == 0L) cat("\n  no cluster\n")
  shown <- utils::head(x$table, max_rows)
  rows <- if (is.null(x$rest)) shown else rbind(shown, x$rest)
  if (nrow(rows) > 0L) {
    out <- data.frame(cluster = ifelse(is.na(rows$cluster), "rest", as.character(rows$cluster)), size = rows$size,
                      TD = rows$TD, TDP = sprintf("%.3f", rows$TDP), exact = rows$exact,
                      peak = blank_na(sprintf("%.2f", rows$peak), rows$peak),
                      stringsAsFactors = FALSE)
    for (col in c("i", "j", "k")) out[[col]] <- blank_na(as.character(rows[[col]]), rows[[col]])
    for (col in c("x", "y", "z", "cog_x", "cog_y", "cog_z")) out[[col]] <- blank_na(sprintf("%.1f", rows[[col]]), rows[[col]])
    cat("\n")
    print(out, row.names = FALSE, right = TRUE)
  }
  if (nrow(x$table) > max_rows) cat(sprintf("  ... and %d smaller clusters (as.data.frame() gives them all)\n", nrow(x$table) - max_rows))
  if (!all(rows$exact)) cat("  exact FALSE: the search stopped before the end (at its budget, or when it stopped improving); TD is valid\n      but may be below the exact bound\n")
  invisible(x)
}

count_of <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1L) "" else "s")

blank_na <- function(text, values) ifelse(is.na(values), "", text)

formed_by <- function(x) {
  s <- x$settings
  if (s$clusters_given) return(sprintf("%d given labels (from 'clusters') with voxels in the mask", nrow(x$table)))
  if (!is.null(s$tdp)) return(sprintf("TDP clusters, the largest supra-threshold clusters with TDP >= %s, %d-connectivity%s",
                                       format(s$tdp), s$connectivity, if (isTRUE(s$split_signs)) ", signs apart" else ""))
  above <- switch(s$alternative, two.sided = if (s$split_signs) "z > %s and z < -%s apart" else "|z| > %s",
                  greater = "z > %s", less = "z < -%s")
  sprintf("%s, %d-connectivity%s", gsub("%s", format(s$threshold), above, fixed = TRUE), s$connectivity,
          if (s$min_size > 1L) sprintf(", at least %d voxels", s$min_size) else "")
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
    sprintf("Cluster %d (%d voxels, peak z = %.2f at %s): at least %d voxels are active, TDP >= %.3f.",
            tab$cluster[r], tab$size[r], tab$peak[r], where(r), tab$TD[r], tab$TDP[r])
  }, "")
  if (length(claims) > 5L) lines <- c(lines, sprintf("%d more clusters have TD > 0.", length(claims) - 5L))
  none <- nrow(tab) - length(claims)
  if (none > 0L) lines <- c(lines, sprintf("%d of the %d clusters have TD = 0: no active voxel can be claimed in them.", none, nrow(tab)))
  if (nrow(tab) == 0L) lines <- "There is no cluster."
  if (!is.null(x$rest)) lines <- c(lines, sprintf("The %d voxels of the mask outside every cluster hold at least %d active voxels.", x$rest$size, x$rest$TD))
  rows <- as.data.frame(x)
  exact <- all(rows$exact)
  statement <- c(
    sprintf("%d subjects, %d voxels in the mask (grid %s, voxels %s, positions %s%s).",
            s$n, length(x$voxels), paste(g$dim, collapse = " x "), paste(format(g$pixdim, digits = 3), collapse = " x "),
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

# ---- Maps ----

#' Maps of a brain cluster table
#'
#' The cluster labels, the TDP of each voxel's cluster or the statistic z as
#' a 3D NIfTI image with the header and orientation of the input images, so
#' that it lines up with them in any viewer.
#'
#' @param x A result of [corvel_brain()].
#' @param what `"tdp"` (the default): each voxel of a cluster the TDP of its
#'   cluster, 0 elsewhere; `"clusters"`: each voxel its cluster number, 0
#'   outside every cluster; `"z"`: the statistic at the voxels of the mask,
#'   0 outside it.
#' @return A 3D image of class `"niftiImage"` ([RNifti::asNifti()]), with
#'   the images' header; for images given as a plain array, a default header
#'   with 1-mm voxels.
#' @seealso [write_brain_maps()] to write all three.
#' @export
brain_map <- function(x, what = c("tdp", "clusters", "z")) {
  what <- match.arg(what)
  volume <- array(if (what == "clusters") 0L else 0, x$geometry$dim)
  labels <- x$labels
  values <- switch(what,
                   tdp = ifelse(is.na(labels), 0, x$table$TDP[match(labels, x$table$cluster)]),
                   clusters = ifelse(is.na(labels), 0L, labels),
                   z = x$stat)
  volume[x$voxels] <- values
  header <- x$geometry$header
  image <- if (is.null(header)) RNifti::asNifti(volume) else RNifti::asNifti(volume, reference = header)
  intent <- c(tdp = 0L, clusters = 1002L, z = 5L)[[what]]
  RNifti::updateNifti(image, list(intent_code = intent, intent_p1 = 0, intent_p2 = 0, intent_p3 = 0,
                                  intent_name = "", descrip = paste("Corvel", what)))
}

#' Write the maps of a brain cluster table
#'
#' Writes [brain_map()]'s three maps as compressed NIfTI files with the
#' header and orientation of the input images: `<prefix>_clusters.nii.gz`
#' (the cluster numbers, integers, 0 outside every cluster; intent "label"),
#' `<prefix>_tdp.nii.gz` (each voxel the TDP of its cluster) and
#' `<prefix>_z.nii.gz` (the statistic, intent "z score"). Existing files of
#' those names are replaced.
#'
#' The three maps are written together or not at all: each is written under
#' a temporary name in the target folder and renamed once all three are
#' written. When a map cannot be written, the call is an error naming the
#' file, and no file of that call is left behind.
#'
#' @param x A result of [corvel_brain()].
#' @param prefix Single string: the path of the files without their endings,
#'   in a folder that exists (`"results/study1"` writes
#'   `results/study1_tdp.nii.gz`, ...). A folder (a path ending in `"/"`, or
#'   an existing folder) takes the files under the prefix `corvel`:
#'   `"results/"` writes `results/corvel_tdp.nii.gz`, ....
#' @return The paths of the files written, a character vector named
#'   `clusters`, `tdp` and `z`, invisibly.
#' @seealso [brain_map()], [corvel_brain()].
#' @examples
#' set.seed(1)
#' images <- array(rnorm(6 * 6 * 3 * 10), c(6, 6, 3, 10))
#' images[2:4, 2:4, 2, ] <- images[2:4, 2:4, 2, ] + 2
#' res <- corvel_brain(images, threshold = 2.5, B = 100, seed = 1)
#' files <- write_brain_maps(res, file.path(tempdir(), "example"))
#' basename(files)
#' @export
write_brain_maps <- function(x, prefix) {
  if (!inherits(x, "corvel_brain")) stop("'x' must be a result of corvel_brain(); got ", describe(x), call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) stop("'prefix' must be a single non-empty string; got ", describe(prefix), call. = FALSE)
  prefix <- map_prefix(prefix)
  files <- c(clusters = paste0(prefix, "_clusters.nii.gz"), tdp = paste0(prefix, "_tdp.nii.gz"), z = paste0(prefix, "_z.nii.gz"))
  taken <- files[dir.exists(files)]
  if (length(taken) > 0L) stop("cannot write the map \"", taken[[1L]], "\": a folder of that name exists; remove it or choose another 'prefix'", call. = FALSE)
  types <- c(clusters = "int32", tdp = "float", z = "float")
  # Temporary names that keep the .nii.gz ending (it sets the format), in
  # the target folder so that the renames do not cross file systems.
  staged <- vapply(names(files), function(what) {
    tempfile(paste0(".", basename(prefix), "_"), tmpdir = dirname(prefix), fileext = paste0("_", what, ".nii.gz"))
  }, "")
  on.exit(unlink(staged[file.exists(staged)]))
  for (what in names(files)) {
    why <- file_creation_problem(staged[[what]])
    if (!is.null(why)) stop("cannot write the map \"", files[[what]], "\": ", why, call. = FALSE)
    failure <- tryCatch({
      RNifti::writeNifti(brain_map(x, what), staged[[what]], datatype = types[[what]])
      NULL
    }, warning = function(w) conditionMessage(w), error = function(e) conditionMessage(e))
    if (is.null(failure) && !isTRUE(file.size(staged[[what]]) > 0)) failure <- "nothing was written"
    if (!is.null(failure)) stop("cannot write the map \"", files[[what]], "\": ", failure, call. = FALSE)
  }
  for (what in names(files)) {
    if (!file.rename(staged[[what]], files[[what]])) {
      # the maps already renamed in this call go too: no partial set is left
      done <- names(files)[seq_len(match(what, names(files)) - 1L)]
      unlink(files[done])
      stop("cannot write the map \"", files[[what]], "\": it could not replace the file of that name; no map was written", call. = FALSE)
    }
  }
  invisible(files)
}

# The path the maps' names start with: a folder (a path ending in a slash,
# or an existing folder) holds them under the name "corvel"; otherwise the
# prefix must have a base name of its own, in a folder that exists.
map_prefix <- function(prefix) {
  slash <- if (.Platform$OS.type == "windows") "[/\\\\]$" else "/$"
  folder <- grepl(slash, prefix) || dir.exists(prefix)
  where <- if (folder) prefix else dirname(prefix)
  if (!folder && basename(prefix) %in% c("", ".", "..")) stop("'prefix' must end in a name for the maps (such as \"results/study1\"), or name a folder; got \"", prefix, "\"", call. = FALSE)
  if (!dir.exists(where)) {
    what <- if (file.exists(where)) "which is a file, not a folder" else "which does not exist"
    stop("'prefix' points into the folder \"", where, "\", ", what, call. = FALSE)
  }
  if (folder) file.path(sub(slash, "", prefix), "corvel") else prefix
}

# Why a file cannot be created, or NULL; the empty file made to find out is
# removed.
file_creation_problem <- function(file) {
  why <- NULL
  made <- withCallingHandlers(file.create(file), warning = function(w) {
    why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (made) {
    unlink(file)
    return(NULL)
  }
  if (is.null(why)) "the file cannot be created" else gsub("^cannot create file '[^']*', reason '|'$", "", why)
}

#' Plot the clusters of a brain cluster table
#'
#' Draws three orthogonal slices through the peak voxel of a cluster with
#' base graphics: the statistic z in grey, the clusters over it coloured by
#' their TDP (scale on the right), and cross-hairs at the peak. The slices
#' show the voxel grid as stored (axes i, j, k, 1-based), unflipped; the
#' images' orientation, such as "LAS", is noted below them.
#'
#' @param x A result of [corvel_brain()].
#' @param cluster The cluster to centre on: its number in the table (by
#'   default the largest). With no cluster at all, the slices go through the
#'   voxel of largest |z|.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [corvel_brain()], [brain_map()].
#' @importFrom graphics abline axis image layout mtext par plot.new plot.window rect
#' @importFrom grDevices colorRampPalette gray.colors
#' @export
plot.corvel_brain <- function(x, cluster = NULL, ...) {
  tab <- x$table
  if (!is.null(cluster) && !(is_count(cluster) && cluster %in% tab$cluster)) stop("'cluster' must be the number of a cluster of the table (", describe(tab$cluster), "); got ", describe(cluster), call. = FALSE)
  g <- x$geometry
  if (nrow(tab) > 0L) {
    row <- if (is.null(cluster)) 1L else match(cluster, tab$cluster)
    at <- c(tab$i[row], tab$j[row], tab$k[row])
    main <- sprintf("cluster %d: %d voxels, TD %d, TDP >= %.3f, peak z %.2f", tab$cluster[row], tab$size[row],
                    tab$TD[row], tab$TDP[row], tab$peak[row])
  } else {
    at <- as.vector(arrayInd(x$voxels[which.max(abs(x$stat))], g$dim))
    main <- "no cluster: slices through the largest |z|"
  }
  z <- array(NA_real_, g$dim)
  z[x$voxels] <- x$stat
  tdp <- array(NA_real_, g$dim)
  inside <- !is.na(x$labels)
  tdp[x$voxels[inside]] <- tab$TDP[match(x$labels[inside], tab$cluster)]
  zmax <- max(abs(x$stat), 1e-12)
  greys <- gray.colors(64, start = 0.05, end = 0.95)
  warm <- colorRampPalette(c("#FFF3A0", "#FDB44B", "#E8552D", "#A50F15"))(10)

  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  layout(matrix(1:4, 1L), widths = c(1, 1, 1, 0.3))
  par(mar = c(3, 3, 2.5, 0.5), oma = c(1.5, 0, 2, 0), mgp = c(1.8, 0.5, 0))
  slice <- function(values, keep) {
    index <- list(seq_len(g$dim[1L]), seq_len(g$dim[2L]), seq_len(g$dim[3L]))
    index[[keep]] <- at[keep]
    matrix(do.call(`[`, c(list(values), index)), nrow = length(index[-keep][[1L]]))
  }
  panels <- list(list(keep = 3L, axes = c(1L, 2L), name = "axial"), list(keep = 2L, axes = c(1L, 3L), name = "coronal"),
                 list(keep = 1L, axes = c(2L, 3L), name = "sagittal"))
  letters_ijk <- c("i", "j", "k")
  for (p in panels) {
    a <- p$axes
    u <- seq_len(g$dim[a[1L]])
    v <- seq_len(g$dim[a[2L]])
    image(u, v, slice(z, p$keep), col = greys, zlim = c(-zmax, zmax), asp = g$pixdim[a[2L]] / g$pixdim[a[1L]],
          xlab = letters_ijk[a[1L]], ylab = letters_ijk[a[2L]], useRaster = FALSE,
          main = sprintf("%s, %s = %d", p$name, letters_ijk[p$keep], at[p$keep]), cex.main = 1)
    image(u, v, slice(tdp, p$keep), col = warm, breaks = seq(0, 1, length.out = 11L), add = TRUE)
    abline(v = at[a[1L]], h = at[a[2L]], col = "#3B8BD9", lty = 2)
  }
  plot.new()
  plot.window(xlim = c(0, 1), ylim = c(0, 1))
  rect(0.1, seq(0, 0.9, by = 0.1), 0.6, seq(0.1, 1, by = 0.1), col = warm, border = NA)
  axis(4, at = seq(0, 1, by = 0.2), pos = 0.6, las = 1, cex.axis = 0.8)
  mtext("TDP", side = 3, line = 0.5, cex = 0.8)
  mtext(main, outer = TRUE, side = 3, line = 0.3)
  note <- if (is.na(g$orientation)) "voxel grid as stored" else sprintf("voxel grid as stored, orientation %s", g$orientation)
  mtext(sprintf("%s; grey: z from %.1f to %.1f; dashed: the peak", note, -zmax, zmax), outer = TRUE, side = 1, line = 0.3, cex = 0.7)
  invisible(x)
}
