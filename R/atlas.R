# Atlases: a label image on the images' grid with the names of its regions,
# the breakdown of every cluster into the regions holding most of its
# voxels, each with a bound of its own from the same fit, and its printing.

# The regions a cluster is broken into: those holding at least this share
# of its voxels, the largest first, at most `most_regions` of them; the
# largest region is always listed.
least_share <- 0.05
most_regions <- 5L

# ---- Reading an atlas ----

# The atlas on the images' grid: `labels` (an integer per voxel of the grid,
# 0 for no region) and `names` (region names, named by the label number).
# Labels of the image missing from the lookup table warn and are named by
# their number.
read_atlas <- function(atlas, atlas_labels, geometry) {
  names <- if (is.null(atlas_labels)) NULL else read_atlas_labels(atlas_labels)
  given <- read_label_image(atlas, geometry, "atlas")
  present <- sort(unique(given$labels[given$labels != 0L]))
  if (is.null(names)) names <- stats::setNames(character(0), character(0))
  missing_names <- setdiff(present, as.integer(names(names)))
  if (length(missing_names) > 0L && !is.null(atlas_labels)) {
    warning(sprintf("'atlas_labels' has no name for %s of 'atlas' (%s): %s shown by number",
                    if (length(missing_names) == 1L) "label" else "labels", label_list(missing_names),
                    if (length(missing_names) == 1L) "it is" else "they are"), call. = FALSE)
  }
  names <- c(names, stats::setNames(as.character(missing_names), missing_names))
  list(labels = given$labels, names = names[as.character(present)], dim = as.integer(geometry$dim))
}

label_list <- function(labels) {
  shown <- paste(utils::head(labels, 20L), collapse = ", ")
  if (length(labels) > 20L) paste0(shown, sprintf(" and %d more", length(labels) - 20L)) else shown
}

# Region names by label number from a lookup table: a file (FSL atlas XML,
# FreeSurfer colour table, or a TSV/CSV of index and name) or a numeric
# vector of label numbers named by the regions' names.
read_atlas_labels <- function(x) {
  if (is.numeric(x) && !is.null(names(x))) return(named_labels(x))
  if (!is.character(x) || length(x) != 1L || is.na(x)) stop("'atlas_labels' must be NULL, a lookup file (FSL atlas XML, FreeSurfer colour table, or TSV/CSV of index and name) or a numeric vector of label numbers named by region; got ", describe(x), call. = FALSE)
  if (!file.exists(x) || dir.exists(x)) stop("'atlas_labels' file '", x, "' does not exist: give the path of a lookup table", call. = FALSE)
  lines <- tryCatch(readLines(x, warn = FALSE), error = function(e) NULL, warning = function(w) NULL)
  binary <- !is.null(lines) && any(grepl("[\x01-\x08\x0b\x0c\x0e-\x1f\x7f]", lines, useBytes = TRUE))
  if (is.null(lines) || binary) stop("'atlas_labels' file '", x, "' cannot be read as text: give a readable text lookup table (FSL atlas XML, FreeSurfer colour table, or TSV/CSV of index and name)", call. = FALSE)
  # FSL writes its atlas XML in Latin-1
  latin <- !validUTF8(lines)
  lines[latin] <- iconv(lines[latin], "latin1", "UTF-8")
  names <- if (any(grepl("<label[[:space:]>]", lines))) xml_labels(lines) else table_labels(lines)
  if (is.null(names) || length(names) == 0L) stop("'atlas_labels' file '", x, "' holds no label: expected FSL atlas XML (<label index=\"0\">Name</label>), a FreeSurfer colour table (index name r g b a) or a TSV/CSV of index and name", call. = FALSE)
  if (anyDuplicated(names(names))) stop("'atlas_labels' file '", x, "' names label ", names(names)[anyDuplicated(names(names))], " twice: give each label one name", call. = FALSE)
  names
}

named_labels <- function(x) {
  if (any(!is.finite(x)) || any(x != round(x)) || any(x < 1)) stop("'atlas_labels' as a vector must hold whole label numbers of at least 1, named by region; got ", describe(x), call. = FALSE)
  if (anyDuplicated(x)) stop("'atlas_labels' names label ", x[anyDuplicated(x)], " twice: give each label one name", call. = FALSE)
  if (any(names(x) == "" | is.na(names(x)))) stop("'atlas_labels' must name every label number by its region", call. = FALSE)
  stats::setNames(names(x), as.integer(x))
}

# FSL atlas XML: <label index="i" x= y= z=>Name</label>, where index is
# 0-based and the image holds index + 1 (0 is no region), as FSL reads its
# label atlases.
xml_labels <- function(lines) {
  text <- paste(lines, collapse = " ")
  tags <- regmatches(text, gregexpr("<label[^>]*>[^<]*</label>", text))[[1L]]
  if (length(tags) == 0L) return(NULL)
  index <- sub(".*index[[:space:]]*=[[:space:]]*[\"']([0-9]+)[\"'].*", "\\1", sub(">.*", "", tags))
  if (any(!grepl("^[0-9]+$", index))) stop("'atlas_labels' XML has a <label> without a whole-number index attribute: expected <label index=\"0\">Name</label>", call. = FALSE)
  name <- trimws(xml_text(sub("^<label[^>]*>([^<]*)</label>$", "\\1", tags)))
  stats::setNames(name, as.integer(index) + 1L)
}

xml_text <- function(x) {
  for (entity in list(c("&lt;", "<"), c("&gt;", ">"), c("&quot;", "\""), c("&apos;", "'"), c("&amp;", "&"))) x <- gsub(entity[1L], entity[2L], x, fixed = TRUE)
  x
}

# A FreeSurfer colour table (index name r g b a, '#' comments; names hold no
# spaces) or a table of index and name separated by tabs, else commas, else
# semicolons (as its first line shows; names may be in double quotes), with
# or without a header line. A line whose first field is not a whole number
# is a header (first line only) or an error.
table_labels <- function(lines) {
  lines <- trimws(sub("#.*", "", lines))
  lines <- lines[lines != ""]
  if (length(lines) == 0L) return(NULL)
  sep <- c("\t", ",", ";")[c(grepl("\t", lines[1L]), grepl(",", lines[1L]), grepl(";", lines[1L]))][1L]
  fields <- if (is.na(sep)) strsplit(lines, "[[:space:]]+") else delimited_fields(lines, sep)
  first <- vapply(fields, `[`, "", 1L)
  header <- !grepl("^[0-9]+$", first[1L])
  if (header) {
    fields <- fields[-1L]
    first <- first[-1L]
  }
  bad <- which(!grepl("^[0-9]+$", first) | vapply(fields, function(f) length(f) < 2L || !nzchar(f[2L]), NA))
  if (length(bad) > 0L) stop(sprintf("'atlas_labels' line \"%s\" is not a label: expected a label number and a name (index name r g b a, or index and name separated by a tab or comma)", lines[bad[1L] + header]), call. = FALSE)
  stats::setNames(vapply(fields, `[`, "", 2L), as.integer(first))
}

delimited_fields <- function(lines, sep) {
  rows <- utils::read.table(text = lines, sep = sep, quote = "\"", header = FALSE, colClasses = "character",
                            strip.white = TRUE, comment.char = "", fill = TRUE, blank.lines.skip = FALSE)
  lapply(seq_len(nrow(rows)), function(r) {
    row <- unlist(rows[r, ], use.names = FALSE)
    row[row != "" | seq_along(row) <= 2L]
  })
}

#' The atlas region at given voxels
#'
#' @param atlas The `atlas` element of a [corvel_brain()] result given an
#'   atlas.
#' @param voxels The voxels: a 3-column matrix of 1-based array indices
#'   (i, j, k), one row per voxel, or a vector of linear indices into the
#'   image array.
#' @return A character vector, the region's name at each voxel, `NA` where
#'   the atlas holds no region (label 0).
#' @examples
#' atlas <- list(labels = c(0L, 1L, 2L, 2L), names = c("1" = "left", "2" = "right"),
#'               dim = c(2L, 2L, 1L))
#' atlas_region(atlas, rbind(c(1, 1, 1), c(2, 2, 1)))
#' @export
atlas_region <- function(atlas, voxels) {
  if (!is.list(atlas) || is.null(atlas$labels) || is.null(atlas$names)) stop("'atlas' must be the 'atlas' element of a corvel_brain() result given an atlas; got ", describe(atlas), call. = FALSE)
  index <- if (is.matrix(voxels)) {
    if (ncol(voxels) != 3L) stop("'voxels' as a matrix must have 3 columns (i, j, k); got ", ncol(voxels), call. = FALSE)
    inside <- apply(voxels, 1L, function(v) all(v >= 1 & v <= atlas$dim))
    if (!all(inside)) stop("'voxels' row ", which(!inside)[1L], " lies outside the atlas grid ", paste(atlas$dim, collapse = " x "), call. = FALSE)
    as.vector((voxels - 1) %*% cumprod(c(1, atlas$dim[1:2])) + 1)
  } else {
    voxels
  }
  if (!is.numeric(index) || anyNA(index) || any(index < 1 | index > length(atlas$labels))) stop("'voxels' must be linear indices into the atlas grid or a 3-column matrix of voxel indices; got ", describe(voxels), call. = FALSE)
  label <- atlas$labels[index]
  unname(atlas$names[match(label, as.integer(names(atlas$names)))])
}

# ---- The regions of each cluster ----

# For each cluster (in the table's order `ids`) the regions holding most of
# its voxels, with their counts and shares and the TD of the cluster's
# voxels in each region, all bounded in one call on the same fit
# (`cluster_sets` holds the clusters' own bounds from it). `labels`
# are the clusters of the mask's voxels, `region` the atlas labels of the
# same voxels; voxels of no region (label 0) are a row of their own, region
# NA, when they hold a share large enough.
cluster_regions <- function(fit, cluster_sets, labels, ids, region, names, budget, patience, threads) {
  none <- data.frame(cluster = integer(0), region = character(0), label = integer(0), voxels = integer(0),
                     share = double(0), TD = integer(0), stringsAsFactors = FALSE)
  inside <- which(!is.na(labels))
  if (length(inside) == 0L) return(none)
  counts <- as.data.frame(table(cluster = labels[inside], label = region[inside]), stringsAsFactors = FALSE)
  counts <- counts[counts$Freq > 0L, ]
  counts$cluster <- as.integer(counts$cluster)
  counts$label <- as.integer(counts$label)
  size <- tabulate(match(labels[inside], ids), length(ids))
  counts$share <- counts$Freq / size[match(counts$cluster, ids)]
  counts <- counts[order(match(counts$cluster, ids), -counts$Freq, counts$label == 0L, counts$label), ]
  rank <- stats::ave(seq_len(nrow(counts)), counts$cluster, FUN = seq_along)
  counts <- counts[rank == 1L | (counts$share >= least_share & rank <= most_regions), ]
  # a region holding the whole cluster is the cluster's own set: its bound
  # is the cluster's, from the same search
  TD <- cluster_sets$TD[match(as.character(counts$cluster), cluster_sets$set)]
  own <- counts$share < 1
  if (any(own)) {
    key <- paste(labels, region)
    sets <- split(seq_along(labels), factor(key, levels = paste(counts$cluster, counts$label)[own]))
    TD[own] <- corvel_sets(fit, unname(sets), budget = budget, progress = FALSE, threads = threads, patience = patience,
                           sort = "none", statistic = FALSE, rejected = FALSE)$TD
  }
  data.frame(cluster = counts$cluster, region = unname(names[match(counts$label, as.integer(names(names)))]),
             label = counts$label, voxels = as.integer(counts$Freq), share = counts$share, TD = as.integer(TD),
             stringsAsFactors = FALSE, row.names = NULL)
}

# ---- Printing ----

# The regions of the given clusters, each cluster's under a line naming it:
# region (label 0 as "no region"), voxels, share in percent and TD.
print_regions <- function(regions, clusters) {
  for (id in clusters) {
    rows <- regions[regions$cluster == id, , drop = FALSE]
    if (nrow(rows) == 0L) next
    name <- ifelse(is.na(rows$region), "no region", rows$region)
    width <- max(nchar(name), 6L)
    cat(sprintf("  cluster %d regions:\n", id))
    cat(sprintf("    %-*s %8s %6s %8s\n", width, "region", "voxels", "share", "TD"))
    cat(sprintf("    %-*s %8d %5.1f%% %8d\n", width, name, rows$voxels, 100 * rows$share, rows$TD), sep = "")
  }
  invisible(regions)
}
