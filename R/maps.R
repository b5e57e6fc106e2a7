# The maps of a result as NIfTI images with the input's header, and their
# writing to files all together or not at all.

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
#'   the images' header (orientation, sform and qform, voxel size); for
#'   images given as a plain array, a default header with 1-mm voxels. It
#'   holds R's doubles (integers for `"clusters"`), unrounded;
#'   [write_brain_maps()] writes TDP and z as single-precision floats
#'   (NIfTI FLOAT32) and the labels as INT32. To write one map yourself in
#'   the same type, give the type: `RNifti::writeNifti(brain_map(res, "z"),
#'   "z.nii.gz", datatype = "float")` (without it, doubles are written as
#'   FLOAT64).
#' @seealso [write_brain_maps()] to write all three, [write_brain_results()]
#'   to write them with the tables.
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
#' header of the input images (orientation, sform and qform, voxel size):
#' `<prefix>_clusters.nii.gz` (the cluster numbers, NIfTI INT32, 0 outside
#' every cluster; intent "label"), `<prefix>_tdp.nii.gz` (each voxel the TDP
#' of its cluster, FLOAT32) and `<prefix>_z.nii.gz` (the statistic, FLOAT32,
#' intent "z score"). Single precision holds TDP and z to about 7
#' significant digits, the precision of images stored as floats; the tables
#' of [write_brain_results()] hold them unrounded. Existing files of those
#' names are replaced ([write_brain_results()] refuses to, unless told).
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
#' @seealso [brain_map()], [write_brain_results()], [corvel_brain()].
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
  write_together(files, function(what, path) write_map(x, what, path))
  invisible(files)
}

# The NIfTI datatype each map is written in: the labels as 32-bit integers,
# TDP and z as single-precision floats (the precision of the images).
map_datatypes <- c(clusters = "int32", tdp = "float", z = "float")

write_map <- function(x, what, path) {
  RNifti::writeNifti(brain_map(x, what), path, datatype = map_datatypes[[what]])
}

# Writes the named `files` together or not at all: `write(name, path)`
# writes each under a temporary name in its target folder, and the files
# are renamed once all are written. A file that cannot be written is an
# error naming it (a map, NIfTI, GIfTI or MGH, as "the map"), and no file
# of the call is left behind.
write_together <- function(files, write) {
  # Temporary names that keep the file's ending (".nii.gz" sets the
  # format), in the target folder so that the renames do not cross file
  # systems.
  staged <- vapply(files, function(file) tempfile(".", tmpdir = dirname(file), fileext = paste0("_", basename(file))), "")
  on.exit(unlink(staged[file.exists(staged)]))
  kind <- stats::setNames(ifelse(grepl("\\.(nii(\\.gz)?|gii|mgh)$", files), "the map", "the file"), names(files))
  for (what in names(files)) {
    fail <- function(why) stop("cannot write ", kind[[what]], " \"", files[[what]], "\": ", why, call. = FALSE)
    why <- file_creation_problem(staged[[what]])
    if (!is.null(why)) fail(why)
    failure <- tryCatch({
      write(what, staged[[what]])
      NULL
    }, warning = function(w) conditionMessage(w), error = function(e) conditionMessage(e))
    if (is.null(failure) && !isTRUE(file.size(staged[[what]]) > 0)) failure <- "nothing was written"
    if (!is.null(failure)) fail(failure)
  }
  for (what in names(files)) {
    if (!file.rename(staged[[what]], files[[what]])) {
      # the files already renamed in this call go too: no partial set is left
      done <- names(files)[seq_len(match(what, names(files)) - 1L)]
      unlink(files[done])
      stop("cannot write ", kind[[what]], " \"", files[[what]], "\": it could not replace the file of that name; no file of this call was written", call. = FALSE)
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
