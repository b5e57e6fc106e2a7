# Clusters on cortical surfaces: data per vertex and meshes in, one P over
# the vertices of the mask of every hemisphere, clusters joined along mesh
# edges, and their table, local maxima, printing and summary. The test, the
# fit, the bounds and the table's printing are the volume path's; the
# geometry (a mesh in place of a grid) is what differs.

#' Bounds on true discoveries in the clusters of cortical surface data
#'
#' Takes one map per subject over the vertices of a surface mesh (a matrix,
#' subjects in rows and vertices in columns, or one file per subject), tests
#' every vertex of the mask by random sign flips (or by a linear model when
#' `design` is given), forms clusters of the vertices above a threshold
#' joined along the edges of the mesh, and bounds the number of active
#' vertices (true discoveries, TD) and their proportion (TDP) in every
#' cluster, as [corvel_brain()] does for volumes.
#'
#' **The bounds.** The vertices of the mask are the hypotheses, the columns
#' of one `P` (left hemisphere first, then right); one [corvel_fit()] of `P`
#' bounds every cluster with [corvel_sets()], simultaneously over all
#' clusters of both hemispheres and over any other set of vertices of the
#' same fit (`x$fit`), so the threshold and the clusters may be chosen after
#' looking at the data. The statistic z is that of [corvel_brain()].
#'
#' **Clusters.** The vertices with |z| > `threshold` (z > `threshold` for
#' `"greater"`, z < -`threshold` for `"less"`) form clusters along the edges
#' of the triangles of the mesh; with `split_signs = TRUE` positive and
#' negative vertices never share one. Hemispheres are separate meshes, so
#' no cluster crosses them. Clusters are numbered by decreasing size, ties
#' by their first column of `P`. A cluster's area is the sum of its
#' vertices' areas, each vertex holding a third of the area of each
#' triangle it belongs to (as FreeSurfer's `lh.area`), on the mesh given:
#' give the white or the mid-thickness surface for the cortex's area.
#'
#' **Files.** Reading files needs the package freesurferformats (and the
#' package gifti for GIfTI files); matrices and lists need neither.
#'
#' @param data The data, one map per subject: a numeric matrix (subjects in
#'   rows, vertices in columns, in the mesh's vertex order), or a character
#'   vector of files, one per subject (GIfTI `.func.gii` or `.shape.gii`,
#'   MGH/MGZ `.mgh` or `.mgz`, or FreeSurfer curv/morph files such as
#'   `lh.thickness`), all of one length. Both hemispheres: a list with
#'   elements `lh` and `rh`, each of these. At least 2 subjects.
#' @param surface The mesh: a file (GIfTI `.surf.gii`, or a FreeSurfer
#'   triangle surface such as `lh.white`, gzipped or not) or a list with
#'   `vertices` (an n x 3 matrix of positions in millimetres) and `faces`
#'   (an f x 3 matrix of 1-based vertex numbers); for both hemispheres a
#'   list with elements `lh` and `rh`, each of these, named as `data`.
#' @param mask `NULL` (the default) for the vertices whose values are finite
#'   in every subject and not the same in all (which leaves out the medial
#'   wall of thickness maps); or a logical vector over the vertices (for two
#'   hemispheres, over the left then the right ones), or a label file
#'   (FreeSurfer `.label`, such as `lh.cortex.label`, or a GIfTI label file,
#'   its non-zero keys inside); for two hemispheres a list with `lh` and
#'   `rh`, each of these. The data must be finite inside a given mask.
#' @param design As in [corvel_brain()]: `NULL` for the one-sample test, or
#'   a design with one row per subject (a model matrix, a data frame with a
#'   `formula`, or FSL design files read by [read_fsl_design()]), passed to
#'   [pvalues_lm()] with `...`.
#' @param threshold,p_threshold,min_size,alternative,split_signs,B,seed As
#'   in [corvel_brain()], for vertices.
#' @inheritParams corvel_brain
#' @param peaks Single non-negative whole number: the largest number of
#'   local maxima listed per cluster (3 by default; 0 for none).
#' @param peak_distance Single non-negative number: the least distance in
#'   millimetres (between vertex positions, straight through space) between
#'   two local maxima of a cluster (8 by default).
#' @param annot `NULL` (the default), or an annotation naming the region of
#'   every vertex: a FreeSurfer `.annot` file (such as `lh.aparc.annot`) or
#'   a GIfTI label file, for two hemispheres a list with `lh` and `rh`; the
#'   table and the local maxima then name the region of each peak.
#' @param ... With a `design`: further arguments of [pvalues_lm()] (`coef`,
#'   required, `blocks`, `scheme`, `formula`). Without one, nothing.
#'
#' @return An object of class `"corvel_surface"`, a list with the elements
#'   \describe{
#'     \item{table}{one row per cluster in decreasing size: `cluster`,
#'       `hemisphere` (`"lh"` or `"rh"`, or `"surface"` for a single surface
#'       given alone), `size` (vertices), `area` (mm^2), `TD`, `TDP`, `exact`,
#'       `peak` (the z of largest |z|, the first column on ties), `vertex`
#'       (its 1-based vertex number in its hemisphere), `x`, `y`, `z` (its
#'       position in mm), `region` (with `annot` only), `effect_mean` and
#'       `effect_max` (as in [corvel_brain()], in the data's units).}
#'     \item{rest}{a one-row data frame with the same columns for the
#'       vertices of the mask outside every cluster (`NULL` when none).}
#'     \item{peaks}{the local maxima: `cluster`, `rank`, `peak`, `p`,
#'       `hemisphere`, `vertex`, `x`, `y`, `z` (and `region`). A vertex is a
#'       local maximum when no neighbour on the mesh in its cluster has a
#'       larger |z|; they are taken in decreasing |z|, ties by smaller
#'       column, and one is kept when it lies at least `peak_distance` from
#'       each kept before, up to `peaks`. `NULL` for `peaks = 0`.}
#'     \item{labels}{integer, for every column of `P` (every vertex of the
#'       mask, left hemisphere first) its cluster number, `NA` outside every
#'       cluster.}
#'     \item{hemisphere}{character, the hemisphere of every column of `P`.}
#'     \item{vertices}{integer, the 1-based vertex number of every column
#'       of `P` within its hemisphere.}
#'     \item{stat, effect, mean}{double, for every column of `P`: z, the
#'       tested effect and the subjects' mean.}
#'     \item{region}{with `annot` only: the region of every column of `P`.}
#'     \item{fit, sets}{the [corvel_fit()] of `P` and the [corvel_sets()]
#'       result of the table.}
#'     \item{adjacency}{the mesh's neighbour lists over the columns of `P`
#'       (1-based column numbers; no edge joins two hemispheres), the graph
#'       [corvel_tdp_clusters()] uses.}
#'     \item{surface}{the meshes, a list named by hemisphere (`"lh"`,
#'       `"rh"`, or `"surface"`), each `list(vertices, faces, n)`.}
#'     \item{settings}{as for [corvel_brain()], with `connectivity`
#'       `"mesh"`.}
#'     \item{seconds}{the time of each stage: `read`, `pvalues`, `fit`,
#'       `labels`, `sets` and `table`.}
#'   }
#' @seealso [surface_map()], [write_surface_maps()],
#'   [corvel_tdp_clusters()], [corvel_brain()] for volumes.
#' @examples
#' # an octahedron's mesh: 6 vertices, 8 triangles; 12 subjects
#' mesh <- list(vertices = rbind(c(10, 0, 0), c(-10, 0, 0), c(0, 10, 0),
#'                               c(0, -10, 0), c(0, 0, 10), c(0, 0, -10)),
#'              faces = rbind(c(1, 3, 5), c(3, 2, 5), c(2, 4, 5), c(4, 1, 5),
#'                            c(3, 1, 6), c(2, 3, 6), c(4, 2, 6), c(1, 4, 6)))
#' set.seed(1)
#' data <- matrix(rnorm(72), 12, 6) + rep(c(2, 2, 2, 0, 0, 0), each = 12)
#' res <- corvel_surface(data, mesh, threshold = 2.5, B = 200, seed = 1)
#' res
#' @export
corvel_surface <- function(data, surface, mask = NULL, design = NULL, threshold = 3.1, min_size = 1L,
                           alternative = c("two.sided", "greater", "less"), split_signs = FALSE,
                           B = 1000L, seed = NULL, family = "simes", delta = 0L, alpha = 0.05,
                           budget = 10000L, patience = NULL, progress = FALSE, threads = default_threads(),
                           p_threshold = NULL, peaks = 3L, peak_distance = 8, annot = NULL,
                           precision = c("double", "single"), workers = NULL, ...) {
  alternative <- match.arg(alternative)
  threshold_given <- !missing(threshold)
  if (!is.null(p_threshold)) threshold <- p_to_threshold(p_threshold, alternative, threshold_given)
  check_peak_arguments(peaks, peak_distance)
  check_cluster_arguments(threshold, NULL, min_size, alternative, split_signs)
  if (is.null(p_threshold)) warn_p_threshold(threshold, alternative)
  checked <- check_test_arguments(B, seed, family, delta, alpha, budget, patience, progress, threads, precision,
                                  workers)
  B <- checked$B
  family <- checked$family
  precision <- checked$precision
  check_design_arguments(design, ...)
  seconds <- c(read = 0, pvalues = 0, fit = 0, labels = 0, sets = 0, table = 0)
  clock <- function() proc.time()[["elapsed"]]

  started <- clock()
  hemis <- surface_hemispheres(data, surface)
  names(hemis) <- hemis
  meshes <- lapply(hemis, function(h) read_mesh(surface_part(surface, h), mesh_name(surface, h)))
  values <- lapply(hemis, function(h) read_surface_data(surface_part(data, h), if (length(hemis) > 1L) sprintf("'data$%s'", h) else "'data'"))
  n <- check_subjects(values)
  for (h in hemis) check_vertex_count(meshes[[h]], values[[h]], mesh_name(surface, h))
  masks <- surface_masks(mask, values, meshes, hemis)
  regions_of <- if (is.null(annot)) NULL else lapply(hemis, function(h) {
    read_annot_file(surface_part(annot, h, "annot"), meshes[[h]]$n, if (length(hemis) > 1L) sprintf("'annot$%s'", h) else "'annot'")
  })
  columns <- surface_columns(masks, hemis)
  X <- do.call(cbind, lapply(hemis, function(h) values[[h]]$X[, masks[[h]], drop = FALSE]))
  values <- NULL
  seconds[["read"]] <- clock() - started

  started <- clock()
  tests <- voxel_tests(X, design, B, alternative, seed, threads, precision = precision,
                       workers = checked$workers, ...)
  mean_map <- colMeans(X)
  X <- NULL
  stat <- tests$z
  observed_p <- if (peaks > 0L) observed_p_of(tests) else NULL
  seconds[["pvalues"]] <- clock() - started

  started <- clock()
  edges <- column_edges(meshes, masks, hemis)
  classes <- cluster_classes(stat, threshold, alternative, split_signs)
  labels <- .corvel_label_edge_clusters(classes, edges$from, edges$to, as.integer(min_size))
  labels[labels == 0L] <- NA_integer_
  ids <- cluster_order(labels)
  if (length(ids) == 0L) message(sub("voxel of the mask", "vertex of the mask", no_cluster_message(NULL, threshold, alternative), fixed = TRUE))
  groups <- cluster_groups(labels, ids)
  seconds[["labels"]] <- clock() - started

  bounded <- fit_clusters(tests$P, groups, family, delta, alpha, budget, patience, progress, threads)
  tests$P <- NULL
  fit <- bounded$fit
  sets <- bounded$sets
  seconds[c("fit", "sets")] <- bounded$seconds

  started <- clock()
  geometry <- column_geometry(meshes, masks, hemis)
  region <- if (is.null(regions_of)) NULL else unlist(lapply(hemis, function(h) regions_of[[h]][masks[[h]]]), use.names = FALSE)
  rows <- surface_rows(sets, ids, labels, stat, columns, geometry, tests$effect, region)
  local_maxima <- surface_peaks(ids, labels, stat, columns, geometry, observed_p, edges, as.integer(peaks), peak_distance, region)
  seconds[["table"]] <- clock() - started

  settings <- c(list(threshold = threshold, p_threshold = if (is.null(p_threshold)) NA_real_ else p_threshold,
                     peaks = as.integer(peaks), peak_distance = peak_distance, clusters_given = FALSE,
                     connectivity = "mesh", min_size = min_size, alternative = alternative, split_signs = split_signs),
                tests$settings,
                list(seed = if (is.null(seed)) NA_integer_ else as.integer(seed), n = n, df = tests$df, B = B,
                     family = family, delta = as.integer(delta), alpha = alpha, level = fit$level,
                     statistic = tests$statistic, precision = precision))
  res <- list(table = rows$table, rest = rows$rest, peaks = local_maxima, labels = labels,
              hemisphere = columns$hemisphere, vertices = columns$vertex, stat = stat, effect = tests$effect,
              mean = mean_map, region = region, fit = fit, sets = sets,
              adjacency = neighbour_columns(edges, length(stat)),
              surface = lapply(meshes, function(m) m[c("vertices", "faces", "n")]),
              settings = settings, seconds = seconds)
  structure(res[!vapply(res, is.null, NA) | names(res) %in% c("rest", "peaks")], class = "corvel_surface")
}

# ---- Inputs ----

# The hemispheres of the data and the mesh: "lh" and/or "rh" when both are
# lists named so (left first), else "surface" for one mesh given alone.
surface_hemispheres <- function(data, surface) {
  by_hemi <- function(x) is.list(x) && !is.data.frame(x) && !is.null(names(x)) && all(names(x) %in% c("lh", "rh")) && length(x) > 0L
  mesh_list <- is.list(surface) && all(c("vertices", "faces") %in% names(surface))
  if (by_hemi(surface) && !mesh_list) {
    hemis <- intersect(c("lh", "rh"), names(surface))
    if (anyDuplicated(names(surface))) stop("'surface' must name each hemisphere once; got the names ", paste(names(surface), collapse = ", "), call. = FALSE)
    if (!by_hemi(data) || !setequal(names(data), hemis) || anyDuplicated(names(data))) stop("'surface' is given per hemisphere (", paste(hemis, collapse = ", "), "): give 'data' as a list with the same names, each a matrix or the files of that hemisphere", call. = FALSE)
    return(hemis)
  }
  if (by_hemi(data)) stop("'data' is given per hemisphere (", paste(names(data), collapse = ", "), "): give 'surface' as a list with the same names, each a mesh file or a list(vertices, faces)", call. = FALSE)
  "surface"
}

# The part of an argument for one hemisphere.
surface_part <- function(x, hemi, arg = NULL) if (hemi == "surface") x else {
  if (!is.null(arg) && (!is.list(x) || is.null(x[[hemi]]))) stop("'", arg, "' must be a list with elements ", "lh and rh, like 'surface'; got ", describe(x), call. = FALSE)
  x[[hemi]]
}

mesh_name <- function(surface, hemi) {
  part <- surface_part(surface, hemi)
  where <- if (hemi == "surface") "'surface'" else sprintf("'surface$%s'", hemi)
  if (is.character(part) && length(part) == 1L) sprintf("%s file \"%s\"", where, part) else where
}

# A mesh from a file or a list(vertices, faces), checked: finite positions
# in an n x 3 matrix, faces an f x 3 matrix of 1-based vertex numbers.
read_mesh <- function(part, what) {
  if (is.character(part)) {
    file <- part
    part <- read_mesh_file(file, sub(" file .*$", " file", what))
  }
  if (!is.list(part) || is.null(part$vertices) || is.null(part$faces)) stop(what, " must be a mesh file or a list with 'vertices' (n x 3) and 'faces' (f x 3); got ", describe(part), call. = FALSE)
  v <- part$vertices
  f <- part$faces
  if (!is.numeric(v) || !is.matrix(v) || ncol(v) != 3L || nrow(v) == 0L) stop(what, " must have 'vertices' as an n x 3 numeric matrix (positions in mm); got ", describe_image(v), call. = FALSE)
  if (!all(is.finite(v))) stop(what, " has non-finite vertex positions (NA, NaN or infinite), the first at vertex ", which(!is.finite(rowSums(v)))[1L], call. = FALSE)
  if (!is.numeric(f) || !is.matrix(f) || ncol(f) != 3L || nrow(f) == 0L) stop(what, " must have 'faces' as an f x 3 matrix of vertex numbers (triangles); got ", describe_image(f), call. = FALSE)
  if (anyNA(f) || any(f != round(f))) stop(what, " must have whole vertex numbers in 'faces', without NA", call. = FALSE)
  n <- nrow(v)
  if (min(f) == 0) stop(what, " has faces that hold vertex 0: its faces are 0-based; give 1-based vertex numbers (faces + 1)", call. = FALSE)
  if (min(f) < 1 || max(f) > n) {
    bad <- which(rowSums(f < 1 | f > n) > 0)[1L]
    stop(sprintf("%s has faces outside the vertices 1 to %d: face %d is (%s)", what, n, bad, paste(f[bad, ], collapse = ", ")), call. = FALSE)
  }
  storage.mode(v) <- "double"
  storage.mode(f) <- "integer"
  dimnames(v) <- NULL
  dimnames(f) <- NULL
  list(vertices = v, faces = f, n = n)
}

# The data of one hemisphere: X (subjects in rows) and the names of the
# files each row comes from (NULL for a matrix).
read_surface_data <- function(part, what) {
  if (is.character(part)) {
    if (length(part) < 2L || anyNA(part)) stop(what, " must name at least 2 files (one per subject) and no NA; got ", describe(part), call. = FALSE)
    first <- read_vertex_data(part[1L], paste(what, "file"))
    X <- matrix(0, length(part), length(first))
    X[1L, ] <- first
    for (s in seq_along(part)[-1L]) {
      v <- read_vertex_data(part[s], paste(what, "file"))
      if (length(v) != length(first)) stop(sprintf("%s file \"%s\" has %d values but \"%s\" (the first file) has %d: every subject's file must have one value per vertex of the same mesh",
                                                   what, part[s], length(v), part[1L], length(first)), call. = FALSE)
      X[s, ] <- v
    }
    return(list(X = X, files = part))
  }
  if (!(is.matrix(part) && (is.numeric(part) || is.logical(part)))) stop(what, " must be a numeric matrix (subjects in rows, vertices in columns) or one file per subject; got ", describe_image(part), call. = FALSE)
  if (nrow(part) < 2L) stop(what, " must hold at least 2 subjects (rows); got ", nrow(part), call. = FALSE)
  storage.mode(part) <- "double"
  list(X = part, files = NULL)
}

check_subjects <- function(values) {
  counts <- vapply(values, function(v) nrow(v$X), 1L)
  if (length(unique(counts)) > 1L) stop("'data' has ", counts[[1L]], " subjects for ", names(counts)[1L], " but ", counts[[2L]], " for ", names(counts)[2L], ": give both hemispheres of every subject", call. = FALSE)
  counts[[1L]]
}

check_vertex_count <- function(mesh, values, what) {
  m <- ncol(values$X)
  if (m == mesh$n) return(invisible())
  source <- if (is.null(values$files)) sprintf("'data' has %d columns", m) else sprintf("the data file \"%s\" has %d values", values$files[1L], m)
  hint <- if (is.null(values$files) && nrow(values$X) == mesh$n) " (the data look transposed: give subjects in rows, t(data))" else ""
  stop(sprintf("%s has %d vertices but %s%s: the data must hold one value per vertex of the mesh", what, mesh$n, source, hint), call. = FALSE)
}

# The mask of every hemisphere, a logical vector over its vertices; an
# error when the data are not finite inside a given mask.
surface_masks <- function(mask, values, meshes, hemis) {
  sizes <- vapply(meshes, function(m) m$n, 1L)
  given <- !is.null(mask)
  masks <- if (!given) {
    lapply(hemis, function(h) {
      X <- values[[h]]$X
      finite <- colSums(!is.finite(X)) == 0
      varies <- finite & colSums(X != matrix(X[1L, ], nrow(X), ncol(X), byrow = TRUE), na.rm = TRUE) > 0
      list(inside = varies, nonfinite = sum(!finite))
    })
  } else if (is.logical(mask) && !is.list(mask)) {
    if (length(mask) != sum(sizes)) stop("'mask' must have one value per vertex (", sum(sizes), if (length(hemis) > 1L) ", the left hemisphere's then the right's" else "", "); got ", length(mask), call. = FALSE)
    if (anyNA(mask)) stop("'mask' must be TRUE or FALSE at every vertex; got NA at vertex ", which(is.na(mask))[1L], call. = FALSE)
    ends <- cumsum(sizes)
    lapply(seq_along(hemis), function(i) list(inside = mask[(ends[i] - sizes[i] + 1L):ends[i]]))
  } else {
    lapply(hemis, function(h) {
      part <- surface_part(mask, h, "mask")
      what <- if (h == "surface") "'mask'" else sprintf("'mask$%s'", h)
      if (is.character(part)) return(list(inside = read_mask_file(part, sizes[[h]], paste(what, "file"))))
      if (!is.logical(part) || length(part) != sizes[[h]] || anyNA(part)) stop(what, " must be a label file or TRUE or FALSE at each of the ", sizes[[h]], " vertices; got ", describe(part), call. = FALSE)
      list(inside = part)
    })
  }
  names(masks) <- hemis
  if (!given) {
    left_out <- sum(vapply(masks, function(m) m$nonfinite, 1))
    if (left_out > 0) message(sprintf("the default mask leaves out %s with NA, NaN or infinite values in some subject; give a 'mask' to choose the vertices", count_of(left_out, "vertex", "vertices")))
  }
  inside <- lapply(masks, function(m) m$inside)
  if (sum(vapply(inside, sum, 1)) == 0) stop(if (given) "'mask' selects no vertex" else "no vertex is finite in every subject and not the same in all of them: 'data' holds no data to test", call. = FALSE)
  if (given) for (h in hemis) stop_nonfinite_vertices(values[[h]], inside[[h]], h)
  inside
}

stop_nonfinite_vertices <- function(values, inside, hemi) {
  X <- values$X[, inside, drop = FALSE]
  if (all(is.finite(X))) return(invisible())
  bad <- which(!is.finite(X), arr.ind = TRUE)
  first <- bad[order(bad[, 2L], bad[, 1L])[1L], ]
  vertex <- which(inside)[first[2L]]
  where <- if (is.null(values$files)) sprintf("row %d of 'data%s'", first[1L], if (hemi == "surface") "" else paste0("$", hemi)) else sprintf("the data file \"%s\"", values$files[first[1L]])
  stop(sprintf("%s has NA, NaN or infinite values inside the mask (%d in all), the first at vertex %d%s: leave such vertices out of 'mask', or use mask = NULL to keep only the vertices finite in every subject",
               where, nrow(bad), vertex, if (hemi == "surface") "" else paste(" of", hemi)), call. = FALSE)
}

# ---- The mesh over the columns of P ----

# The hemisphere and vertex number of every column of P.
surface_columns <- function(masks, hemis) {
  list(hemisphere = rep(unname(hemis), vapply(masks, sum, 1L, USE.NAMES = FALSE)),
       vertex = unlist(lapply(masks, which), use.names = FALSE))
}

# The mesh's edges between columns of P, each once (from < to): the sides
# of its triangles whose two ends are both in the mask.
column_edges <- function(meshes, masks, hemis) {
  offset <- 0L
  from <- list()
  to <- list()
  for (h in hemis) {
    f <- meshes[[h]]$faces
    column <- integer(meshes[[h]]$n)
    column[masks[[h]]] <- offset + seq_len(sum(masks[[h]]))
    a <- column[c(f[, 1L], f[, 2L], f[, 3L])]
    b <- column[c(f[, 2L], f[, 3L], f[, 1L])]
    keep <- a > 0L & b > 0L & a != b
    lo <- pmin(a[keep], b[keep])
    hi <- pmax(a[keep], b[keep])
    once <- !duplicated(lo * 2^31 + hi)
    from[[h]] <- lo[once]
    to[[h]] <- hi[once]
    offset <- offset + sum(masks[[h]])
  }
  list(from = unlist(from, use.names = FALSE), to = unlist(to, use.names = FALSE))
}

# The neighbour lists of the columns of P, from the edges. The columns
# 1..m are already the codes of a factor with levels 1..m, which spares
# factor() its matching.
neighbour_columns <- function(edges, m) {
  codes <- structure(c(edges$from, edges$to), levels = as.character(seq_len(m)), class = "factor")
  unname(split(c(edges$to, edges$from), codes))
}

# The sums of the weights w by their index (whole numbers in 1..n), 0 for
# an index without weights: through one sort and cumulative sums.
sums_by_index <- function(w, index, n) {
  running <- c(0, cumsum(w[order(index, method = "radix")]))
  ends <- cumsum(tabulate(index, n))
  running[ends + 1L] - c(0, running[ends + 1L][-n])
}

# The area of every vertex of a mesh: a third of the area of each triangle
# it belongs to.
vertex_areas <- function(mesh) {
  v <- mesh$vertices
  f <- mesh$faces
  u <- v[f[, 2L], , drop = FALSE] - v[f[, 1L], , drop = FALSE]
  w <- v[f[, 3L], , drop = FALSE] - v[f[, 1L], , drop = FALSE]
  cross <- cbind(u[, 2L] * w[, 3L] - u[, 3L] * w[, 2L], u[, 3L] * w[, 1L] - u[, 1L] * w[, 3L], u[, 1L] * w[, 2L] - u[, 2L] * w[, 1L])
  third <- sqrt(rowSums(cross^2)) / 6
  sums_by_index(rep(third, 3L), c(f), mesh$n)
}

# The position (mm) and area (mm^2) of every column of P.
column_geometry <- function(meshes, masks, hemis) {
  list(xyz = do.call(rbind, lapply(hemis, function(h) meshes[[h]]$vertices[masks[[h]], , drop = FALSE])),
       area = unlist(lapply(hemis, function(h) vertex_areas(meshes[[h]])[masks[[h]]]), use.names = FALSE))
}

# ---- The table ----

# The table's rows from the bounds of the sets: each cluster's hemisphere,
# size, area, bounds, peak (largest |z|, the first column on ties) with its
# vertex, position and region, and effect sizes; the rest row likewise.
surface_rows <- function(sets, ids, labels, stat, columns, geometry, effect, region = NULL) {
  frame <- function(ids, bounds, hemi, area, peak, vertex, xyz, region, effect_mean, effect_max) {
    out <- data.frame(cluster = ids, hemisphere = hemi, size = bounds$size, area = area, TD = bounds$TD, TDP = bounds$TDP,
                      exact = bounds$exact, peak = peak, vertex = vertex, x = xyz[, 1L], y = xyz[, 2L], z = xyz[, 3L],
                      stringsAsFactors = FALSE, row.names = NULL)
    if (!is.null(region)) out$region <- region
    out$effect_mean <- effect_mean
    out$effect_max <- effect_max
    out
  }
  rest <- NULL
  if ("rest" %in% sets$set) {
    outside <- is.na(labels)
    rest <- frame(NA_integer_, sets[sets$set == "rest", ], NA_character_, sum(geometry$area[outside]), NA_real_, NA_integer_,
                  matrix(NA_real_, 1L, 3L), if (is.null(region)) NULL else NA_character_, NA_real_, NA_real_)
  }
  if (length(ids) == 0L) {
    return(list(table = frame(integer(0), sets[0L, ], character(0), double(0), double(0), integer(0), matrix(0, 0L, 3L),
                              if (is.null(region)) NULL else character(0), double(0), double(0)),
                rest = rest))
  }
  in_cluster <- which(!is.na(labels))
  lab <- labels[in_cluster]
  first_by <- function(score) {
    ordered <- in_cluster[order(lab, -abs(score[in_cluster]), in_cluster)]
    top <- ordered[!duplicated(labels[ordered])]
    top[match(ids, labels[top])]
  }
  peaks <- first_by(stat)
  largest <- first_by(effect)
  sums <- rowsum(cbind(geometry$area[in_cluster], effect[in_cluster], 1), lab, reorder = TRUE)
  sums <- sums[match(ids, as.integer(rownames(sums))), , drop = FALSE]
  bounds <- sets[match(as.character(ids), sets$set), ]
  table <- frame(ids, bounds, columns$hemisphere[peaks], sums[, 1L], stat[peaks], columns$vertex[peaks],
                 geometry$xyz[peaks, , drop = FALSE], if (is.null(region)) NULL else region[peaks],
                 sums[, 2L] / sums[, 3L], effect[largest])
  list(table = table, rest = rest)
}

# Up to `peaks` local maxima of |z| in every cluster, at least
# `peak_distance` mm apart: a column is a local maximum when no neighbour on
# the mesh in its cluster has a larger |z|; taken in decreasing |z|, ties by
# smaller column (so rank 1 is the table's peak). NULL for peaks = 0.
surface_peaks <- function(ids, labels, stat, columns, geometry, p, edges, peaks, peak_distance, region = NULL) {
  if (peaks == 0L) return(NULL)
  size <- abs(stat)
  same <- !is.na(labels[edges$from]) & !is.na(labels[edges$to]) & labels[edges$from] == labels[edges$to]
  a <- edges$from[same]
  b <- edges$to[same]
  highest <- !is.na(labels)
  highest[a[size[b] > size[a]]] <- FALSE
  highest[b[size[a] > size[b]]] <- FALSE
  maxima <- which(highest)
  maxima <- maxima[order(match(labels[maxima], ids), -size[maxima], maxima)]
  xyz <- geometry$xyz[maxima, , drop = FALSE]
  kept <- greedy_peaks(labels[maxima], xyz, peaks, peak_distance)
  cluster <- labels[maxima][kept]
  out <- data.frame(cluster = cluster, rank = stats::ave(seq_along(cluster), cluster, FUN = seq_along),
                    peak = stat[maxima][kept], p = p[maxima][kept], hemisphere = columns$hemisphere[maxima][kept],
                    vertex = columns$vertex[maxima][kept], x = xyz[kept, 1L], y = xyz[kept, 2L], z = xyz[kept, 3L],
                    stringsAsFactors = FALSE, row.names = NULL)
  if (!is.null(region)) out$region <- region[maxima][kept]
  out
}

# ---- TDP clusters ----

# The graph the TDP clusters of a surface result grow along: its mesh
# adjacency, without the edges between positive and negative vertices when
# it was made with split_signs.
surface_graph <- function(x) {
  if (!isTRUE(x$settings$split_signs)) return(x$adjacency)
  sign_of <- sign(x$stat)
  lapply(seq_along(x$adjacency), function(i) {
    v <- x$adjacency[[i]]
    v[sign_of[v] == sign_of[i]]
  })
}

# A surface result whose table and labels are those of TDP clusters.
surface_tdp_result <- function(x, bounds, labels, tdp, tree) {
  k <- nrow(bounds)
  columns <- list(hemisphere = x$hemisphere, vertex = x$vertices)
  geometry <- list(xyz = do.call(rbind, lapply(names(x$surface), function(h) {
    x$surface[[h]]$vertices[x$vertices[x$hemisphere == h], , drop = FALSE]
  })), area = unlist(lapply(names(x$surface), function(h) vertex_areas(x$surface[[h]])[x$vertices[x$hemisphere == h]]), use.names = FALSE))
  rows <- surface_rows(bounds, seq_len(k), labels, x$stat, columns, geometry, x$effect, x$region)
  out <- x
  out$table <- rows$table
  out["rest"] <- list(NULL)
  out$labels <- labels
  out$peaks <- NULL
  out$sets <- bounds
  out$settings$tdp <- tdp
  out$tree <- tree
  class(out) <- c("corvel_tdp_clusters", "corvel_surface")
  out
}

# ---- Printing ----

#' Print, summarise or convert a surface cluster table
#'
#' `print()` shows what the table is (subjects, vertices, the meshes, the
#' test, how the clusters were formed, what TD means) and the table rounded
#' for reading (TDP to 3 digits, z to 2, positions to 1 mm, areas to 1
#' mm^2), then each shown cluster's local maxima. `summary()` states the
#' result in words. `as.data.frame()` gives the table unrounded.
#'
#' @param x,object A result of [corvel_surface()].
#' @param max_rows Single whole number: the largest number of clusters
#'   shown (the largest ones).
#' @param wide Show the regions and the effect sizes in the table, and the
#'   vertices of the local maxima (wider than 80 columns)?
#' @param row.names `NULL` or row names for the result.
#' @param optional Ignored; present for the generic.
#' @param rest Include the row of the rest of the mask, last, with
#'   `cluster` `NA`?
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` a list of class
#'   `"summary.corvel_surface"` with `subjects`, `vertices` (in the mask),
#'   `hemispheres`, `B`, `clusters`, `in_clusters`, `area` (of the
#'   clusters, mm^2), `claimed` (clusters with TD > 0), `TD`, `exact`,
#'   `confidence`, `seconds` and `statement`; `as.data.frame()` the table.
#' @seealso [corvel_surface()].
#' @export
print.corvel_surface <- function(x, max_rows = 25L, wide = FALSE, ...) {
  if (!is_count(max_rows)) stop("'max_rows' must be a single non-negative whole number; got ", describe(max_rows), call. = FALSE)
  check_flag(wide, "wide")
  s <- x$settings
  cat(sprintf("Corvel cluster table: %s, %s in the mask\n", count_of(s$n, "subject"), count_of(length(x$vertices), "vertex", "vertices")))
  header_line("mesh", mesh_words(x))
  header_line("test", test_words(s, "maps"))
  header_line("z", s$statistic)
  header_line("clusters", formed_by(x))
  header_line("TD", sprintf("at least TD vertices of the cluster are active, with %s for all clusters at once (family \"%s\"); TDP = TD / size%s",
                            confidence_words(s$alpha, s$level, s$B), s$family, precision_words(s)))
  header_line("peak", sprintf("the z of largest |z|, at its vertex (1-based, in its hemisphere); x, y, z: its position in mm; area in mm^2, each vertex a third of its triangles%s",
                              if (wide) "; effect_mean, effect_max: the cluster's mean and largest tested effect, in the data's units" else "; print(x, wide = TRUE) adds the effects"))
  if (nrow(x$table) == 0L) cat("\n  no cluster\n")
  shown <- utils::head(x$table, max_rows)
  rows <- if (is.null(x$rest)) shown else rbind(shown, x$rest)
  if (nrow(rows) > 0L) {
    out <- data.frame(cluster = ifelse(is.na(rows$cluster), "rest", as.character(rows$cluster)),
                      hemi = ifelse(is.na(rows$hemisphere), "", rows$hemisphere), size = rows$size,
                      area = sprintf("%.1f", rows$area), TD = rows$TD, TDP = sprintf("%.3f", rows$TDP), exact = rows$exact,
                      peak = blank_na(sprintf("%.2f", rows$peak), rows$peak),
                      vertex = blank_na(as.character(rows$vertex), rows$vertex), stringsAsFactors = FALSE)
    for (col in c("x", "y", "z")) out[[col]] <- blank_na(sprintf("%.1f", rows[[col]]), rows[[col]])
    if (wide && !is.null(rows$region)) out$region <- ifelse(is.na(rows$region), "", rows$region)
    if (wide) for (col in c("effect_mean", "effect_max")) out[[col]] <- blank_na(format(signif(rows[[col]], 3)), rows[[col]])
    cat("\n")
    print(out, row.names = FALSE, right = TRUE)
  }
  if (nrow(x$table) > max_rows) cat(sprintf("  ... and %s (as.data.frame() gives them all)\n", count_of(nrow(x$table) - max_rows, "smaller cluster")))
  if (!all(rows$exact)) header_line("exact FALSE", "the search stopped before the end (at its budget, or when it stopped improving); TD is valid but may be below the exact bound")
  if (!inherits(x, "corvel_tdp_clusters")) print_peaks(x, shown$cluster, wide)
  invisible(x)
}

# The meshes in words: per hemisphere its vertices, those in the mask, and
# its triangles.
mesh_words <- function(x) {
  parts <- vapply(names(x$surface), function(h) {
    m <- x$surface[[h]]
    sprintf("%s%s (%d in the mask), %s", if (h == "surface") "" else paste0(h, ": "), count_of(m$n, "vertex", "vertices"),
            sum(x$hemisphere == h), count_of(nrow(m$faces), "triangle"))
  }, "")
  paste(parts, collapse = "; ")
}

#' @rdname print.corvel_surface
#' @export
as.data.frame.corvel_surface <- function(x, row.names = NULL, optional = FALSE, rest = TRUE, ...) {
  check_flag(rest, "rest")
  out <- if (rest && !is.null(x$rest)) rbind(x$table, x$rest) else x$table
  rownames(out) <- row.names
  out
}

#' @rdname print.corvel_surface
#' @export
summary.corvel_surface <- function(object, ...) {
  x <- object
  s <- x$settings
  tab <- x$table
  claims <- which(tab$TD > 0)
  lines <- vapply(utils::head(claims, 5L), function(r) {
    sprintf("Cluster %d (%s, %s, %.1f mm^2, peak z = %.2f at vertex %d, (%.1f, %.1f, %.1f) mm%s): at least %s %s active, TDP >= %.3f.",
            tab$cluster[r], if (tab$hemisphere[r] == "surface") "the surface" else tab$hemisphere[r],
            count_of(tab$size[r], "vertex", "vertices"), tab$area[r], tab$peak[r], tab$vertex[r],
            tab$x[r], tab$y[r], tab$z[r], if (is.null(tab$region) || is.na(tab$region[r])) "" else paste(",", tab$region[r]),
            count_of(tab$TD[r], "vertex", "vertices"), if (tab$TD[r] == 1L) "is" else "are", tab$TDP[r])
  }, "")
  if (length(claims) > 5L) lines <- c(lines, sprintf("%d more clusters have TD > 0.", length(claims) - 5L))
  none <- nrow(tab) - length(claims)
  if (none > 0L) lines <- c(lines, sprintf("%d of the %d clusters have TD = 0: no active vertex can be claimed in them.", none, nrow(tab)))
  if (nrow(tab) == 0L) lines <- "There is no cluster."
  if (!is.null(x$rest)) lines <- c(lines, sprintf("The %s of the mask outside every cluster %s at least %s.",
                                                  count_of(x$rest$size, "vertex", "vertices"), if (x$rest$size == 1L) "holds" else "hold",
                                                  count_of(x$rest$TD, "active vertex", "active vertices")))
  rows <- as.data.frame(x)
  exact <- all(rows$exact)
  statement <- c(
    sprintf("%s, %s in the mask; mesh: %s.", count_of(s$n, "subject"), count_of(length(x$vertices), "vertex", "vertices"), mesh_words(x)),
    sprintf("Clusters: %s; %s with %s.", formed_by(x), count_of(nrow(tab), "cluster"), count_of(sum(tab$size), "vertex", "vertices")),
    sprintf("With %s, simultaneously for every cluster and any other set of these vertices:", confidence_words(s$alpha, s$level, s$B)),
    lines,
    if (exact) "Every bound is the exact closed-testing bound." else
      sprintf("%d bounds are valid but may be below the exact bound: their search stopped before the end (at its budget, or when it stopped improving).", sum(!rows$exact)))
  structure(list(subjects = s$n, vertices = length(x$vertices), hemispheres = names(x$surface), B = s$B,
                 clusters = nrow(tab), in_clusters = sum(tab$size), area = sum(tab$area), claimed = length(claims),
                 TD = sum(tab$TD), exact = exact, confidence = 1 - s$level, seconds = x$seconds, statement = statement),
            class = "summary.corvel_surface")
}

#' @rdname print.corvel_surface
#' @export
print.summary.corvel_surface <- function(x, ...) {
  cat("Corvel surface clusters\n\n")
  writeLines(strwrap(x$statement, width = 0.9 * getOption("width"), exdent = 2))
  invisible(x)
}
