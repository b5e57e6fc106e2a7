# The result files of a surface cluster table: the tables and sidecars of
# the volume path, their columns and the geometry described for vertices
# of a mesh, and the surface maps, all written together or not at all.

#' Write the tables and maps of a surface cluster table
#'
#' Writes everything a surface result holds to files named from one
#' prefix, for pipelines and for readers without R, as
#' [write_brain_results()] does for volumes: tab-separated tables with JSON
#' sidecars describing their columns and the analysis, and the maps of
#' [write_surface_maps()] for every hemisphere.
#'
#' **Files.** With `prefix = "results/sub-group"`:
#' \describe{
#'   \item{`_clusters.tsv`}{the cluster table, every column of
#'     [as.data.frame.corvel_surface()] in its order (described in the
#'     sidecar and in [corvel_surface()]), one row per cluster in decreasing
#'     size, then the row of the rest of the mask (the vertices of the mask
#'     outside every cluster) last, its `cluster` and `hemisphere` `n/a`. A
#'     TDP-clusters result has no rest row. Vertex numbers are 1-based, as
#'     in R (FreeSurfer and GIfTI tools count from 0).}
#'   \item{`_clusters.json`}{its sidecar: one key per column of the TSV,
#'     each with a `Description` and, where the column has units, `Units`
#'     (`"vertices"` for counts, `"mm^2"` for areas, `"mm"` for positions,
#'     the meshes' coordinates; the effect columns `"arbitrary (the data's
#'     units)"`); then the analysis under the keys [write_brain_results()]
#'     writes (`CorvelVersion`, `Subjects`, `Design`, `Contrast`, `Formula`,
#'     `Statistic`, `DegreesOfFreedom`, `Scheme`, `Blocks`, `Permutations`,
#'     `Seed`, `Family`, `Delta`, `Alpha`, `Level`, `Confidence`,
#'     `Clusters`, `Threshold`, `PThreshold`, `Alternative`, `SplitSigns`,
#'     `Connectivity` (`"mesh"`), `MinSize`, and `TDPLevel` for TDP
#'     clusters), with the meshes in place of the grid: `MaskVertices` (the
#'     hypotheses, over every hemisphere) and `Mesh`, holding `Hemispheres`
#'     (`"lh"`, `"rh"`, or `"surface"` for a single surface given alone)
#'     and, in the same order, each one's `Vertices`, `Triangles` and
#'     `MaskVertices`.}
#'   \item{`_peaks.tsv`, `_peaks.json`}{the local maxima (`x$peaks`) and
#'     their sidecar, which adds `PeaksPerCluster` and `PeakDistance` (in
#'     mm); only when the result has local maxima (not for `peaks = 0`, nor
#'     for TDP clusters).}
#'   \item{`_<hemi>_tdp`, `_<hemi>_z`, `_<hemi>_clusters`}{the maps of every
#'     hemisphere, as [write_surface_maps()] writes them: `.func.gii` and
#'     `.label.gii` files, or `.mgh` files with `format = "mgh"`.}
#' }
#' There are no text tables in the layout of the volume cluster tools'
#' output (the `_clusters.txt` and `_lmax.txt` of [write_brain_results()]):
#' those count voxels of a grid and have no place for a vertex, a
#' hemisphere or an area.
#'
#' The tables are written as by [write_brain_results()]: UTF-8, tabs
#' between columns, missing values `n/a`, logicals `TRUE`/`FALSE`, numbers
#' with the digits that read back to the same double, so that
#' `utils::read.delim(file, na.strings = "n/a")` gives back
#' `as.data.frame(x)`.
#'
#' **Nothing is overwritten** unless `overwrite = TRUE`: when any file of
#' the call exists, the call stops naming the first one before writing
#' anything. The files are written together or not at all: each is first
#' written under a temporary name in the target folder, and all are renamed
#' once all are written; a file that cannot be written is an error naming
#' it, and no file of the call is left behind.
#'
#' Writing the maps needs the package freesurferformats (and gifti for
#' GIfTI maps).
#'
#' @param x A result of [corvel_surface()], or of [corvel_tdp_clusters()] on
#'   one.
#' @param prefix Single string: the path of the files without their endings,
#'   in a folder that exists, as for [write_surface_maps()] (`"results/"`, a
#'   folder, writes `results/corvel_clusters.tsv`, ...).
#' @param format `"gifti"` (the default) or `"mgh"`: the format of the
#'   maps.
#' @param overwrite `TRUE` to replace files of those names; `FALSE` (the
#'   default) stops if any exists.
#' @return The paths of the files written, invisibly: a character vector
#'   named by their endings (`"clusters.tsv"`, `"clusters.json"`,
#'   `"peaks.tsv"`, `"peaks.json"`, `"lh_tdp.func.gii"`, ...).
#' @seealso [write_surface_maps()] for the maps alone,
#'   [as.data.frame.corvel_surface()], [corvel_surface()],
#'   [write_brain_results()] for volumes.
#' @examples
#' \donttest{
#' if (requireNamespace("freesurferformats", quietly = TRUE) &&
#'     requireNamespace("gifti", quietly = TRUE)) {
#'   # a tetrahedron's mesh, 4 vertices, 12 subjects
#'   mesh <- list(vertices = rbind(c(0, 0, 0), c(10, 0, 0), c(0, 10, 0), c(0, 0, 10)),
#'                faces = rbind(c(1, 2, 3), c(1, 2, 4), c(1, 3, 4), c(2, 3, 4)))
#'   set.seed(1)
#'   data <- matrix(rnorm(48, mean = c(3, 3, 0, 0)), 12, 4, byrow = TRUE)
#'   res <- corvel_surface(data, mesh, threshold = 2, B = 100, seed = 1)
#'   files <- write_surface_results(res, file.path(tempdir(), "example"), overwrite = TRUE)
#'   basename(files)
#'   utils::read.delim(files[["clusters.tsv"]], na.strings = "n/a")
#' }
#' }
#' @export
write_surface_results <- function(x, prefix, format = c("gifti", "mgh"), overwrite = FALSE) {
  if (!inherits(x, "corvel_surface")) stop("'x' must be a result of corvel_surface() or of corvel_tdp_clusters() on one; got ", describe(x), call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) stop("'prefix' must be a single non-empty string; got ", describe(prefix), call. = FALSE)
  if (missing(format)) format <- "gifti"
  if (!(is.character(format) && length(format) == 1L && format %in% c("gifti", "mgh"))) stop("'format' must be \"gifti\" or \"mgh\"; got ", describe(format), call. = FALSE)
  check_flag(overwrite, "overwrite")
  need_surface_packages(format == "gifti", if (format == "gifti") "writing GIfTI maps" else "writing MGH maps")
  prefix <- map_prefix(prefix)
  tables <- table_writers(x, analysis_keys(x, mesh_keys(x)), "mm", surface_table_columns, surface_peak_columns)
  maps <- surface_map_writers(x, format)
  names(maps) <- surface_map_endings(x, format)[names(maps)]
  write_result_files(c(tables, maps), prefix, overwrite)
}

# The meshes in the keys of a sidecar: the vertices of the mask, and each
# hemisphere's vertices, triangles and vertices in the mask.
mesh_keys <- function(x) {
  hemis <- names(x$surface)
  list(MaskVertices = length(x$vertices),
       Mesh = list(Hemispheres = I(hemis),
                   Vertices = I(unname(vapply(x$surface, function(m) as.integer(m$n), 1L))),
                   Triangles = I(unname(vapply(x$surface, function(m) nrow(m$faces), 1L))),
                   MaskVertices = I(unname(vapply(hemis, function(h) sum(x$hemisphere == h), 1L)))))
}

surface_effect_units <- "arbitrary (the data's units)"

mesh_position_words <- ", in the mesh's coordinates (millimetres)"

surface_table_columns <- list(
  cluster = list(Description = "The cluster's number, as in the cluster maps (_<hemi>_clusters); n/a for the rest of the mask (the vertices of the mask outside every cluster), the last row when the table has it"),
  hemisphere = list(Description = "The cluster's hemisphere: lh (left) or rh (right), or surface for a single surface given alone; no cluster crosses hemispheres; n/a for the rest of the mask"),
  size = list(Description = "Vertices in the cluster", Units = "vertices"),
  area = list(Description = "The cluster's area on the mesh given: the sum of its vertices' areas, each vertex holding a third of the area of each triangle it belongs to", Units = "mm^2"),
  TD = list(Description = "Lower confidence bound on the number of active vertices (true discoveries) in the cluster, holding simultaneously for every cluster and any other set of vertices of the analysis, with the confidence given by Confidence", Units = "vertices"),
  TDP = list(Description = "Lower confidence bound on the proportion of active vertices in the cluster: TD / size"),
  exact = list(Description = "Whether TD is the exact closed-testing bound", Levels = exact_levels),
  peak = list(Description = "The cluster's statistic (z) of largest absolute value, signed; see Statistic"),
  vertex = list(Description = "The peak's vertex number in its hemisphere's mesh, 1-based (tools that count from 0 call it vertex - 1)"),
  x = list(Description = paste0("The peak vertex's position along x", mesh_position_words), Units = "mm"),
  y = list(Description = paste0("The peak vertex's position along y", mesh_position_words), Units = "mm"),
  z = list(Description = paste0("The peak vertex's position along z", mesh_position_words), Units = "mm"),
  region = list(Description = "The annotation's region at the peak vertex; n/a for a vertex of no region"),
  effect_mean = list(Description = "The mean of the tested effect over the cluster's vertices: the subjects' mean for the one-sample test, else the contrast of the linear model's coefficients (see Contrast)", Units = surface_effect_units),
  effect_max = list(Description = "The tested effect of largest absolute value in the cluster, signed", Units = surface_effect_units))

surface_peak_columns <- list(
  cluster = list(Description = "The number of the local maximum's cluster, as in _clusters.tsv and the cluster maps"),
  rank = list(Description = "The local maximum's rank in its cluster by decreasing |z|; rank 1 is the cluster's peak in _clusters.tsv"),
  peak = list(Description = "The statistic (z) at the local maximum, signed; see Statistic"),
  p = list(Description = "The vertex's observed p-value (of the test that made the bounds; see Alternative)"),
  hemisphere = list(Description = "The vertex's hemisphere: lh, rh, or surface for a single surface given alone"),
  vertex = list(Description = "The vertex's number in its hemisphere's mesh, 1-based (tools that count from 0 call it vertex - 1)"),
  x = list(Description = paste0("The vertex's position along x", mesh_position_words), Units = "mm"),
  y = list(Description = paste0("The vertex's position along y", mesh_position_words), Units = "mm"),
  z = list(Description = paste0("The vertex's position along z", mesh_position_words), Units = "mm"),
  region = list(Description = "The annotation's region at the vertex; n/a for a vertex of no region"))
