#' Neighbours along the genome: sites on the same chromosome within a gap
#'
#' Builds the graph of CpG sites, SNPs or any other hypotheses placed along
#' a genome, for [corvel_tdp_clusters()]: regions of a fit are then runs of
#' nearby sites, and the result lists them with their chromosome, start and
#' end.
#'
#' **The rule.** The sites of each chromosome are sorted by position, and
#' two sites consecutive in that order are neighbours when their positions
#' differ by at most `max_gap` bases. Every site thus has at most two
#' neighbours. Joining all pairs within `max_gap` instead would give the
#' same connected sets (two sites within `max_gap` of each other are linked
#' through the sites between them, each step no longer than the whole) and
#' so the same supra-threshold clusters and TDP clusters, at the cost of far
#' more edges in dense regions. Sites at the same position are neighbours.
#'
#' The sites need not come sorted: entry `i` of the result is about column
#' `i` of `P`, whatever the order of `position`.
#'
#' @param chromosome Vector (character, factor or whole numbers) with the
#'   chromosome of every site, one per column of `P`; no `NA`.
#' @param position Numeric vector of the same length: each site's position
#'   in bases (whole numbers, at least 0; 1-based as annotation tables give
#'   them); no `NA`.
#' @param max_gap Single number at least 0: the largest distance in bases
#'   between consecutive sites of a region.
#' @return An object of class `"corvel_genome_adjacency"`: a list with, for
#'   every site, the integer indices of its neighbours (at most two), with
#'   the attributes `chromosome` (as a character vector), `position` and
#'   `max_gap`. Given to [corvel_tdp_clusters()] as `adjacency`, it adds to
#'   the result a `regions` data frame (see there), which [write_bed()]
#'   writes as a BED file.
#' @seealso [corvel_tdp_clusters()], [write_bed()].
#' @examples
#' chromosome <- c("chr2", "chr1", "chr1", "chr1", "chr2")
#' position <- c(500, 1300, 100, 400, 900)
#' genome_adjacency(chromosome, position, max_gap = 400)
#' @export
genome_adjacency <- function(chromosome, position, max_gap) {
  if (!(is.atomic(chromosome) && (is.character(chromosome) || is.factor(chromosome) || is.numeric(chromosome)))) stop("'chromosome' must be a character, factor or numeric vector, one chromosome per site; got ", describe(chromosome), call. = FALSE)
  if (anyNA(chromosome)) stop("'chromosome' must not hold NA; got ", sum(is.na(chromosome)), " NA of ", length(chromosome), call. = FALSE)
  if (!is.numeric(position) || !is.null(dim(position))) stop("'position' must be a numeric vector, one position per site; got ", describe(position), call. = FALSE)
  if (length(position) != length(chromosome)) stop("'position' and 'chromosome' must have the same length, one per site; got ", length(position), " and ", length(chromosome), call. = FALSE)
  if (anyNA(position)) stop("'position' must not hold NA; got ", sum(is.na(position)), " NA, the first at site ", which(is.na(position))[1L], call. = FALSE)
  bad <- which(!is.finite(position) | position < 0 | position != round(position))
  if (length(bad) > 0L) stop("'position' must hold whole numbers at least 0 (bases); site ", bad[1L], " has ", format(position[bad[1L]]), call. = FALSE)
  if (!is.numeric(max_gap) || length(max_gap) != 1L || is.na(max_gap) || max_gap < 0) stop("'max_gap' must be a single number at least 0 (bases); got ", describe(max_gap), call. = FALSE)

  chromosome <- as.character(chromosome)
  position <- as.double(position)
  m <- length(position)
  code <- match(chromosome, unique(chromosome))
  o <- order(code, position, method = "radix")
  linked <- which(code[o[-1L]] == code[o[-m]] & position[o[-1L]] - position[o[-m]] <= max_gap)
  left <- o[linked]
  right <- o[linked + 1L]
  neighbours <- split(c(right, left), structure(c(left, right), levels = as.character(seq_len(m)), class = "factor"))
  structure(unname(neighbours), chromosome = chromosome, position = position, max_gap = as.double(max_gap),
            class = "corvel_genome_adjacency")
}

#' @rdname genome_adjacency
#' @param x A result of `genome_adjacency()`.
#' @param ... Ignored.
#' @export
print.corvel_genome_adjacency <- function(x, ...) {
  chromosome <- attr(x, "chromosome")
  cat(sprintf("Corvel genome adjacency: %d sites on %s, neighbours when consecutive and at most %s bases apart\n",
              length(x), count_of(length(unique(chromosome)), "chromosome"), format(attr(x, "max_gap"))))
  cat(sprintf("  %s; %s without a neighbour\n", count_of(sum(lengths(x)) %/% 2L, "link"), count_of(sum(lengths(x) == 0L), "site")))
  invisible(x)
}

# The regions of a TDP-cluster query on a genome adjacency: one row per
# cluster, its chromosome and the first and last position of its sites.
genome_regions <- function(adjacency, labels, table) {
  inside <- which(!is.na(labels))
  chromosome <- attr(adjacency, "chromosome")
  position <- attr(adjacency, "position")
  k <- nrow(table)
  by_cluster <- split(position[inside], factor(labels[inside], levels = seq_len(k)))
  first <- inside[match(seq_len(k), labels[inside])]
  data.frame(cluster = table$cluster, chromosome = chromosome[first],
             start = vapply(by_cluster, min, 0, USE.NAMES = FALSE), end = vapply(by_cluster, max, 0, USE.NAMES = FALSE),
             size = table$size, TD = table$TD, TDP = table$TDP, exact = table$exact, stringsAsFactors = FALSE)
}

#' Write genome regions as a BED file
#'
#' Writes the regions of [corvel_tdp_clusters()] on a [genome_adjacency()]
#' as a BED file that genome browsers and interval tools read: no header,
#' tab-separated, one line per region, sorted by chromosome and start.
#'
#' The columns are the six of BED followed by three more (a "BED6+3"
#' file): `chrom`; `chromStart`, the region's first position minus 1 (BED
#' counts from 0); `chromEnd`, its last position (BED ends are exclusive,
#' so a region of one site at position p is `p-1  p`); `name`,
#' `region<k>` with k the cluster's number in the result; `score`, the TDP
#' scaled to the 0 to 1000 of BED (`round(1000 * TDP)`); `strand`, `.`;
#' then the region's `size` (its number of sites), `TD` and `TDP`, which
#' tools that read BED6 pass over.
#'
#' @param x A result of [corvel_tdp_clusters()] given a
#'   [genome_adjacency()], or its `regions` data frame (columns
#'   `chromosome`, `start`, `end`, `size`, `TD`, `TDP`, and `cluster`).
#' @param file Single string: the path of the file to write.
#' @param overwrite `TRUE` to replace an existing `file`; `FALSE` (the
#'   default) refuses it.
#' @return The path of the file, invisibly.
#' @seealso [genome_adjacency()], [corvel_tdp_clusters()].
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(15 * 60), 15)
#' X[, 21:32] <- X[, 21:32] + 1.5
#' fit <- corvel_fit(pvalues_signflip(X, B = 200, seed = 1))
#' sites <- genome_adjacency(rep("chr1", 60), seq(1000, by = 50, length.out = 60), max_gap = 100)
#' res <- corvel_tdp_clusters(fit, tdp = 0.7, adjacency = sites)
#' res$regions
#' bed <- write_bed(res, tempfile(fileext = ".bed"))
#' readLines(bed)
#' @export
write_bed <- function(x, file, overwrite = FALSE) {
  regions <- if (inherits(x, "corvel_tdp_clusters")) x$regions else x
  columns <- c("cluster", "chromosome", "start", "end", "size", "TD", "TDP")
  if (inherits(x, "corvel_tdp_clusters") && is.null(regions)) stop("'x' has no regions: give corvel_tdp_clusters() an adjacency made by genome_adjacency()", call. = FALSE)
  if (!is.data.frame(regions) || !all(columns %in% names(regions))) stop("'x' must be a result of corvel_tdp_clusters() on a genome_adjacency(), or its regions data frame; got ", describe(x), call. = FALSE)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) stop("'file' must be a single string, the path of the BED file to write; got ", describe(file), call. = FALSE)
  check_flag(overwrite, "overwrite")
  if (!dir.exists(dirname(file))) stop("the directory of 'file' does not exist: ", dirname(file), "; create it first", call. = FALSE)
  if (dir.exists(file)) stop("'file' is a directory: ", file, "; give the path of a BED file in it", call. = FALSE)
  if (file.exists(file) && !overwrite) stop("'file' exists: ", file, "; pass overwrite = TRUE to replace it, or choose another path", call. = FALSE)
  chromosome <- as.character(regions$chromosome)
  if (any(grepl("[[:space:]]", chromosome) | !nzchar(chromosome))) stop("'x': chromosome names must be non-empty and hold no spaces or tabs, which BED cannot carry", call. = FALSE)
  o <- order(chromosome, regions$start, method = "radix")
  lines <- sprintf("%s\t%.0f\t%.0f\tregion%d\t%d\t.\t%d\t%d\t%.6g", chromosome, regions$start - 1, regions$end,
                   as.integer(regions$cluster), as.integer(round(1000 * regions$TDP)), as.integer(regions$size),
                   as.integer(regions$TD), regions$TDP)[o]
  writeLines(lines, file)
  invisible(file)
}
