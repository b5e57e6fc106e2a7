# Reading the images: NIfTI files (headers checked before they are read,
# gzip), 4D arrays, their geometry (dimensions, voxel size, sform or qform),
# masks and label images lined up with them, and the subjects' data over the
# voxels of the mask.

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

# World positions of 1-based voxel positions (rows of a 3-column matrix):
# RNifti's conversion for an sform or qform, else the voxel positions.
to_world <- function(ijk, geometry) {
  if (nrow(ijk) == 0L || geometry$space == "voxel") return(matrix(as.double(ijk), ncol = 3L))
  matrix(RNifti::voxelToWorld(ijk, geometry$header), ncol = 3L)
}
