# Quick start on the example data shipped with Corvel: 20 matched pairs of
# subjects, 300 variables, 30 of them with a real effect. The within-pair
# differences are tested by sign flips (B = 1000, the first row the observed
# data), and the table gives the bounds of a few sets. Then a small image
# study: synthetic brain images written to NIfTI files, read back by
# corvel_brain(), and its cluster table; then the TDP clusters of the same
# fit, the largest regions in which at least 70% of the voxels are active.
#
# Run with the package installed:  Rscript tools/demo.R   (or: make demo)
suppressPackageStartupMessages(library(Corvel))
options(width = 120)

ex <- corvel_example
treated <- ex$group == "treated"
D <- ex$X[treated, ] - ex$X[!treated, ]
P <- pvalues_signflip(D, B = 1000, seed = 1)

by_p <- order(P[1, ])
sets <- list("10 smallest p" = by_p[1:10],
             "20 smallest p" = by_p[1:20],
             "50 smallest p" = by_p[1:50],
             "p < 0.01" = which(P[1, ] < 0.01),
             "columns 1-50" = 1:50,
             "the 30 real effects" = ex$effects)

# One setup for all sets: corvel_fit() sorts and calibrates once, and
# corvel_sets() runs one search per set. The family is "simes": measured on
# data like these, the other families give TD = 0 (see README, "Choosing a
# family").
setup <- system.time(fit <- corvel_fit(P))[["elapsed"]]
rows <- corvel_sets(fit, sets)
rows$real <- vapply(sets[rows$set], function(S) sum(S %in% ex$effects), 0L)  # rows sorted by TD
rows$TDP <- round(rows$TDP, 3)
rows$seconds <- round(rows$seconds, 3)

cat(sprintf("%d pairs, %d variables (%d with a real effect), B = %d sign flips, alpha = 0.05 (the test's level %s)\n\n",
            nrow(D), ncol(D), length(ex$effects), nrow(P), format(fit$level)))
cat(sprintf("family \"simes\"; setup (corvel_fit): %.2f s; 'seconds' below is each set's search alone\n\n", setup))
print(as.data.frame(rows)[c("set", "size", "TD", "TDP", "real", "TD_heuristic", "exact", "iter", "Queue", "seconds")],
      row.names = FALSE)

top <- corvel_topk(fit, K = 40)
longest <- max(top$k[top$TDP >= 0.8])
cat(sprintf("\nTop-k lists, k = 1..40: the longest with TDP >= 0.8 has k = %d and TD = %d (%d real effects in it).\n",
            longest, top$TD[longest], sum(by_p[seq_len(longest)] %in% ex$effects)))
cat("\nTD: with 95% confidence at least TD hypotheses of the set are real effects; TDP = TD / size.\n",
    "'real' is the true count, known here because the data are simulated.\n",
    "'exact' is TRUE when TD equals TD_heuristic: TD is then the exact closed-testing bound. Otherwise\n",
    "(a search stopped at its budget) TD is valid but may be below the exact bound, at most TD_heuristic.\n", sep = "")

# ---- A small image study: NIfTI files in, cluster table and maps out ----
# 16 subjects, a 20 x 24 x 16 grid of 2-mm voxels with an sform, an
# ellipsoid brain mask, smooth noise and three blobs of real effect. Each
# subject's image is written to its own NIfTI file in a temporary folder,
# then corvel_brain() reads them back, tests every voxel of the mask by 1000
# sign flips, forms clusters of |z| > 3.1 and bounds the active voxels in
# each.
cat("\n\n== A small image study ==\n\n")
set.seed(2)
d <- c(20L, 24L, 16L)
ijk <- arrayInd(seq_len(prod(d)), d)
inside <- array(rowSums(sweep(sweep(ijk, 2L, (d + 1) / 2), 2L, d / 2 - 0.5, `/`)^2) <= 1, d)
real <- array(FALSE, d)
real[5:8, 6:9, 6:9] <- TRUE        # 64 voxels
real[13:15, 15:18, 8:10] <- TRUE   # 36 voxels
real[10:11, 10:11, 12:13] <- TRUE  # 8 voxels
real <- real & inside
smooth <- function(v) {
  for (axis in 1:3) {
    w <- aperm(v, c(axis, setdiff(1:3, axis)))
    n <- dim(w)[1L]
    flat <- matrix(w, n)
    padded <- rbind(0, flat, 0)
    v <- aperm(array((padded[1:n, ] + padded[2:(n + 1), ] + padded[3:(n + 2), ]) / 3, dim(w)),
               order(c(axis, setdiff(1:3, axis))))
  }
  v
}
sform <- rbind(c(-2, 0, 0, 20), c(0, 2, 0, -30), c(0, 0, 2, -10), c(0, 0, 0, 1))
as_image <- function(x) {
  image <- RNifti::asNifti(x)
  RNifti::pixdim(image) <- c(2, 2, 2)
  RNifti::sform(image) <- structure(sform, code = 4L)
  image
}
folder <- file.path(tempdir(), "corvel-demo")
dir.create(folder, showWarnings = FALSE)
files <- file.path(folder, sprintf("sub-%02d_contrast.nii.gz", 1:16))
for (s in seq_along(files)) {
  noise <- smooth(array(rnorm(prod(d)), d))
  RNifti::writeNifti(as_image((noise / 0.2 + 1.2 * real) * inside), files[s], datatype = "float")
}
mask_file <- file.path(folder, "mask.nii.gz")
RNifti::writeNifti(as_image(inside + 0L), mask_file, datatype = "uint8")

took <- system.time(brain <- corvel_brain(files, mask = mask_file, threshold = 3.1, B = 1000, seed = 1))[["elapsed"]]
print(brain)
tab <- brain$table
tab$real <- vapply(tab$cluster, function(c) sum(real[brain$voxels[which(brain$labels == c)]]), 0L)
cat(sprintf("\n%d files read back from %s; corvel_brain() took %.1f s.\n", length(files), folder, took))
cat("'real' below is the true number of voxels with an effect in each cluster (known: the data are simulated);\n",
    "TD never exceeds it but with probability at most alpha, for all clusters at once.\n\n", sep = "")
print(utils::head(tab[c("cluster", "size", "TD", "real", "x", "y", "z")], 10L), row.names = FALSE)
maps <- write_brain_maps(brain, file.path(folder, "corvel"))
cat("\nMaps written with the images' header:", paste(basename(maps), collapse = ", "), "\n")

# The same fit asked the reverse question: the largest connected regions in
# which at least 70% of the voxels are active.
cat("\n\n== TDP clusters of the same study ==\n\n")
took <- system.time(regions <- corvel_tdp_clusters(brain, tdp = 0.7))[["elapsed"]]
print(regions)
tab <- regions$table
tab$real <- vapply(tab$cluster, function(c) sum(real[regions$voxels[which(regions$labels == c)]]), 0L)
cat(sprintf("\ncorvel_tdp_clusters() took %.2f s; 'real' is again the true number of active voxels.\n\n", took))
print(utils::head(tab[c("cluster", "size", "TD", "TDP", "real", "x", "y", "z")], 10L), row.names = FALSE)

# The same study from the shell, as an FSL pipeline runs it: the design of
# two groups of 8 with an age covariate, written as FSL's tools write it,
# and the corvel command. The contrast "mean" tests the average of both
# groups (by sign flips: relabelling cannot move a mean shared by all).
cat("\n\n== From the command line ==\n\n")
age <- round(seq(-1, 1, length.out = 16), 3)
group <- rep(c(1, 0), 8)
writeLines(c("/NumWaves 3", "/NumPoints 16", "/Matrix", sprintf("%g %g %g", group, 1 - group, age)), file.path(folder, "design.mat"))
writeLines(c("/ContrastName1 mean", "/ContrastName2 A > B", "/NumWaves 3", "/NumContrasts 2", "/Matrix", "0.5 0.5 0", "1 -1 0"),
           file.path(folder, "design.con"))
out <- file.path(folder, "results")
dir.create(out, showWarnings = FALSE)
unlink(list.files(out, full.names = TRUE))
args <- c("brain", "--images", file.path(folder, "sub-*_contrast.nii.gz"), "--mask", mask_file,
          "--design", file.path(folder, "design.mat"), "--contrast", file.path(folder, "design.con"), "--con", "mean",
          "--scheme", "signflip", "--B", "1000", "--seed", "1", "--quiet", "--out", file.path(out, "sub-group_contrast-mean"))
command <- system.file("bin", "corvel", package = "Corvel")
shown <- sub(paste0(folder, "/"), "", args, fixed = TRUE)
shown <- ifelse(grepl("[ *>]", shown), shQuote(shown), shown)
cat("$ corvel", paste(shown, collapse = " "), "\n")
status <- system2(command, shQuote(args), stderr = FALSE)
if (status != 0L) stop("the corvel command failed with status ", status)
table <- utils::read.delim(file.path(out, "sub-group_contrast-mean_clusters.tsv"), na.strings = "n/a")
table$cluster <- ifelse(is.na(table$cluster), "rest", table$cluster)
table$TDP <- round(table$TDP, 3)
table$peak <- round(table$peak, 2)
print(utils::head(table[c("cluster", "size", "TD", "TDP", "peak", "x", "y", "z")], 6L), row.names = FALSE)
cat("\nWritten to", out, ":\n ", paste(sort(list.files(out)), collapse = "\n  "), "\n")
