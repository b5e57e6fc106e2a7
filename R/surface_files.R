# Surface files in and out: meshes (GIfTI and FreeSurfer surfaces), data
# per vertex (GIfTI, FreeSurfer curv/morph, MGH/MGZ), masks (FreeSurfer
# labels, GIfTI labels), annotations, and the maps of a surface result,
# all read and written with the package freesurferformats.

# An error unless freesurferformats (and, for GIfTI files, gifti, which it
# reads and writes GIfTI with) can be loaded; `purpose` says what needs
# them.
need_surface_packages <- function(gifti, purpose) {
  for (p in c("freesurferformats", if (gifti) "gifti")) {
    if (!requireNamespace(p, quietly = TRUE)) stop(purpose, " needs the package ", p, if (p == "gifti") " (freesurferformats reads and writes GIfTI with it)", ": install the package ", p, " (install.packages(\"", p, "\"))", call. = FALSE)
  }
}

need_surface_reader <- function(file, what) need_surface_packages(is_gifti(file), sprintf("reading %s \"%s\"", what, file))

is_gifti <- function(file) grepl("\\.gii(\\.gz)?$", file, ignore.case = TRUE)

# The file named by `what` must exist and not be a folder.
check_file <- function(file, what) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) stop(what, " must name one file; got ", describe(file), call. = FALSE)
  if (dir.exists(file)) stop(what, " \"", file, "\" is a folder, not a file", call. = FALSE)
  if (!file.exists(file)) stop(what, " \"", file, "\" does not exist", call. = FALSE)
}

# The first 3 bytes of a file (gzipped or not) as a big-endian number: the
# mark FreeSurfer's binary surface and curv files start with.
freesurfer_mark <- function(file) {
  con <- if (is_gzipped(file)) gzfile(file, "rb") else file(file, "rb")
  on.exit(close(con))
  bytes <- readBin(con, "raw", 3L)
  if (length(bytes) < 3L) return(NA_real_)
  sum(as.integer(bytes) * c(65536, 256, 1))
}

# A mesh from a file: a GIfTI surface (.surf.gii) or a FreeSurfer triangle
# surface (lh.white, lh.pial, gzipped or not), as list(vertices, faces).
read_mesh_file <- function(file, what) {
  check_file(file, what)
  need_surface_reader(file, what)
  not_mesh <- function(why) stop(what, " \"", file, "\" is not a mesh that can be read (a GIfTI .surf.gii or a FreeSurfer surface such as lh.white): ", why, call. = FALSE)
  if (!is_gifti(file)) {
    mark <- freesurfer_mark(file)
    if (is.na(mark)) not_mesh("it is shorter than a surface file's header")
    if (mark == 16777215) not_mesh("it starts with the mark of a FreeSurfer curv data file (or of an old quad surface), not of a triangle surface")
    if (mark != 16777214) not_mesh("its first bytes are not the mark of a FreeSurfer triangle surface")
  }
  mesh <- tryCatch(suppressMessages(suppressWarnings(freesurferformats::read.fs.surface(file))),
                   error = function(e) not_mesh(conditionMessage(e)))
  if (is.null(mesh$vertices) || length(mesh$vertices) == 0L) not_mesh("it holds no vertex positions (a GIfTI mesh has a pointset and a triangle array)")
  list(vertices = mesh$vertices, faces = mesh$faces)
}

# The values per vertex of one data file: GIfTI (.func.gii, .shape.gii),
# MGH/MGZ, or a FreeSurfer curv/morph file (lh.thickness).
read_vertex_data <- function(file, what) {
  check_file(file, what)
  need_surface_reader(file, what)
  format <- if (is_gifti(file)) "gii" else if (grepl("\\.mg[hz]$", file, ignore.case = TRUE)) "mgh" else "curv"
  values <- tryCatch(suppressMessages(suppressWarnings(freesurferformats::read.fs.morph(file, format = if (format == "mgh") "auto" else format))),
                     error = function(e) stop(what, " \"", file, "\" is not data per vertex that can be read (GIfTI .func.gii or .shape.gii, MGH/MGZ, or a FreeSurfer curv file such as lh.thickness): ", conditionMessage(e), call. = FALSE))
  if (!is.numeric(values) || length(values) == 0L) stop(what, " \"", file, "\" holds no values per vertex", call. = FALSE)
  as.double(values)
}

# A mask from a file: a FreeSurfer label (.label, its vertices inside) or a
# GIfTI label file (.label.gii, its vertices of a non-zero key inside).
read_mask_file <- function(file, n, what) {
  check_file(file, what)
  need_surface_reader(file, what)
  inside <- logical(n)
  if (is_gifti(file)) {
    codes <- tryCatch(freesurferformats::read.fs.annot.gii(file, labels_only = TRUE)$label_codes,
                      error = function(e) stop(what, " \"", file, "\" is not a GIfTI label file that can be read: ", conditionMessage(e), call. = FALSE))
    if (length(codes) != n) stop(what, " \"", file, "\" has ", length(codes), " vertices but the mesh has ", n, call. = FALSE)
    return(!is.na(codes) & codes != 0)
  }
  vertices <- tryCatch(suppressMessages(freesurferformats::read.fs.label(file)),
                       error = function(e) stop(what, " \"", file, "\" is not a FreeSurfer label file (.label) that can be read: ", conditionMessage(e), call. = FALSE))
  if (length(vertices) > 0L && (min(vertices) < 1 || max(vertices) > n)) stop(what, " \"", file, "\" lists vertex ", if (min(vertices) < 1) min(vertices) else max(vertices), " but the mesh has vertices 1 to ", n, call. = FALSE)
  inside[vertices] <- TRUE
  inside
}

# The region name of every vertex from a FreeSurfer .annot file or a GIfTI
# label file, NA for the vertices of no named region.
read_annot_file <- function(file, n, what) {
  check_file(file, what)
  need_surface_reader(file, what)
  annot <- tryCatch(suppressMessages(suppressWarnings(if (is_gifti(file)) freesurferformats::read.fs.annot.gii(file) else freesurferformats::read.fs.annot(file))),
                    error = function(e) stop(what, " \"", file, "\" is not an annotation that can be read (a FreeSurfer .annot or a GIfTI label file): ", conditionMessage(e), call. = FALSE))
  names <- annot$label_names
  if (length(names) != n) stop(what, " \"", file, "\" has ", length(names), " vertices but the mesh has ", n, call. = FALSE)
  names[!nzchar(names)] <- NA_character_
  as.character(names)
}

#' Per-vertex maps of a surface result
#'
#' The TDP of each vertex's cluster, its cluster number or the statistic z,
#' over every vertex of one hemisphere (or of the single surface), the
#' vertices outside the mask included.
#'
#' @param x A result of [corvel_surface()] or of [corvel_tdp_clusters()] on
#'   one.
#' @param what `"tdp"` (the default): each vertex of a cluster the TDP of
#'   its cluster, 0 elsewhere; `"clusters"`: each vertex its cluster number,
#'   0 outside every cluster; `"z"`: the statistic at the vertices of the
#'   mask, 0 outside it (as FreeSurfer writes the medial wall).
#' @param hemisphere `"lh"` or `"rh"` for data given per hemisphere, or
#'   `"surface"` for a single surface; `NULL` (the default) for the first
#'   one.
#' @return A double vector (integer for `"clusters"`) with one value per
#'   vertex of the hemisphere's mesh, in the mesh's vertex order.
#' @seealso [write_surface_maps()] to write them as GIfTI or MGH files.
#' @export
surface_map <- function(x, what = c("tdp", "clusters", "z"), hemisphere = NULL) {
  if (!inherits(x, "corvel_surface")) stop("'x' must be a result of corvel_surface(); got ", describe(x), call. = FALSE)
  what <- match.arg(what)
  if (is.null(hemisphere)) hemisphere <- names(x$surface)[1L]
  if (!is.character(hemisphere) || length(hemisphere) != 1L || !hemisphere %in% names(x$surface)) stop("'hemisphere' must be one of ", paste0("\"", names(x$surface), "\"", collapse = ", "), "; got ", describe(hemisphere), call. = FALSE)
  own <- which(x$hemisphere == hemisphere)
  labels <- x$labels[own]
  values <- switch(what,
                   tdp = ifelse(is.na(labels), 0, x$table$TDP[match(labels, x$table$cluster)]),
                   clusters = ifelse(is.na(labels), 0L, labels),
                   z = x$stat[own])
  out <- if (what == "clusters") integer(x$surface[[hemisphere]]$n) else double(x$surface[[hemisphere]]$n)
  out[x$vertices[own]] <- values
  out
}

#' Write the maps of a surface result
#'
#' Writes, for every hemisphere, [surface_map()]'s three maps over all its
#' vertices: the TDP of each vertex's cluster (0 outside every cluster),
#' the statistic z (0 outside the mask) and the cluster numbers (0 outside
#' every cluster). As GIfTI (the default), readable by Connectome Workbench
#' and freesurferformats: `<prefix>_<hemi>_tdp.func.gii` and
#' `<prefix>_<hemi>_z.func.gii` (32-bit floats; intents "estimate" and
#' "z score") and `<prefix>_<hemi>_clusters.label.gii` (32-bit integers with a
#' label table, key 0 "none" and key k "cluster k"); with `format = "mgh"`,
#' `<prefix>_<hemi>_tdp.mgh`, `_z.mgh` and `_clusters.mgh` (n x 1 x 1
#' volumes, as FreeSurfer keeps surface overlays). `<hemi>` is `lh`, `rh`
#' or, for a single surface given alone, `surface`.
#'
#' All the files are written or none: each is written under a temporary
#' name in the target folder and renamed once all are written.
#'
#' @param x A result of [corvel_surface()] or of [corvel_tdp_clusters()] on
#'   one.
#' @param prefix Single string: the path of the files without their
#'   endings, in a folder that exists; a folder (a path ending in `"/"`, or
#'   an existing folder) takes the files under the prefix `corvel`.
#' @param format `"gifti"` (the default) or `"mgh"`.
#' @param overwrite `FALSE` (the default) to refuse when any of the files
#'   exists; `TRUE` to replace them.
#' @return The paths of the files written, a character vector named
#'   `<hemi>_tdp`, `<hemi>_z` and `<hemi>_clusters`, invisibly.
#' @seealso [surface_map()], [corvel_surface()].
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
#'   files <- write_surface_maps(res, file.path(tempdir(), "example"), overwrite = TRUE)
#'   basename(files)
#' }
#' }
#' @export
write_surface_maps <- function(x, prefix, format = c("gifti", "mgh"), overwrite = FALSE) {
  if (!inherits(x, "corvel_surface")) stop("'x' must be a result of corvel_surface(); got ", describe(x), call. = FALSE)
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) stop("'prefix' must be a single non-empty string; got ", describe(prefix), call. = FALSE)
  format <- match.arg(format)
  check_flag(overwrite, "overwrite")
  need_surface_packages(format == "gifti", if (format == "gifti") "writing GIfTI maps" else "writing MGH maps")
  prefix <- map_prefix(prefix)
  endings <- surface_map_endings(x, format)
  files <- stats::setNames(paste0(prefix, "_", endings), names(endings))
  taken <- files[file.exists(files)]
  if (length(taken) > 0L && (!overwrite || any(dir.exists(taken)))) stop("cannot write the map \"", taken[[1L]], "\": ", if (dir.exists(taken[[1L]])) "a folder" else "a file", " of that name exists; give overwrite = TRUE to replace the files, or choose another 'prefix'", call. = FALSE)
  writers <- surface_map_writers(x, format)
  write_together(files, function(what, path) writers[[what]](path))
  invisible(files)
}

# The endings of the maps' files, named "<hemi>_<map>": for every
# hemisphere the TDP, z and cluster maps, as GIfTI or MGH.
surface_map_endings <- function(x, format) {
  endings <- if (format == "gifti") c(tdp = "tdp.func.gii", z = "z.func.gii", clusters = "clusters.label.gii") else
    c(tdp = "tdp.mgh", z = "z.mgh", clusters = "clusters.mgh")
  jobs <- expand.grid(what = names(endings), hemi = names(x$surface), stringsAsFactors = FALSE)
  stats::setNames(paste0(jobs$hemi, "_", endings[jobs$what]), paste0(jobs$hemi, "_", jobs$what))
}

# The writers of the maps, named as surface_map_endings() names them, each
# a function that writes its map to a path.
surface_map_writers <- function(x, format) {
  jobs <- expand.grid(what = c("tdp", "z", "clusters"), hemi = names(x$surface), stringsAsFactors = FALSE)
  writers <- lapply(seq_len(nrow(jobs)), function(i) {
    what <- jobs$what[i]
    hemi <- jobs$hemi[i]
    function(path) write_vertex_values(path, surface_map(x, what, hemi), what, format, x$table$cluster)
  })
  stats::setNames(writers, paste0(jobs$hemi, "_", jobs$what))
}

# One map written as GIfTI (a func file, or a label file with a label table
# naming the clusters) or MGH.
write_vertex_values <- function(file, values, what, format, clusters) {
  if (format == "mgh") {
    freesurferformats::write.fs.mgh(file, if (what == "clusters") as.integer(values) else as.double(values),
                                    mri_dtype = if (what == "clusters") "MRI_INT" else "MRI_FLOAT")
    return(invisible(file))
  }
  if (what != "clusters") {
    tree <- freesurferformats::gifti_xml(list(as.double(values)), intent = if (what == "z") "NIFTI_INTENT_ZSCORE" else "NIFTI_INTENT_ESTIMATE",
                                         datatype = "NIFTI_TYPE_FLOAT32")
  } else {
    tree <- freesurferformats::gifti_xml(list(as.integer(values)), intent = "NIFTI_INTENT_LABEL", datatype = "NIFTI_TYPE_INT32")
    tree <- freesurferformats::giftixml_add_labeltable_from_annot(tree, list(colortable_df = cluster_label_table(sort(clusters))))
  }
  freesurferformats::gifti_xml_write(file, tree)
  invisible(file)
}

# The label table of a cluster map: key 0 "none" (transparent), key k
# "cluster k" in a colour of its own, channels in [0, 1].
cluster_label_table <- function(clusters) {
  colours <- if (length(clusters) == 0L) matrix(0, 3L, 0L) else grDevices::col2rgb(grDevices::hcl(seq(15, 375, length.out = max(clusters) + 1L)[-1L], 80, 60))[, clusters, drop = FALSE] / 255
  data.frame(struct_name = c("none", paste("cluster", clusters)), r = c(0, colours[1L, ]), g = c(0, colours[2L, ]),
             b = c(0, colours[3L, ]), a = c(0, rep(1, length(clusters))), code = c(0L, as.integer(clusters)),
             stringsAsFactors = FALSE)
}
