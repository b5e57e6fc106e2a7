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

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- if (quick) 20000L else 200000L
n <- 30L
B <- 1000L
threshold <- 3.1
threads <- 2L

source(file.path(dirname(script), "brain_data.R"))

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
images <- brain_images(grid, n)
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
# Local maxima and an atlas breakdown against the same call without them:
# an atlas of 12 slabs across the first axis, so that most clusters span
# several regions.
slabs <- array(as.integer(ceiling(seq_len(d[1L]) / (d[1L] / 12))), d)
plain <- measure(corvel_brain(images, mask = grid$mask, threshold = threshold, B = B, seed = 1, threads = threads,
                              peaks = 0L))
full <- measure(corvel_brain(images, mask = grid$mask, threshold = threshold, B = B, seed = 1, threads = threads,
                             peaks = 3L, atlas = slabs))
cat(sprintf("\n  local maxima (3 per cluster, 8 mm apart) and an atlas of 12 regions (%d cluster-region rows):\n",
            nrow(full$value$regions)))
cat(sprintf("    %.2f s against %.2f s without them = %.2f x (target <= 1.1)\n",
            full$seconds, plain$seconds, full$seconds / plain$seconds))
rm(plain, full, slabs)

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
