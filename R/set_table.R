# The table of corvel_sets(): what each set's bound rests on (its genes
# of each sign, the genes rejected one by one), its order and its print.

# ---- Searches ----

match_sort <- function(sort) {
  if (!is.character(sort) || length(sort) < 1L || anyNA(sort) || !all(sort %in% c("TD", "TDP", "none"))) stop("'sort' must be \"TD\" (by TD, then TDP), \"TDP\" (by TDP, then TD) or \"none\" (the order of 'sets'); got ", describe(sort), call. = FALSE)
  sort[1L]
}

# The search of every set in `sets` (column indices; empty sets give TD 0
# without a search), as the columns of .corvel_search_sets(). With a
# progress bar, rounds of sets between its updates (at most about 100 of
# them, the bar advanced by `done` before and `total` in all); without,
# one call, which checks for an interrupt between its own rounds.
search_index_sets <- function(ptr, sets, budget, sharp, threads, patience, bar = NULL, done = 0L) {
  n <- length(sets)
  searched <- which(lengths(sets) > 0L)
  res <- list(TD = integer(n), TD_heuristic = integer(n), iter = integer(n), Queue = integer(n),
              stalled = logical(n), seconds = numeric(n))
  round <- if (is.null(bar)) max(1L, length(searched)) else max(64L * threads, ceiling(length(searched) / 100))
  for (r in seq_len(ceiling(length(searched) / round))) {
    chosen <- searched[((r - 1L) * round + 1L):min(length(searched), r * round)]
    part <- .corvel_search_sets(ptr, unname(sets[chosen]), budget, sharp, threads, patience)
    for (name in names(res)) res[[name]][chosen] <- part[[name]]
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done + max(chosen))
  }
  res
}

# The observed statistic whose sign splits each set, in the order of the
# columns of P: `statistic` itself (a numeric vector of length ncol(P)),
# the attribute "statistic" of P when NULL, none when FALSE (or when P has
# no such attribute).
set_statistic <- function(statistic, P) {
  if (isFALSE(statistic)) return(NULL)
  given <- !is.null(statistic)
  if (!given) statistic <- attr(P, "statistic", exact = TRUE)
  if (is.null(statistic)) return(NULL)
  what <- if (given) "'statistic'" else "attr(P, \"statistic\")"
  if (!is.numeric(statistic) || !is.null(dim(statistic)) || length(statistic) != ncol(P)) stop(what, " must be NULL, FALSE or a numeric vector of length ncol(P) = ", ncol(P), " (the observed statistic of each column, whose sign splits the sets); got ", describe(statistic), call. = FALSE)
  # a statistic named by gene (as tables of results sorted by p-value are)
  # is taken in the order of the columns of P
  if (!is.null(names(statistic)) && !is.null(colnames(P)) && !identical(names(statistic), colnames(P))) {
    at <- match(colnames(P), names(statistic))
    if (anyNA(at)) stop(what, " has names, but not those of colnames(P): no value for ", describe(utils::head(colnames(P)[is.na(at)], 3L)), if (sum(is.na(at)) > 3L) " and others" else "", "; name it by the columns of P, or unname() it to take it in the order of the columns", call. = FALSE)
    statistic <- statistic[at]
  }
  as.double(statistic)
}

# The part of each set whose columns are TRUE in `keep`.
subsets_where <- function(sets, keep) lapply(sets, function(s) s[keep[s]])

# The bounds of the sets' parts of each sign and the genes rejected one by
# one, searched together after the sets themselves. A set whose
# TD_heuristic is 0 has an exact bound of 0, and so has every subset of it
# (closed testing's bounds grow with the set): its parts and its genes are
# not searched, and get TD 0, as their own searches would give.
# `heuristic` holds the sets' TD_heuristic, `m` the number of columns of P;
# `stat` is NULL for no parts of each sign.
subset_bounds <- function(ptr, m, sets, heuristic, stat, rejected, budget, sharp, threads, patience, bar, done) {
  open <- heuristic > 0L
  parts <- list()
  if (!is.null(stat)) {
    live <- sets
    live[!open] <- list(integer(0))
    parts$up <- subsets_where(live, !is.na(stat) & stat > 0)
    parts$down <- subsets_where(live, !is.na(stat) & stat < 0)
  }
  genes <- integer(0)
  if (rejected) {
    # a gene is searched once, however many sets hold it, and not at all
    # when one of them has an exact bound of 0
    closed <- logical(m)
    closed[unlist(sets[!open], use.names = FALSE)] <- TRUE
    genes <- unique(unlist(sets[open], use.names = FALSE))
    genes <- sort(genes[!closed[genes]])
  }
  searches <- c(unlist(unname(parts), recursive = FALSE), as.list(genes))
  res <- search_index_sets(ptr, searches, budget, sharp, threads, patience, bar, done)
  n <- length(sets)
  out <- list()
  if (!is.null(stat)) {
    for (k in seq_along(parts)) {
      at <- (k - 1L) * n + seq_len(n)
      out[[names(parts)[k]]] <- list(TD = res$TD[at], exact = res$TD[at] == res$TD_heuristic[at])
    }
  }
  if (rejected) {
    single <- logical(m)
    single[genes] <- res$TD[length(searches) - length(genes) + seq_along(genes)] == 1L
    out$rejected <- lapply(sets, function(s) s[single[s]])
  }
  out
}

# The rows of the table in the order asked for: by TD, then TDP, or by
# TDP, then TD, both descending, ties (and sets of size 0 last) in the
# order given; "none" keeps that order.
sort_sets <- function(table, sort) {
  if (sort == "none" || nrow(table) < 2L) return(table)
  TDP <- ifelse(is.na(table$TDP), -1, table$TDP)
  order <- if (sort == "TD") order(-table$TD, -TDP, seq_len(nrow(table))) else order(-TDP, -table$TD, seq_len(nrow(table)))
  table <- table[order, , drop = FALSE]
  rownames(table) <- NULL
  table
}

# ---- Print ----

# A list column as text of at most `width` characters: the first entries
# of each, then the number of the others left out ("+3").
abbreviate_entries <- function(entries, width) {
  vapply(entries, function(e) {
    e <- as.character(e)
    n <- length(e)
    if (n == 0L) return("")
    # the width of the first k entries joined, then of " +(n - k)" after them
    joined <- cumsum(nchar(e, type = "width") + 1L) - 1L
    total <- c(nchar(sprintf("+%d", n)), joined + ifelse(seq_len(n) < n, nchar(sprintf(" +%d", n - seq_len(n))), 0L))
    k <- max(which(total <= width), 1L) - 1L
    if (k == 0L) sprintf("+%d", n) else if (k == n) paste(e, collapse = " ") else paste(c(e[seq_len(k)], sprintf("+%d", n - k)), collapse = " ")
  }, "")
}

cut_text <- function(text, width) {
  text[is.na(text)] <- ""
  long <- nchar(text, type = "width") > width
  text[long] <- paste0(substr(text[long], 1L, max(1L, width - 3L)), "...")
  text
}

# The answer columns of a table, as text no wider than `width` in all:
# set, size, TD, TDP, the bounds of each sign, then in what room is left
# the set's genes rejected one by one (a third of it when there is a
# description) and its description.
shown_rows <- function(x, width) {
  cols <- intersect(c("set", "size", "TD", "TDP", "TD_up", "TD_down"), names(x))
  shown <- x[, cols, drop = FALSE]
  if (!is.null(shown$set)) shown$set <- cut_text(shown$set, 26L)
  if (!is.null(shown$TDP)) shown$TDP <- ifelse(is.na(shown$TDP), "", sprintf("%.3f", shown$TDP))
  column_width <- function(column) max(nchar(names(shown)[column]), nchar(format(shown[[column]])))
  room <- width - 1L - sum(vapply(seq_along(shown), column_width, 0)) - ncol(shown) - max(nchar(rownames(shown)))
  if ("rejected" %in% names(x)) {
    space <- if ("description" %in% names(x)) max(12L, room %/% 3L) else room - 1L
    if (space >= 8L) {
      shown$rejected <- abbreviate_entries(x$rejected, space)
      room <- room - max(8L, nchar(shown$rejected)) - 1L
    }
  }
  if ("description" %in% names(x) && room >= 15L) shown$description <- cut_text(as.character(x$description), room - 1L)
  shown
}

#' @rdname corvel_sets
#' @param x A result of `corvel_sets()`.
#' @param n Number of rows to print (the first `n`, in the table's order);
#'   `Inf` for all.
#' @param ... Passed to the data frame's `print()` method.
#' @export
print.corvel_sets <- function(x, n = 20L, ...) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) stop("'n' must be a single non-negative number of rows, or Inf; got ", describe(n), call. = FALSE)
  print_set_header(x)
  rows <- utils::head(as.data.frame(x), n)
  if (nrow(rows) == 0L) {
    cat("(no sets)\n")
  } else if (all(c("set", "TD") %in% names(rows))) {
    print(shown_rows(rows, max(60L, getOption("width"))), ...)
  } else {
    print(rows, ...)
  }
  left <- nrow(x) - nrow(rows)
  if (left > 0L) cat_wrapped(sprintf("... %d more %s: print(x, n = Inf) shows all, as.data.frame(x) gives every column",
                                     left, if (left == 1L) "set" else "sets"))
  cat_wrapped(utils::capture.output(print_table_confidence(x, "sets"), print_search_notes(x)))
  invisible(x)
}

# Lines of text wrapped at spaces to the width of the console, a line's
# continuations indented as the line is, so that the words and the single
# spaces between them stay as they were.
cat_wrapped <- function(lines, width = getOption("width") - 1L) {
  for (line in lines) {
    indent <- sub("[^ ].*$", "", line)
    words <- strsplit(substring(line, nchar(indent) + 1L), " ", fixed = TRUE)[[1L]]
    current <- indent
    for (word in words) {
      if (current != indent && nchar(current) + 1L + nchar(word) > width) {
        writeLines(current)
        current <- indent
      }
      current <- if (current == indent) paste0(indent, word) else paste(current, word)
    }
    writeLines(current)
  }
}

# The lines above the rows: the counts, the order and the setting, with
# what the columns of each sign and of rejected genes mean. A table that
# lost its attributes (a subset of rows or columns) shows none of them.
print_set_header <- function(x) {
  alpha <- attr(x, "alpha")
  level <- attr(x, "level")
  if (is.null(alpha) || is.null(level) || is.null(x$TD)) return(invisible())
  order <- switch(attr(x, "sort") %||% "none", TD = "; sorted by TD, then TDP", TDP = "; sorted by TDP, then TD", "")
  cat_wrapped(sprintf("Corvel bounds for %s, %d with TD > 0%s", count_of(nrow(x), "set"), sum(x$TD > 0L), order))
  cat_wrapped(sprintf("family \"%s\", alpha %s, test's level %s, B = %d rows of P",
                      attr(x, "family"), format(alpha), format(level, digits = 4), attr(x, "B")))
  if (!is.null(x$TD_up)) cat_wrapped("TD_up, TD_down: the TD of the set's genes with a positive, a negative statistic")
  if (!is.null(x$rejected)) cat_wrapped("rejected: the set's genes that closed testing rejects one by one")
}

# Under the rows: when some TD is below its TD_heuristic, how many searches
# stopped at the budget and how many stalled.
print_search_notes <- function(x) {
  budget <- attr(x, "budget")
  if (is.null(x$exact) || is.null(x$stalled) || is.null(budget)) return(invisible())
  open <- !x$exact & !x$completed
  stalled <- sum(open & x$stalled)
  stopped <- sum(open & !x$stalled)
  if (stalled + stopped > 0L) cat(sprintf("%s TD below TD_heuristic: TD is valid but may be below the exact bound, which is at most TD_heuristic (an upper limit found by the search, not a confidence bound)\n",
                                          if (stalled + stopped == 1L) "1 set has" else paste(stalled + stopped, "sets have")))
  patience <- attr(x, "patience")
  searches <- function(n) if (n == 1L) "1 search" else paste(n, "searches")
  if (stopped > 0L) cat(sprintf("  %s %s: %s\n", searches(stopped),
                                if (budget == 0L) "not run (budget 0)" else paste("stopped at the budget of", n_iterations(budget)),
                                stop_advice(budget, FALSE, patience)))
  if (stalled > 0L) cat(sprintf("  %s stopped without progress (patience %s) before the budget: %s\n", searches(stalled),
                                format(patience), stop_advice(budget, TRUE, patience)))
  inexact <- if (is.null(x$exact_up) || is.null(x$exact_down)) 0L else sum(!x$exact_up) + sum(!x$exact_down)
  if (inexact > 0L) cat(sprintf("%s of the sets' parts of one sign below the exact bound (a larger 'budget' may raise TD_up, TD_down)\n",
                                if (inexact == 1L) "1 bound" else paste(inexact, "bounds")))
  invisible()
}

#' @rdname corvel_sets
#' @param object A result of `corvel_sets()`.
#' @export
summary.corvel_sets <- function(object, ...) {
  TD <- object$TD
  counts <- c(sets = nrow(object), `TD > 0` = sum(TD > 0L), `TDP >= 0.5` = sum(object$TDP >= 0.5, na.rm = TRUE),
              exact = sum(object$exact))
  if (!is.null(object$TD_up)) counts <- c(counts, `TD_up > 0` = sum(object$TD_up > 0L), `TD_down > 0` = sum(object$TD_down > 0L))
  if (!is.null(object$rejected)) counts <- c(counts, `with a gene rejected` = sum(lengths(object$rejected) > 0L),
                                             `genes rejected` = length(unique(unlist(object$rejected, use.names = FALSE))))
  structure(counts, class = "summary.corvel_sets", alpha = attr(object, "alpha"))
}

#' @export
print.summary.corvel_sets <- function(x, ...) {
  alpha <- attr(x, "alpha")
  cat(sprintf("Corvel bounds for sets%s\n", if (is.null(alpha)) "" else sprintf(", alpha %s", format(alpha))))
  counts <- unclass(x)
  attr(counts, "alpha") <- NULL
  print(counts)
  invisible(x)
}
