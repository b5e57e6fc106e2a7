# Benchmark of the imaging path: from subjects' images in memory to the
# printed cluster table with corvel_brain(), stage by stage, against
# corvel_fit() alone on the same P; the labelling of a whole-brain grid; and
# the peak memory of corvel_brain() against P + the fit + one copy of the
# images.
#
#   Rscript bench/brain.R [--quick] [--lib DIR]
#
# The images are brain-like: per subject, noise smoothed by a 5-voxel box
# along each axis (rescaled to unit spread), plus five blobs of signal; the
# mask is the ellipsoid of exactly m voxels centred in the grid; the images
# carry an sform with 2-mm voxels. Two-sided sign flips, clusters of
# |z| > 3.1 at 26-connectivity, family "simes", 2 threads. All figures come
# from this one run: a ratio divides two times measured here, one after the
# other.
#
# --quick: m = 2 x 10^4 voxels in the mask (a minute or two); otherwise
# m = 2 x 10^5 (n = 30 subjects and B = 1000 in both).

args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
quick <- "--quick" %in% args
lib <- normalizePath(opt("--lib", "build/lib"))
suppressPackageStartupMessages(library(Corvel, lib.loc = lib))

m <- if (quick) 20000L else 200000L
n <- 30L
B <- 1000L
threshold <- 3.1
threads <- 2L

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Seconds of one evaluation, and the peak resident memory it added (bytes),
# measured from the resident size just before it.
measure <- function(expr) {
  expr <- substitute(expr)
  invisible(gc())
  rss <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  value <- eval(expr, parent.frame())
  list(seconds = proc.time()[["elapsed"]] - started,
       peak = (status_kb("VmHWM") - rss) * 1024, value = value)
}

# A 5-voxel moving average along each axis of a 3D array, zero-padded.
smooth_axis <- function(v, axis) {
  d <- dim(v)
  perm <- c(axis, setdiff(1:3, axis))
  w <- aperm(v, perm)
  len <- dim(w)[1L]
  flat <- matrix(w, len)
  padded <- rbind(matrix(0, 2L, ncol(flat)), flat, matrix(0, 2L, ncol(flat)))
  out <- padded[1:len, , drop = FALSE]
  for (s in 1:4) out <- out + padded[s + 1:len, , drop = FALSE]
  aperm(array(out / 5, dim(w)), order(perm))
}
smooth3 <- function(v) smooth_axis(smooth_axis(smooth_axis(v, 1L), 2L), 3L)

# The grid, the ellipsoid mask of exactly m voxels, five blobs of signal.
brain_grid <- function(m) {
  scale <- (m / 2e5)^(1 / 3)
  d <- as.integer(ceiling(c(72, 86, 72) * scale))
  centre <- (d + 1) / 2
  radii <- c(36, 43, 36) * scale
  ijk <- arrayInd(seq_len(prod(d)), d)
  distance <- rowSums(sweep(sweep(ijk, 2L, centre), 2L, radii, `/`)^2)
  mask <- array(FALSE, d)
  mask[order(distance)[seq_len(m)]] <- TRUE
  offsets <- rbind(c(-0.4, -0.3, 0), c(0.35, -0.3, 0.1), c(0, 0.4, -0.2), c(-0.2, 0.1, 0.4), c(0.3, 0.3, -0.4))
  widths <- c(6, 5, 4, 3, 2.5) * scale
  signal <- array(0, d)
  for (b in seq_len(nrow(offsets))) {
    at <- centre + offsets[b, ] * radii
    r2 <- rowSums(sweep(ijk, 2L, at)^2)
    signal[r2 <= widths[b]^2] <- 0.9
  }
  list(dim = d, mask = mask, signal = signal * mask)
}

# The peak memory of corvel_brain() in a fresh process, from the images and
# the mask as NIfTI files: memory freed by earlier calls would otherwise be
# reused unseen. Reading the files is the one copy of the images.
if (identical(args[1L], "--memory-child")) {
  run <- measure(corvel_brain(args[2L], mask = args[3L], threshold = threshold, B = B, seed = 1, threads = threads))
  cat(run$peak, Corvel:::.corvel_problem_bytes(run$value$fit$core$ptr), run$seconds, run$value$seconds[["read"]], "\n")
  quit(save = "no")
}
if (identical(args[1L], "--pvalues-child")) {
  X <- matrix(stats::rnorm(n * m), n, m)
  cat(measure(pvalues_signflip(X, B = B, seed = 1))$peak, "\n")
  quit(save = "no")
}

grid <- brain_grid(m)
d <- grid$dim
set.seed(1)
noise_sd <- NULL
images <- array(0, c(d, n))
for (s in seq_len(n)) {
  v <- smooth3(array(stats::rnorm(prod(d)), d))
  if (is.null(noise_sd)) noise_sd <- stats::sd(v[grid$mask])
  images[, , , s] <- (v / noise_sd + grid$signal) * grid$mask
}
images <- RNifti::asNifti(images)
RNifti::pixdim(images) <- c(2, 2, 2, 1)
RNifti::sform(images) <- structure(rbind(c(-2, 0, 0, d[1]), c(0, 2, 0, -d[2]), c(0, 0, 2, -d[3]), c(0, 0, 0, 1)), code = 4L)
image_bytes <- 8 * as.double(prod(d)) * n

cat(sprintf("brain images to cluster table: m = %d voxels in the mask of a %s grid, n = %d subjects, B = %d, |z| > %s, %d threads\n\n",
            m, paste(d, collapse = " x "), n, B, format(threshold), threads))

# From the images in memory to the printed table.
started <- proc.time()[["elapsed"]]
res <- corvel_brain(images, mask = grid$mask, threshold = threshold, B = B, seed = 1, threads = threads)
printed <- capture.output(print(res))
total <- proc.time()[["elapsed"]] - started

# corvel_fit() alone on the same P, on as many threads.
P <- res$fit$P
fit <- measure(corvel_fit(P, threads = threads))
rm(P)

stages <- res$seconds
cat("  stages of corvel_brain():\n")
names_shown <- c(read = "reading and flattening the images", pvalues = "P (pvalues_signflip)",
                 fit = "fit (corvel_fit)", labels = "labelling the clusters", sets = "bounds (corvel_sets)",
                 table = "table (peaks, centres of mass)")
for (s in names(stages)) cat(sprintf("    %-36s %7.2f s\n", names_shown[[s]], stages[[s]]))
cat(sprintf("    %-36s %7.2f s\n", "printing the table", total - sum(stages)))
cat(sprintf("  images in memory to the printed table: %7.2f s = %5.2f x corvel_fit() alone on the same P (%.2f s; target <= 2.5)\n",
            total, total / fit$seconds, fit$seconds))
cat(sprintf("    without P: %.2f s = %.2f x corvel_fit()\n", total - stages[["pvalues"]], (total - stages[["pvalues"]]) / fit$seconds))
cat(sprintf("  %d clusters holding %d voxels; the largest: %d voxels, TD %d; rest of the mask: TD %d\n",
            nrow(res$table), sum(res$table$size), res$table$size[1], res$table$TD[1], res$rest$TD))
slowest <- which.max(res$sets$seconds)
cat(sprintf("  searches stopped at the budget (exact FALSE): %d of %d sets; the slowest set: %s (%d voxels), %.2f s, %d iterations\n",
            sum(!res$sets$exact), nrow(res$sets), res$sets$set[slowest], res$sets$size[slowest],
            res$sets$seconds[slowest], res$sets$iter[slowest]))

# The labelling of a whole-brain grid (91 x 109 x 91, 2-mm voxels), smooth
# noise thresholded at |z| > 2.3 and 3.1, each connectivity.
whole <- c(91L, 109L, 91L)
set.seed(2)
field <- smooth3(array(stats::rnorm(prod(whole)), whole))
field <- field / stats::sd(field)
cat(sprintf("\n  labelling a whole-brain grid of %s = %d voxels (smooth noise):\n", paste(whole, collapse = " x "), prod(whole)))
for (cut in c(2.3, 3.1)) {
  for (connectivity in c(6L, 26L)) {
    timed <- system.time(labels <- brain_clusters(field, threshold = cut, connectivity = connectivity))[["elapsed"]]
    cat(sprintf("    |z| > %s, connectivity %2d: %6d voxels in %5d clusters, %.3f s (target well under 1 s)\n",
                format(cut), connectivity, sum(labels > 0L), max(labels), timed))
  }
}
rm(field, labels)

# Peak memory, in a child process.
rm(res)
invisible(gc())
images_file <- tempfile(fileext = ".nii")
mask_file <- tempfile(fileext = ".nii")
RNifti::writeNifti(images, images_file, datatype = "float")
RNifti::writeNifti(RNifti::asNifti(grid$mask + 0L, reference = images), mask_file, datatype = "uint8")
child <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--memory-child", images_file, mask_file, "--lib", lib), stdout = TRUE)
unlink(c(images_file, mask_file))
figures <- as.numeric(strsplit(trimws(child[length(child)]), " +")[[1]])
P_bytes <- 8 * as.double(B) * m
allowed <- P_bytes + figures[2] + image_bytes
cat(sprintf("\n  from a 4D NIfTI file (float, uncompressed) and a mask file to the table: %.2f s, of which reading and flattening %.2f s\n",
            figures[3], figures[4]))
cat(sprintf("  peak memory added by corvel_brain() on those files: %.0f MB = %.2f x (P %.0f MB + the fit %.0f MB + the images %.0f MB = %.0f MB; target <= 1)\n",
            figures[1] / 2^20, figures[1] / allowed, P_bytes / 2^20, figures[2] / 2^20, image_bytes / 2^20, allowed / 2^20))
child <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--pvalues-child", "--lib", lib, if (quick) "--quick"), stdout = TRUE)
P_peak <- as.numeric(trimws(child[length(child)]))
cat(sprintf("    of which pvalues_signflip() alone adds %.0f MB = %.2f x P\n", P_peak / 2^20, P_peak / P_bytes))
