# The result files of a brain cluster table: tab-separated tables with JSON
# sidecars that describe every column and the analysis, text tables laid
# out as imaging pipelines' cluster tools write them, and the maps, all
# written together or not at all.

#' Write the tables and maps of a brain cluster table
#'
#' Writes everything a brain result holds to files named from one prefix,
#' for pipelines and for readers without R: tab-separated tables with JSON
#' sidecars describing their columns and the analysis (as derivatives
#' folders keep tables), text tables laid out as imaging software's cluster
#' tools write them, and the three maps of [write_brain_maps()].
#'
#' **Files.** With `prefix = "results/sub-group"`:
#' \describe{
#'   \item{`_clusters.tsv`}{the cluster table, every column of
#'     [as.data.frame.corvel_brain()] in its order (described in the
#'     sidecar and in [corvel_brain()]), one row per cluster in decreasing
#'     size, then the row of the rest of the mask (the voxels outside every
#'     cluster) last, its `cluster` `n/a`. A result with no cluster has the
#'     header line and the rest row only; a TDP-clusters result has no rest
#'     row.}
#'   \item{`_clusters.json`}{its sidecar: one key per column of the TSV,
#'     each with a `Description` and, where the column has units, `Units`
#'     (`"voxels"` for counts; `"mm"` for positions, or `"voxels"` when the
#'     images have neither an sform nor a qform and positions are 1-based
#'     voxel units; the effect columns `"arbitrary (the images' units)"});
#'     then the analysis: `CorvelVersion`, `Subjects`, `Design` (`"one-sample"`,
#'     or its `Rows`, `Columns` and `ColumnNames`), `Contrast` (`Weights`
#'     over the design's columns, `Tested` in words, `Coefficient` as given),
#'     `Formula`, `Statistic`, `DegreesOfFreedom`, `Scheme` (in words), `Blocks`
#'     (their number), `Permutations` (B, the observed data included),
#'     `Seed`, `Family`, `Delta`, `Alpha`, `Level` and `Confidence` (1 -
#'     `Level`, the confidence every bound holds with, simultaneously),
#'     `Clusters` (how they were formed, in words), `Threshold` (z),
#'     `PThreshold` (`P` and `Sidedness`, when the threshold was given as a
#'     p-value), `Alternative`, `SplitSigns`, `Connectivity`, `MinSize`,
#'     `MaskVoxels`, `Grid` (`Dimensions`, `VoxelSize`), `Space` (`Source`:
#'     `"sform"`, `"qform"` or `"voxel"`, `Orientation`, `Xform`: the 4 x 4
#'     voxel-to-world matrix, by rows, for 0-based voxel indices), and
#'     `TDPLevel` for TDP clusters. What does not apply is `null`: the
#'     threshold of given labels or of TDP clusters, a seed not given.}
#'   \item{`_peaks.tsv`, `_peaks.json`}{the local maxima (`x$peaks`, with
#'     `region` when an atlas was given) and their sidecar, which adds
#'     `PeaksPerCluster` and `PeakDistance`; only when the result has local
#'     maxima (not for `peaks = 0`, nor for TDP clusters).}
#'   \item{`_regions.tsv`, `_regions.json`}{the clusters' atlas regions
#'     (`x$regions`) and their sidecar; only for a result given an `atlas`.}
#'   \item{`_clusters.txt`}{the cluster table in the layout of the
#'     established cluster tools' text output, to paste next to theirs:
#'     tab-separated columns `Cluster Index`, `Voxels`, `TD`, `TDP`, `MAX`
#'     (the peak z), `MAX X (vox)`, `MAX Y (vox)`, `MAX Z (vox)` (the peak
#'     voxel) and `COG X (vox)`, `COG Y (vox)`, `COG Z (vox)` (the
#'     |z|-weighted centre of mass), voxel coordinates 0-based (the
#'     table's `i - 1`, ...). As those tools do, the largest cluster has the
#'     highest index: of K clusters, the table's r-th row (the r-th largest)
#'     has index K + 1 - r, which for clusters formed from a threshold is K +
#'     1 - its `cluster` number; rows go from the highest index down. No row
#'     for the rest of the mask. Values rounded for reading (TDP 4 decimals,
#'     MAX 3, COG 2); the TSV holds them unrounded.}
#'   \item{`_lmax.txt`}{with local maxima: `Cluster Index` (as in
#'     `_clusters.txt`), `Value` (the z), `x`, `y`, `z` (the voxel,
#'     0-based), clusters from the highest index down, each cluster's maxima
#'     by rank.}
#'   \item{`_clusters.nii.gz`, `_tdp.nii.gz`, `_z.nii.gz`}{the maps, as
#'     [write_brain_maps()] writes them: labels INT32, TDP and z FLOAT32, with
#'     the images' header.}
#' }
#'
#' **Number format.** Tables are UTF-8, one header line, tabs between
#' columns, no quoting (tabs and line breaks inside region names become
#' spaces). Missing values are `n/a`; logical columns are `TRUE` or
#' `FALSE` (which R, and most table readers, read as logical); numbers are written with the fewest significant digits (15, else
#' 17) that read back to the same double, so
#' `utils::read.delim(file, na.strings = "n/a")` gives back
#' `as.data.frame(x)` (its logical column read as logical).
#'
#' **Nothing is overwritten** unless `overwrite = TRUE`: when any file of
#' the call exists, the call stops naming the first one before writing
#' anything. The files are written together or not at all: each is first
#' written under a temporary name in the target folder, and all are renamed
#' once all are written; a file that cannot be written is an error naming
#' it, and no file of the call is left behind.
#'
#' @param x A result of [corvel_brain()], or of [corvel_tdp_clusters()] on
#'   one.
#' @param prefix Single string: the path of the files without their endings,
#'   in a folder that exists, as for [write_brain_maps()] (`"results/"`, a
#'   folder, writes `results/corvel_clusters.tsv`, ...).
#' @param overwrite `TRUE` to replace files of those names; `FALSE` (the
#'   default) stops if any exists.
#' @return The paths of the files written, invisibly: a character vector
#'   named by their endings (`"clusters.tsv"`, `"clusters.json"`,
#'   `"peaks.tsv"`, ..., `"z.nii.gz"`).
#' @seealso [write_brain_maps()] for the maps alone,
#'   [as.data.frame.corvel_brain()], [corvel_brain()].
#' @examples
#' set.seed(1)
#' images <- array(rnorm(6 * 6 * 3 * 10), c(6, 6, 3, 10))
#' images[2:4, 2:4, 2, ] <- images[2:4, 2:4, 2, ] + 2
#' res <- corvel_brain(images, threshold = 2.5, B = 100, seed = 1)
#' files <- write_brain_results(res, file.path(tempdir(), "example"), overwrite = TRUE)
#' basename(files)
#' utils::read.delim(files[["clusters.tsv"]], na.strings = "n/a")
#' @export
write_brain_results <- function(x, prefix, overwrite = FALSE) {
  if (!inherits(x, "corvel_brain")) stop("'x' must be a result of corvel_brain() or of corvel_tdp_clusters() on one; got ", describe(x), call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) stop("'prefix' must be a single non-empty string; got ", describe(prefix), call. = FALSE)
  check_flag(overwrite, "overwrite")
  write_result_files(result_writers(x), map_prefix(prefix), overwrite)
}

# Writes the files of `writers` (named by their endings, each a function
# that writes its file to a path) as "<prefix>_<ending>", together or not
# at all, after making sure that none is a folder and, unless `overwrite`,
# that none exists.
write_result_files <- function(writers, prefix, overwrite) {
  files <- stats::setNames(paste0(prefix, "_", names(writers)), names(writers))
  folders <- files[dir.exists(files)]
  if (length(folders) > 0L) stop("cannot write \"", folders[[1L]], "\": a folder of that name exists; remove it or choose another 'prefix'", call. = FALSE)
  taken <- files[file.exists(files)]
  if (!overwrite && length(taken) > 0L) stop("\"", taken[[1L]], "\" exists: give overwrite = TRUE to replace it, or choose another 'prefix'", call. = FALSE)
  write_together(files, function(what, path) writers[[what]](path))
}

# The files of a result, named by their endings, each a function that
# writes it to a path: the tables with their sidecars (the peaks and
# regions only when the result has them), the text tables and the maps.
result_writers <- function(x) {
  analysis <- analysis_keys(x, grid_keys(x))
  units <- position_units(x$geometry)
  out <- table_writers(x, analysis, units, table_columns, peak_columns)
  if (!is.null(x$regions)) {
    out$regions.tsv <- function(path) write_tsv(x$regions, path)
    out$regions.json <- function(path) write_json(c(column_keys(x$regions, units, region_columns), analysis), path)
  }
  out$clusters.txt <- function(path) write_lines(fsl_cluster_lines(x), path)
  if (!is.null(x$peaks)) out$lmax.txt <- function(path) write_lines(fsl_lmax_lines(x), path)
  for (what in names(map_datatypes)) {
    out[[paste0(what, ".nii.gz")]] <- local({
      map <- what
      function(path) write_map(x, map, path)
    })
  }
  out
}

# The writers of the cluster table and, when the result has local maxima,
# of the peaks, each with its sidecar: its columns described from the
# dictionaries `columns` and `peak_columns` (positions in `units`), then the
# analysis keys.
table_writers <- function(x, analysis, units, columns, peak_columns) {
  table <- as.data.frame(x)
  out <- list(
    clusters.tsv = function(path) write_tsv(table, path),
    clusters.json = function(path) write_json(c(column_keys(table, units, columns), analysis), path))
  if (!is.null(x$peaks)) {
    peak_settings <- list(PeaksPerCluster = x$settings$peaks, PeakDistance = list(Value = x$settings$peak_distance, Units = units))
    out$peaks.tsv <- function(path) write_tsv(x$peaks, path)
    out$peaks.json <- function(path) write_json(c(column_keys(x$peaks, units, peak_columns), peak_settings, analysis), path)
  }
  out
}

# ---- Tab-separated tables ----

# A data frame as tab-separated text: a header line of the column names,
# missing values as "n/a", logicals as TRUE/FALSE (as R writes and reads
# them), doubles with the fewest
# significant digits (15, else 17) that read back to the same value.
tsv_lines <- function(df) {
  cells <- lapply(df, tsv_cells)
  rows <- if (nrow(df) == 0L) character(0) else do.call(paste, c(cells, sep = "\t"))
  c(paste(tsv_text(names(df)), collapse = "\t"), rows)
}

tsv_cells <- function(v) {
  text <- if (is.logical(v)) ifelse(v, "TRUE", "FALSE") else if (is.double(v)) exact_digits(v) else tsv_text(as.character(v))
  text[is.na(v)] <- "n/a"
  text
}

exact_digits <- function(v) {
  text <- sprintf("%.15g", v)
  finite <- which(is.finite(v))
  loose <- finite[as.numeric(text[finite]) != v[finite]]
  text[loose] <- sprintf("%.17g", v[loose])
  text
}

tsv_text <- function(x) gsub("[\t\r\n]", " ", enc2utf8(x))

write_tsv <- function(df, path) write_lines(tsv_lines(df), path)

# Lines as UTF-8 text with "\n" line ends on every platform.
write_lines <- function(lines, path) {
  con <- file(path, open = "wb")
  on.exit(close(con))
  writeLines(enc2utf8(lines), con, useBytes = TRUE)
}

write_json <- function(keys, path) {
  write_lines(jsonlite::toJSON(keys, auto_unbox = TRUE, pretty = TRUE, na = "null", null = "null", digits = NA), path)
}

# ---- Sidecars ----

# The units of positions: millimetres from the sform or qform, else voxel
# units.
position_units <- function(geometry) if (geometry$space == "voxel") "voxels" else "mm"

# One key per column of `df`, in its order, from a dictionary of columns:
# each a Description, and Units or Levels where the column has them
# ("position" stands for the units of positions).
column_keys <- function(df, units, dictionary = table_columns) {
  unknown <- setdiff(names(df), names(dictionary))
  if (length(unknown) > 0L) stop("no description of the column '", unknown[[1L]], "' for its sidecar: a column was added to the table without one", call. = FALSE)
  lapply(stats::setNames(names(df), names(df)), function(name) {
    key <- dictionary[[name]]
    if (identical(key$Units, "position")) key$Units <- units
    key
  })
}

effect_units <- "arbitrary (the images' units)"

position_words <- "; in millimetres from the images' sform (else qform), or in 1-based voxel units when the images have neither"

exact_levels <- list(`TRUE` = "TD is the exact closed-testing bound",
                     `FALSE` = "the search stopped before the end (at its budget, or when it stopped improving): TD is a valid bound that may be below the exact one")

table_columns <- list(
  cluster = list(Description = "The cluster's number, as in the cluster map (_clusters.nii.gz); n/a for the rest of the mask (the voxels outside every cluster), the last row when the table has it"),
  size = list(Description = "Voxels in the cluster", Units = "voxels"),
  TD = list(Description = "Lower confidence bound on the number of active voxels (true discoveries) in the cluster, holding simultaneously for every cluster and any other set of voxels of the analysis, with the confidence given by Confidence", Units = "voxels"),
  TDP = list(Description = "Lower confidence bound on the proportion of active voxels in the cluster: TD / size"),
  exact = list(Description = "Whether TD is the exact closed-testing bound", Levels = exact_levels),
  peak = list(Description = "The cluster's statistic (z) of largest absolute value, signed; see Statistic"),
  i = list(Description = "The peak voxel's index along the first image axis, 1-based"),
  j = list(Description = "The peak voxel's index along the second image axis, 1-based"),
  k = list(Description = "The peak voxel's index along the third image axis, 1-based"),
  x = list(Description = paste0("The peak's position along x", position_words), Units = "position"),
  y = list(Description = paste0("The peak's position along y", position_words), Units = "position"),
  z = list(Description = paste0("The peak's position along z", position_words), Units = "position"),
  cog_x = list(Description = paste0("The cluster's centre of mass (voxels weighted by |z|) along x", position_words), Units = "position"),
  cog_y = list(Description = paste0("The cluster's centre of mass (voxels weighted by |z|) along y", position_words), Units = "position"),
  cog_z = list(Description = paste0("The cluster's centre of mass (voxels weighted by |z|) along z", position_words), Units = "position"),
  effect_mean = list(Description = "The mean of the tested effect over the cluster's voxels: the subjects' mean image for the one-sample test, else the contrast of the linear model's coefficients (see Contrast)", Units = effect_units),
  effect_max = list(Description = "The tested effect of largest absolute value in the cluster, signed", Units = effect_units))

peak_columns <- list(
  cluster = list(Description = "The number of the local maximum's cluster, as in _clusters.tsv and the cluster map"),
  rank = list(Description = "The local maximum's rank in its cluster by decreasing |z|; rank 1 is the cluster's peak in _clusters.tsv"),
  peak = list(Description = "The statistic (z) at the local maximum, signed; see Statistic"),
  p = list(Description = "The voxel's observed p-value (of the test that made the bounds; see Alternative)"),
  i = list(Description = "The voxel's index along the first image axis, 1-based"),
  j = list(Description = "The voxel's index along the second image axis, 1-based"),
  k = list(Description = "The voxel's index along the third image axis, 1-based"),
  x = list(Description = paste0("The position along x", position_words), Units = "position"),
  y = list(Description = paste0("The position along y", position_words), Units = "position"),
  z = list(Description = paste0("The position along z", position_words), Units = "position"),
  voxel = list(Description = "The voxel's linear index in the image array, 1-based, first axis fastest"),
  region = list(Description = "The atlas region at the voxel; n/a for a voxel of no region"))

region_columns <- list(
  cluster = list(Description = "The cluster's number, as in _clusters.tsv and the cluster map"),
  region = list(Description = "The atlas region's name; n/a for the cluster's voxels in no region (label 0)"),
  label = list(Description = "The region's number in the atlas image; 0 for no region"),
  voxels = list(Description = "Voxels of the cluster in the region", Units = "voxels"),
  share = list(Description = "The region's share of the cluster's voxels"),
  TD = list(Description = "Lower confidence bound on the active voxels of the cluster in the region, from the same analysis and simultaneous with every other bound", Units = "voxels"))

# The analysis in the keys of a sidecar: the data, the test that made the
# p-values, the bounds' guarantee, how the clusters were formed, and then
# `place`, the keys of the geometry the clusters were formed on (the
# images' grid and space, or the meshes).
analysis_keys <- function(x, place) {
  s <- x$settings
  tdp <- !is.null(s$tdp)
  thresholded <- !s$clusters_given && !tdp
  p_given <- thresholded && !is.null(s$p_threshold) && !is.na(s$p_threshold)
  design <- if (is.null(s$design)) "one-sample" else {
    list(Rows = nrow(s$design), Columns = ncol(s$design), ColumnNames = I(design_names(s$design)))
  }
  keys <- list(
    CorvelVersion = as.character(utils::packageVersion("Corvel")),
    Subjects = s$n,
    Design = design,
    Contrast = list(Weights = if (is.null(s$contrast)) NA else I(as.numeric(s$contrast)), Tested = s$tested,
                    Coefficient = if (is.null(s$coef)) NA else s$coef),
    Formula = if (is.null(s$formula)) NA else s$formula,
    Statistic = s$statistic,
    DegreesOfFreedom = s$df,
    Scheme = scheme_words(s, if (inherits(x, "corvel_surface")) "maps" else "images"),
    Blocks = if (is.null(s$blocks)) NA else length(unique(s$blocks)),
    Permutations = s$B,
    Seed = if (is.null(s$seed)) NA else s$seed,
    Family = s$family,
    Delta = s$delta,
    Alpha = s$alpha,
    Level = s$level,
    Confidence = 1 - s$level,
    Clusters = formed_by(x),
    Threshold = if (thresholded) s$threshold else NA,
    PThreshold = if (p_given) list(P = s$p_threshold, Sidedness = if (s$alternative == "two.sided") "two-sided" else "one-sided") else NA,
    Alternative = s$alternative,
    SplitSigns = s$split_signs,
    Connectivity = s$connectivity,
    MinSize = if (thresholded) s$min_size else NA)
  keys <- c(keys, place)
  if (tdp) keys$TDPLevel <- s$tdp
  keys
}

# The images' grid and space in the keys of a sidecar.
grid_keys <- function(x) {
  g <- x$geometry
  list(MaskVoxels = length(x$voxels),
       Grid = list(Dimensions = I(as.integer(g$dim)), VoxelSize = I(as.numeric(g$pixdim))),
       Space = list(Source = g$space, Orientation = g$orientation, Xform = unname(g$xform)))
}

design_names <- function(design) {
  if (is.null(colnames(design))) paste0("column ", seq_len(ncol(design))) else colnames(design)
}

# How the copies of the data were made, in words.
scheme_words <- function(s, maps = "images") {
  if (is.null(s$design)) return(sprintf("sign flips of the subjects' %s", maps))
  if (s$scheme == "signflip") return("sign flips of the reduced model's residuals")
  paste0("Freedman-Lane permutations of the reduced model's residuals",
         if (is.null(s$blocks)) "" else sprintf(" within %s", count_of(length(unique(s$blocks)), "block")))
}

# ---- Text tables in the cluster tools' layout ----

# The cluster index of each row of the table: the largest cluster (row 1)
# the highest.
fsl_index <- function(table) rev(seq_len(nrow(table)))

fsl_cluster_lines <- function(x) {
  tab <- x$table
  cog <- cog_voxels(tab, x$geometry)
  columns <- list(`Cluster Index` = fsl_index(tab), Voxels = tab$size, TD = tab$TD, TDP = sprintf("%.4f", tab$TDP),
                  MAX = sprintf("%.3f", tab$peak), `MAX X (vox)` = tab$i - 1L, `MAX Y (vox)` = tab$j - 1L, `MAX Z (vox)` = tab$k - 1L,
                  `COG X (vox)` = sprintf("%.2f", cog[, 1L]), `COG Y (vox)` = sprintf("%.2f", cog[, 2L]), `COG Z (vox)` = sprintf("%.2f", cog[, 3L]))
  text_table(columns)
}

fsl_lmax_lines <- function(x) {
  tab <- x$table
  peaks <- x$peaks
  index <- fsl_index(tab)[match(peaks$cluster, tab$cluster)]
  by_index <- order(-index, peaks$rank)
  peaks <- peaks[by_index, , drop = FALSE]
  index <- index[by_index]
  text_table(list(`Cluster Index` = index, Value = sprintf("%.3f", peaks$peak), x = peaks$i - 1L, y = peaks$j - 1L, z = peaks$k - 1L))
}

text_table <- function(columns) {
  rows <- if (length(columns[[1L]]) == 0L) character(0) else do.call(paste, c(unname(columns), sep = "\t"))
  c(paste(names(columns), collapse = "\t"), rows)
}

# The clusters' centres of mass as 0-based voxel coordinates, from their
# positions in the table.
cog_voxels <- function(tab, geometry) {
  xyz <- cbind(tab$cog_x, tab$cog_y, tab$cog_z)
  if (nrow(xyz) == 0L) return(xyz)
  ijk <- if (geometry$space == "voxel") xyz else matrix(RNifti::worldToVoxel(xyz, geometry$header), ncol = 3L)
  ijk - 1
}
