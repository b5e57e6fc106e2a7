#' Read an FSL design: design.mat, design.con and design.grp
#'
#' Reads the design matrix, the contrasts and the exchangeability blocks of
#' an analysis set up with FSL's tools (its GUI, or `Text2Vest`), from their
#' VEST text files, into an object that [pvalues_lm()] and [corvel_brain()]
#' take as their `design`, with `coef` choosing a contrast by number or by
#' name.
#'
#' **The files.** Each file has header lines starting with `/`, then
#' `/Matrix` and the rows of numbers, one row per line, separated by spaces
#' or tabs:
#' * `design.mat`: `/NumWaves` (the EVs, columns), `/NumPoints` (the
#'   subjects, rows), optionally `/PPheights`, then `/Matrix`;
#' * `design.con`: `/ContrastName1 <name>` and so on (a name may hold
#'   spaces), `/NumWaves`, `/NumContrasts` (or `/NumPoints`, as `Text2Vest`
#'   writes it), optionally `/PPheights` and `/RequiredEffect`, then
#'   `/Matrix` with one contrast per row;
#' * `design.grp`: `/NumWaves 1`, `/NumPoints`, then `/Matrix` with one
#'   whole number per row, the exchangeability block of each subject.
#'
#' Other header lines are skipped, and so are blank lines and comment lines
#' (starting with `#`); Windows line ends and tabs are read as well. The
#' counts that the header gives are checked against the rows and their
#' numbers; a count it leaves out is taken from the rows. A file that does
#' not read as described (missing, without `/Matrix`, a count that differs
#' from the rows, an entry that is not a finite number, a contrast or a
#' block file that does not fit the design) is an error naming the file and
#' what is wrong.
#'
#' **Used as given.** FSL designs carry their own intercept, or none (for
#' demeaned data, or a design of group indicators): [pvalues_lm()] and
#' [corvel_brain()] use the matrix exactly as read, and add no intercept.
#' The tested contrast is the chosen row of `design.con`: row 1 of `P`
#' holds the p-values of the t statistic of c'beta, with `n - p` degrees of
#' freedom. The blocks of `design.grp` are those of the permutations unless
#' `blocks` is given to [pvalues_lm()] (or through [corvel_brain()]'s
#' `...`); `blocks = NULL` then permutes all subjects together.
#'
#' @param mat Path of the design matrix file (`design.mat`): a single string.
#' @param con `NULL` (the default: no contrasts, `coef` then names an EV as
#'   for a plain matrix, `"EV1"`, ..., or gives its number or a vector of
#'   weights) or the path of the contrast file (`design.con`).
#' @param grp `NULL` (the default: no blocks) or the path of the
#'   exchangeability block file (`design.grp`), one row per row of `mat`.
#'
#' @return An object of class `"fsl_design"`, a list with the elements
#'   \describe{
#'     \item{matrix}{the design, a numeric matrix with one row per subject
#'       and one column per EV, named `"EV1"`, `"EV2"`, ...}
#'     \item{contrasts}{a numeric matrix with one row per contrast and one
#'       column per EV, the rows named by `/ContrastName` (`"C1"`, `"C2"`,
#'       ... for the contrasts without a name), or `NULL` without `con`.}
#'     \item{blocks}{an integer vector with the block of each subject, or
#'       `NULL` without `grp`.}
#'     \item{files}{the paths read, named `mat`, `con` and `grp`.}
#'   }
#' @seealso [pvalues_lm()] and [corvel_brain()], which take the result as
#'   `design`.
#' @examples
#' dir <- tempfile("design")
#' dir.create(dir)
#' writeLines(c("/NumWaves 3", "/NumPoints 6", "/Matrix",
#'              "1 0 -1.5", "1 0 0.5", "1 0 1.0", "0 1 -0.5", "0 1 0.5", "0 1 0.0"),
#'            file.path(dir, "design.mat"))
#' writeLines(c("/ContrastName1\tgroup A > B", "/ContrastName2\tage",
#'              "/NumWaves 3", "/NumContrasts 2", "/Matrix",
#'              "1 -1 0", "0 0 1"), file.path(dir, "design.con"))
#' writeLines(c("/NumWaves 1", "/NumPoints 6", "/Matrix", 1, 2, 1, 2, 1, 2),
#'            file.path(dir, "design.grp"))
#' design <- read_fsl_design(file.path(dir, "design.mat"), file.path(dir, "design.con"),
#'                           file.path(dir, "design.grp"))
#' design
#' set.seed(1)
#' X <- matrix(rnorm(6 * 20), 6, 20)
#' P <- pvalues_lm(X, design, coef = "group A > B", B = 50, seed = 1)
#' dim(P)
#' @export
read_fsl_design <- function(mat, con = NULL, grp = NULL) {
  check_file_argument(mat, "mat")
  if (!is.null(con)) check_file_argument(con, "con")
  if (!is.null(grp)) check_file_argument(grp, "grp")
  design <- read_vest(mat, "mat", c("/NumPoints"))
  p <- ncol(design)
  attr(design, "header") <- NULL
  colnames(design) <- paste0("EV", seq_len(p))
  contrasts <- if (is.null(con)) NULL else read_contrasts(con, p, mat)
  blocks <- if (is.null(grp)) NULL else read_blocks(grp, nrow(design), mat)
  structure(list(matrix = design, contrasts = contrasts, blocks = blocks,
                 files = c(mat = mat, con = con, grp = grp)),
            class = "fsl_design")
}

#' @rdname read_fsl_design
#' @param x A result of `read_fsl_design()`.
#' @param ... Ignored.
#' @export
print.fsl_design <- function(x, ...) {
  cat(sprintf("FSL design: %d subjects, %d EVs (%s)\n", nrow(x$matrix), ncol(x$matrix), x$files[["mat"]]))
  if (is.null(x$contrasts)) {
    cat("No contrasts: 'coef' names an EV (EV1, ...), or gives its number or a vector of weights\n")
  } else {
    cat(sprintf("%d contrast%s (%s):\n", nrow(x$contrasts), if (nrow(x$contrasts) == 1L) "" else "s", x$files[["con"]]))
    weights <- apply(format(x$contrasts, drop0trailing = TRUE), 1L, paste, collapse = " ")
    labels <- format(sprintf("\"%s\"", rownames(x$contrasts)))
    cat(sprintf("  %*d %s  %s\n", nchar(nrow(x$contrasts)), seq_len(nrow(x$contrasts)), labels, weights), sep = "")
  }
  if (is.null(x$blocks)) {
    cat("No blocks: all subjects exchangeable\n")
  } else {
    sizes <- table(x$blocks)
    each <- if (min(sizes) == max(sizes)) max(sizes) else paste(range(sizes), collapse = " to ")
    cat(sprintf("%d block%s of %s subjects (%s)\n", length(sizes), if (length(sizes) == 1L) "" else "s", each, x$files[["grp"]]))
  }
  invisible(x)
}

check_file_argument <- function(path, arg) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || path == "") stop(sprintf("'%s' must be the path of a file, a single string; got %s", arg, describe(path)), call. = FALSE)
  if (dir.exists(path)) stop(sprintf("'%s' file '%s' is a folder: give the path of the file inside it", arg, path), call. = FALSE)
  if (!file.exists(path)) stop(sprintf("'%s' file '%s' does not exist: check the path (relative paths start at %s)", arg, path, getwd()), call. = FALSE)
}

# An error about the VEST file `path`, given as argument `arg`.
stop_vest <- function(arg, path, ...) {
  stop(sprintf("'%s' file '%s' ", arg, path), ..., call. = FALSE)
}

# The lines of a text file: readLines() takes LF, CRLF and CR alone as line
# ends and drops a UTF-8 byte order mark; lines that are not UTF-8 are read
# as Latin-1.
text_lines <- function(path) {
  lines <- readLines(path, warn = FALSE)
  latin1 <- !validUTF8(lines)
  lines[latin1] <- iconv(lines[latin1], "latin1", "UTF-8")
  lines
}

# The header and the rows of a VEST file: `header`, the value of each
# header line by its key (such as "/NumWaves"), and `rows`, the lines after
# /Matrix with their line numbers. Blank and comment lines are dropped.
vest_parts <- function(path, arg) {
  lines <- trimws(text_lines(path))
  number <- seq_along(lines)
  kept <- nzchar(lines) & !startsWith(lines, "#")
  lines <- lines[kept]
  number <- number[kept]
  start <- match("/matrix", tolower(sub("[ \t].*$", "", lines)))
  if (is.na(start)) stop_vest(arg, path, "has no /Matrix line: a VEST file lists its header (/NumWaves, /NumPoints, ...), then /Matrix, then the rows of numbers")
  head <- lines[seq_len(start - 1L)]
  not_header <- which(!startsWith(head, "/"))
  if (length(not_header) > 0L) stop_vest(arg, path, sprintf("line %d, before /Matrix, is not a header line (starting with /): \"%s\"", number[not_header[1L]], head[not_header[1L]]))
  keys <- sub("[ \t].*$", "", head)
  values <- trimws(substring(head, nchar(keys) + 1L))
  list(header = stats::setNames(values, keys), rows = lines[-seq_len(start)], numbers = number[-seq_len(start)])
}

# The count that header line `key` gives, NA when the header leaves it out.
vest_count <- function(parts, key, arg, path) {
  if (!key %in% names(parts$header)) return(NA_integer_)
  value <- parts$header[[key]]
  count <- suppressWarnings(as.numeric(value))
  if (!is_count(count) || count < 1) stop_vest(arg, path, sprintf("has %s \"%s\": expected a whole number of at least 1", key, value))
  as.integer(count)
}

# The matrix of a VEST file, its row and column counts checked against the
# header: /NumWaves for the columns, the first of `row_keys` present for the
# rows. The header comes along as attribute "header".
read_vest <- function(path, arg, row_keys) {
  parts <- vest_parts(path, arg)
  if (length(parts$rows) == 0L) stop_vest(arg, path, "has no rows after /Matrix")
  cells <- strsplit(parts$rows, "[ \t]+")
  widths <- lengths(cells)
  waves <- vest_count(parts, "/NumWaves", arg, path)
  expected <- if (is.na(waves)) widths[1L] else waves
  wrong <- which(widths != expected)
  if (length(wrong) > 0L) {
    stop_vest(arg, path, sprintf("line %d has %d numbers, but %s: every row needs %d",
                                 parts$numbers[wrong[1L]], widths[wrong[1L]],
                                 if (is.na(waves)) sprintf("the first row has %d", expected) else sprintf("/NumWaves is %d", waves), expected))
  }
  row_key <- row_keys[row_keys %in% names(parts$header)][1L]
  if (!is.na(row_key)) {
    points <- vest_count(parts, row_key, arg, path)
    if (points != length(cells)) stop_vest(arg, path, sprintf("has %d rows after /Matrix, but %s is %d", length(cells), row_key, points))
  }
  text <- unlist(cells, use.names = FALSE)
  values <- suppressWarnings(as.numeric(text))
  bad <- which(!is.finite(values))
  if (length(bad) > 0L) {
    line <- parts$numbers[(bad[1L] - 1L) %/% expected + 1L]
    stop_vest(arg, path, sprintf("line %d has \"%s\", which is not a finite number", line, text[bad[1L]]))
  }
  structure(matrix(values, nrow = length(cells), ncol = expected, byrow = TRUE), header = parts$header)
}

# The contrasts of a design.con for a design of p EVs, named by their
# /ContrastName lines (C1, C2, ... when a contrast has none).
read_contrasts <- function(path, p, mat) {
  C <- read_vest(path, "con", c("/NumContrasts", "/NumPoints"))
  if (ncol(C) != p) stop_vest("con", path, sprintf("has contrasts of %d weights, but the design ('mat' file '%s') has %d EVs: every contrast needs one weight per EV", ncol(C), mat, p))
  header <- attr(C, "header")
  attr(C, "header") <- NULL
  named <- grep("^/ContrastName[0-9]+$", names(header))
  numbers <- as.integer(sub("^/ContrastName", "", names(header)[named]))
  beyond <- numbers[numbers < 1L | numbers > nrow(C)]
  if (length(beyond) > 0L) stop_vest("con", path, sprintf("names contrast %d (/ContrastName%d), but has %d contrasts", beyond[1L], beyond[1L], nrow(C)))
  labels <- paste0("C", seq_len(nrow(C)))
  given <- sub("^\"(.*)\"$", "\\1", header[named])
  labels[numbers[nzchar(given)]] <- given[nzchar(given)]
  dimnames(C) <- list(labels, paste0("EV", seq_len(p)))
  C
}

# The exchangeability blocks of a design.grp for a design of n subjects.
read_blocks <- function(path, n, mat) {
  G <- read_vest(path, "grp", c("/NumPoints"))
  if (ncol(G) != 1L) stop_vest("grp", path, sprintf("has %d columns: it must hold one block number per row (/NumWaves 1); multi-level blocks are not supported", ncol(G)))
  if (nrow(G) != n) stop_vest("grp", path, sprintf("has %d rows, but the design ('mat' file '%s') has %d subjects: it needs one block number per subject", nrow(G), mat, n))
  blocks <- as.vector(G)
  fractional <- which(blocks != trunc(blocks) | abs(blocks) > .Machine$integer.max)
  if (length(fractional) > 0L) stop_vest("grp", path, sprintf("has %s in row %d: block numbers must be whole numbers", format(blocks[fractional[1L]]), fractional[1L]))
  as.integer(blocks)
}

# For an FSL design with contrasts, the number of the contrast that `coef`
# chooses, a single number or name; NA for any other design or `coef` (a
# vector of weights), which tested_contrast() reads as for a plain matrix.
fsl_contrast_number <- function(coef, design) {
  if (!inherits(design, "fsl_design") || is.null(design$contrasts) || length(coef) != 1L) return(NA_integer_)
  labels <- rownames(design$contrasts)
  listed <- paste(sprintf("%d \"%s\"", seq_along(labels), labels), collapse = ", ")
  if (is.character(coef) && !is.na(coef)) {
    k <- which(labels == coef)
    if (length(k) == 0L) stop(sprintf("'coef' must be the name or number of a contrast of the design: %s; got \"%s\"", listed, coef), call. = FALSE)
    if (length(k) > 1L) stop(sprintf("'coef' names contrasts %s, which share the name \"%s\": choose one by its number", paste(k, collapse = " and "), coef), call. = FALSE)
    return(k)
  }
  if (!is_count(coef) || coef < 1 || coef > length(labels)) stop(sprintf("'coef' must be the name or number of a contrast of the design: %s; got %s", listed, describe(coef)), call. = FALSE)
  as.integer(coef)
}

# The name of contrast k of an FSL design for the table's header, such as
# contrast 1 "group A > B"; contrast 1 alone when design.con names none.
fsl_contrast_name <- function(design, k) {
  name <- rownames(design$contrasts)[k]
  if (name == paste0("C", k)) sprintf("contrast %d", k) else sprintf("contrast %d \"%s\"", k, name)
}

# The weights of contrast k of an FSL design, or an error when they are all
# 0 (such a contrast tests nothing).
fsl_contrast <- function(design, k) {
  weights <- unname(design$contrasts[k, ])
  if (all(weights == 0)) stop(sprintf("'coef' chooses %s, whose weights are all 0 in '%s': it tests nothing; choose another contrast, or fix the file", fsl_contrast_name(design, k), design$files[["con"]]), call. = FALSE)
  weights
}
