# Benchmark of corvel() over a grid of problem sizes, families and budgets.
#
#   Rscript bench/corvel.R [--quick] [--lib DIR] [--data DIR] [--limit SECONDS]
#                          [--limit-large SECONDS] [--family F1,F2] [--m M1,M2]
#
# P comes from sign-flipped data: n = 20 subjects, m variables of which 300
# have a real effect (a mean shift of one standard deviation), row 1 the
# observed data and rows 2..B random sign flips, two-sided one-sample t-test
# p-values. S is the 1% or the 10% smallest observed p-values. Each P is made
# once and kept in DIR (default build/bench-data) as raw doubles.
#
# Every cell runs in a fresh Rscript child, killed after --limit seconds
# (default 40; --limit-large, default 120, where B * m >= 1e8; "timeout" in
# the table). The child repeats the call (up to 5 times, fewer once the calls
# have taken 15 s in all) and reports the median time. Its peak memory is
# read from VmHWM in /proc/self/status after the peak counter has been reset
# to the current resident size just before the call (echo 5 >
# /proc/self/clear_refs), so "peak MB" is what the call adds on top of P
# already in memory; "peak/P" divides it by the 8 * B * m bytes of P. A cell
# is not run ("skipped") when a cell of the same family that is no larger in
# m, B and budget, with the same |S| or budget 0, has already timed out.
#
# --quick runs a small subset (under 3 minutes).

n_subjects <- 20L
n_effects <- 300L
effect_shift <- 1
# Part of the data file names: change it whenever the generator changes.
generator_id <- "signflip-t-v1"

args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))

opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}

# ---- P from sign-flipped data ----

data_file <- function(dir, m, B) file.path(dir, sprintf("P-%s-m%d-B%d.bin", generator_id, m, B))

# Writes P for B = max(Bs) and, for every smaller B, its first B rows (the
# observed row and the first B - 1 flips), so the sizes share one data set
# (the same whichever cells a run needs).
data_Bs <- c(100L, 1000L)
make_data <- function(dir, m, Bs = data_Bs) {
  files <- vapply(Bs, function(B) data_file(dir, m, B), "")
  if (all(file.exists(files))) return(invisible(files))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  started <- proc.time()[["elapsed"]]
  Bmax <- max(Bs)
  set.seed(m)
  X <- matrix(rnorm(n_subjects * m), n_subjects, m)
  effects <- sample.int(m, min(n_effects, m))
  X[, effects] <- X[, effects] + effect_shift
  flips <- rbind(1, matrix(sample(c(-1, 1), (Bmax - 1L) * n_subjects, replace = TRUE),
                           Bmax - 1L, n_subjects))
  # A sign flip leaves every sum of squares unchanged, so only the sums move.
  ss <- colSums(X^2)
  P <- matrix(0, Bmax, m)
  for (rows in split(seq_len(Bmax), ceiling(seq_len(Bmax) / 100))) {
    mu <- (flips[rows, , drop = FALSE] %*% X) / n_subjects
    v <- (rep(ss, each = length(rows)) - n_subjects * mu^2) / (n_subjects - 1)
    P[rows, ] <- 2 * pt(-abs(mu / sqrt(v / n_subjects)), n_subjects - 1)
  }
  for (i in seq_along(Bs)) {
    tmp <- paste0(files[i], ".tmp")
    writeBin(as.vector(P[seq_len(Bs[i]), , drop = FALSE]), tmp)
    file.rename(tmp, files[i])
  }
  cat(sprintf("made P for m = %d, B = %s in %.1f s\n", m, paste(Bs, collapse = ", "),
              proc.time()[["elapsed"]] - started))
  invisible(files)
}

# ---- One cell, in a child process ----

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

run_cell <- function(lib, file, family, m, B, budget, s_frac, out, max_reps, max_total) {
  suppressPackageStartupMessages(library(Corvel, lib.loc = lib))
  P <- readBin(file, "double", n = as.double(B) * m)
  stopifnot(length(P) == as.double(B) * m)
  dim(P) <- c(B, m)
  S <- order(P[1L, ])[seq_len(max(1L, round(s_frac * m)))]
  spent <- 0
  for (rep in seq_len(max_reps)) {
    invisible(gc())
    rss <- status_kb("VmRSS")
    writeLines("5", "/proc/self/clear_refs")
    started <- proc.time()[["elapsed"]]
    res <- suppressWarnings(corvel(P, S, family = family, budget = budget))
    took <- proc.time()[["elapsed"]] - started
    added_kb <- status_kb("VmHWM") - rss
    # One line per finished call, so a child killed later still reports it.
    cat(sprintf("%.6f %d %d %d %.0f\n", took, res$iter, res$Queue, res$TD, added_kb * 1024),
        file = out, append = TRUE)
    spent <- spent + took
    if (spent >= max_total) break
  }
}

if (identical(args[1L], "--cell")) {
  a <- args[-1L]
  run_cell(lib = a[1], file = a[2], family = a[3], m = as.integer(a[4]), B = as.integer(a[5]),
           budget = as.integer(a[6]), s_frac = as.numeric(a[7]), out = a[8],
           max_reps = as.integer(a[9]), max_total = as.numeric(a[10]))
  quit(save = "no")
}

# ---- The grid ----

quick <- "--quick" %in% args
lib <- normalizePath(opt("--lib", "build/lib"))
data_dir <- opt("--data", "build/bench-data")
limit <- as.numeric(opt("--limit", if (quick) 30 else 40))
limit_large <- as.numeric(opt("--limit-large", 120))
large <- 1e8  # cells with B * m at least this get limit_large
max_reps <- if (quick) 3L else 5L
max_total <- if (quick) 5 else 15

cells <- function(family, m, B, budget, s_frac = c(0.01, 0.1)) {
  expand.grid(budget = budget, s_frac = s_frac, B = B, m = m, family = family,
              stringsAsFactors = FALSE)[, c("family", "m", "B", "s_frac", "budget")]
}
grid <- if (quick) {
  rbind(cells("simes", 10000L, 1000L, c(0L, 100L), 0.01),
        cells("aorc", 10000L, 1000L, 0L, 0.01),
        cells("higher.criticism", 1000L, 100L, c(0L, 100L), 0.01),
        cells("beta", 1000L, 100L, 0L, 0.01))
} else {
  rbind(cells("simes", c(1000L, 10000L, 100000L), c(100L, 1000L), c(0L, 100L, 1000L)),
        cells("aorc", c(1000L, 10000L, 100000L), c(100L, 1000L), c(0L, 100L, 1000L)),
        cells("higher.criticism", c(1000L, 10000L), c(100L, 1000L), c(0L, 100L, 1000L)),
        cells("beta", 1000L, c(100L, 1000L), c(0L, 100L)),
        cells("beta", 10000L, c(100L, 1000L), 0L))
}

# --family and --m (comma-separated) keep only the matching cells.
keep <- function(x, name) {
  v <- opt(name, NA_character_)
  is.na(v) || x %in% strsplit(v, ",", fixed = TRUE)[[1L]]
}
grid <- grid[vapply(seq_len(nrow(grid)), function(i)
  keep(grid$family[i], "--family") && keep(as.character(grid$m[i]), "--m"), TRUE), , drop = FALSE]

rscript <- file.path(R.home("bin"), "Rscript")
timed_out <- grid[0, ]
rows <- list()
started_all <- proc.time()[["elapsed"]]
cat(sprintf("corvel() benchmark: %d cells, time limit %g s per cell (%g s where B * m >= %g), up to %d calls per cell\n",
            nrow(grid), limit, limit_large, large, max_reps))
stopifnot(all(grid$B %in% data_Bs))
for (m in sort(unique(grid$m))) make_data(data_dir, m)

for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  row <- data.frame(family = g$family, m = g$m, B = g$B, S = max(1L, round(g$s_frac * g$m)),
                    budget = g$budget, calls = NA_integer_, median_s = NA_character_,
                    iter = NA_integer_, Queue = NA_integer_, TD = NA_integer_,
                    peak_MB = NA_character_, peak_over_P = NA_character_,
                    stringsAsFactors = FALSE)
  # Without a search (budget 0) the time hardly depends on S.
  implied <- any(timed_out$family == g$family &
                 (timed_out$s_frac == g$s_frac | timed_out$budget == 0L) &
                 timed_out$m <= g$m & timed_out$B <= g$B & timed_out$budget <= g$budget)
  cell_limit <- if (as.double(g$B) * g$m >= large) limit_large else limit
  if (implied) {
    row$median_s <- "skipped"
  } else {
    out <- tempfile("cell-")
    status <- system2("timeout", c("-k", "5", cell_limit, rscript, "--vanilla", shQuote(script), "--cell",
                                   shQuote(lib), shQuote(data_file(data_dir, g$m, g$B)), g$family,
                                   g$m, g$B, g$budget, g$s_frac, shQuote(out), max_reps, max_total))
    reps <- if (file.exists(out)) read.table(out, col.names = c("s", "iter", "Queue", "TD", "peak")) else NULL
    unlink(out)
    if (status %in% c(124L, 137L)) {
      timed_out <- rbind(timed_out, g)
      row$median_s <- "timeout"
    } else if (status != 0L || is.null(reps) || nrow(reps) == 0L) {
      row$median_s <- sprintf("error %d", status)
    }
    if (!is.null(reps) && nrow(reps) > 0L) {
      if (is.na(row$median_s)) row$median_s <- sprintf("%.3f", median(reps$s))
      else row$median_s <- sprintf("%s (%.3f)", row$median_s, median(reps$s))
      row$calls <- nrow(reps)
      row$iter <- reps$iter[1L]
      row$Queue <- reps$Queue[1L]
      row$TD <- reps$TD[1L]
      row$peak_MB <- sprintf("%.1f", max(reps$peak) / 2^20)
      row$peak_over_P <- sprintf("%.2f", max(reps$peak) / (8 * as.double(g$B) * g$m))
    }
  }
  rows[[i]] <- row
  r <- row
  cat(sprintf("  %-16s m %6d B %4d |S| %5d budget %4d: %s\n", r$family, r$m, r$B, r$S, r$budget,
              r$median_s))
}

table <- do.call(rbind, rows)
names(table)[names(table) == "S"] <- "|S|"
names(table)[names(table) == "peak_over_P"] <- "peak/P"
cat("\n")
options(width = 200)
print(table, row.names = FALSE, right = TRUE)
cat(sprintf(paste0("\nmedian_s: median seconds of 'calls' calls; \"timeout\": the cell was killed after %g s ",
                   "(%g s where B * m >= %g; a time in brackets is the median of the calls that finished first);\n",
                   "\"skipped\": not run, since a cell of the same family with no larger m, B and budget, and ",
                   "the same |S| or budget 0, timed out.\n",
                   "peak_MB: largest peak resident memory added by one call; peak/P: that over the size of P.\n",
                   "iter, Queue, TD: of the first call. Whole grid: %.0f s.\n"),
            limit, limit_large, large, proc.time()[["elapsed"]] - started_all))
