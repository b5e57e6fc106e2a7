# Benchmark of the surface path: from subjects' maps over two hemispheres
# in memory to the printed cluster table with corvel_surface(), stage by
# stage, against corvel_fit() alone on the same P; one query of the TDP
# clusters on the mesh; plot() of the result to PNG; and the peak memory of
# corvel_surface() from files (one FreeSurfer curv file per subject and
# hemisphere, FreeSurfer surfaces), against P and against P + the fit + one
# copy of the data, with the stage each peak comes from.
#
#   Rscript bench/surface.R [--quick] [--lib DIR]
#
# The meshes are brain-like: an icosahedron subdivided 7 times (163842
# vertices, 327680 triangles per hemisphere), squashed and ridged, the
# right hemisphere the mirror image of the left. Per subject and
# hemisphere, noise smoothed along the mesh (8 rounds of averaging each
# vertex with its neighbours, rescaled to unit spread) plus five blobs of
# signal; a medial wall of 0 in every subject (8.5% of the vertices), which
# the default mask leaves out. 20 subjects, B = 1000, two-sided sign
# flips, clusters of |z| > 3.1 along mesh edges, family "simes", 2
# threads. All figures come from this one run: a ratio divides two times
# measured here, one after the other.
#
# --quick: 5 subdivisions (10242 vertices per hemisphere; under a minute).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

subdivisions <- if (quick) 5L else 7L
n <- 20L
B <- 1000L
threshold <- 3.1
threads <- 2L
stages <- c("read", "pvalues", "labels", "fit", "sets", "table")

# The peak memory of corvel_surface() in a fresh process, from the files
# (memory freed by earlier calls would otherwise be reused unseen), and the
# peak of each stage: the resident size is read and its peak reset where
# each stage starts (on entry to the function that starts it), so the peak
# of the whole call is the largest of the stages' peaks. Reading the files
# is the one copy of the data. Also the memory still in use once the call
# has returned and R has collected its garbage: R's objects (P and the
# result) and the fit's prepared record. Prints "name=value" pairs.
if (identical(args[1L], "--memory-child")) {
  files <- readRDS(args[2L])
  precision <- opt("--precision", "double")
  # a compact fit is made by new_compact_fit(), not corvel_fit()
  starts <- c(pvalues = "voxel_tests", labels = "column_edges", fit = if (precision == "single") "new_compact_fit" else "corvel_fit",
              sets = "corvel_sets", table = "column_geometry")
  peak <- stats::setNames(rep(NA_real_, length(starts) + 2L), c("read", names(starts), "returned"))
  held <- peak
  current <- "read"
  base <- 0
  mark <- function(stage) {
    if (!is.na(held[[stage]])) return(invisible())
    peak[[current]] <<- status_kb("VmHWM") * 1024 - base
    current <<- stage
    held[[stage]] <<- status_kb("VmRSS") * 1024 - base
    writeLines("5", "/proc/self/clear_refs")
  }
  ns <- asNamespace("Corvel")
  for (s in names(starts)) {
    suppressMessages(trace(starts[[s]], bquote(.(mark)(.(s))), where = ns, print = FALSE))
  }
  r_bytes <- function() sum(gc()[, 2L]) * 2^20
  r_before <- r_bytes()
  base <- status_kb("VmRSS") * 1024
  held[["read"]] <- 0
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  res <- corvel_surface(files$data, files$surface, threshold = threshold, B = B, seed = 1, threads = threads,
                        precision = precision)
  seconds <- proc.time()[["elapsed"]] - started
  mark("returned")
  peak[["returned"]] <- status_kb("VmHWM") * 1024 - base
  figures <- c(peak = max(peak), fit = Corvel:::.corvel_problem_bytes(res$fit$core$ptr), seconds = seconds,
               read = res$seconds[["read"]], m = length(res$vertices), r_live = r_bytes() - r_before,
               stats::setNames(peak, paste0("peak.", names(peak))), stats::setNames(held, paste0("held.", names(held))))
  cat(paste0(names(figures), "=", format(figures, digits = 15, scientific = FALSE, trim = TRUE)), "\n")
  quit(save = "no")
}

# The icosahedron subdivided k times, its vertices on the unit sphere: each
# round puts a vertex at the middle of every edge and splits every triangle
# in four.
sphere <- function(k) {
  g <- (1 + sqrt(5)) / 2
  v <- rbind(c(-1, g, 0), c(1, g, 0), c(-1, -g, 0), c(1, -g, 0), c(0, -1, g), c(0, 1, g),
             c(0, -1, -g), c(0, 1, -g), c(g, 0, -1), c(g, 0, 1), c(-g, 0, -1), c(-g, 0, 1))
  f <- rbind(c(1, 12, 6), c(1, 6, 2), c(1, 2, 8), c(1, 8, 11), c(1, 11, 12), c(2, 6, 10), c(6, 12, 5),
             c(12, 11, 3), c(11, 8, 7), c(8, 2, 9), c(4, 10, 5), c(4, 5, 3), c(4, 3, 7), c(4, 7, 9),
             c(4, 9, 10), c(5, 10, 6), c(3, 5, 12), c(7, 3, 11), c(9, 7, 8), c(10, 9, 2))
  v <- v / sqrt(rowSums(v^2))
  for (i in seq_len(k)) {
    nv <- nrow(v)
    nf <- nrow(f)
    from <- c(f[, 1], f[, 2], f[, 3])
    to <- c(f[, 2], f[, 3], f[, 1])
    key <- (pmin(from, to) - 1) * nv + pmax(from, to)
    edges <- unique(key)
    middle <- nv + match(key, edges)
    mid <- v[(edges - 1) %/% nv + 1, ] + v[(edges - 1) %% nv + 1, ]
    v <- rbind(v, mid / sqrt(rowSums(mid^2)))
    a <- middle[1:nf]
    b <- middle[nf + 1:nf]
    c <- middle[2 * nf + 1:nf]
    f <- rbind(cbind(f[, 1], a, c), cbind(f[, 2], b, a), cbind(f[, 3], c, b), cbind(a, b, c))
  }
  storage.mode(f) <- "integer"
  list(unit = v, faces = unname(f))
}

# Every edge of the triangles once, as two vectors of vertex numbers.
mesh_edges <- function(faces, nv) {
  from <- c(faces[, 1], faces[, 2], faces[, 3])
  to <- c(faces[, 2], faces[, 3], faces[, 1])
  lo <- pmin(from, to)
  hi <- pmax(from, to)
  once <- !duplicated((lo - 1) * nv + hi)
  list(a = lo[once], b = hi[once])
}

# One hemisphere's maps, vertices in rows and subjects in columns: noise
# smoothed along the mesh (each round replaces every vertex by the mean of
# itself and its neighbours), each subject rescaled to unit spread, plus
# blobs of 0.9 on caps of the sphere; 0 on the medial wall.
hemisphere_maps <- function(u, edges, subjects, wall, blobs) {
  nv <- nrow(u)
  ends <- c(edges$a, edges$b)
  others <- c(edges$b, edges$a)
  degree <- tabulate(ends, nv)
  Y <- matrix(stats::rnorm(nv * subjects), nv, subjects)
  for (round in 1:8) Y <- (Y + rowsum(Y[others, , drop = FALSE], ends)) / (1 + degree)
  Y <- sweep(Y, 2L, apply(Y[!wall, , drop = FALSE], 2L, stats::sd), `/`)
  for (b in seq_len(nrow(blobs))) {
    centre <- blobs[b, 1:3] / sqrt(sum(blobs[b, 1:3]^2))
    on <- drop(u %*% centre) > cos(blobs[b, 4])
    Y[on, ] <- Y[on, ] + 0.9
  }
  Y[wall, ] <- 0
  Y
}

s <- sphere(subdivisions)
u <- s$unit
nv <- nrow(u)
ridge <- 1 + 0.04 * sin(10 * atan2(u[, 3], u[, 2])) + 0.02 * sin(23 * u[, 2]) * cos(17 * u[, 3])
lh_xyz <- cbind((u[, 1] * ifelse(u[, 1] < 0, 30, 12) - 42) * ridge, 70 * u[, 2] * ridge, 50 * u[, 3] * ridge)
surface <- list(lh = list(vertices = lh_xyz, faces = s$faces), rh = list(vertices = cbind(-lh_xyz[, 1], lh_xyz[, 2:3]), faces = s$faces))
# The medial wall faces the other hemisphere: +x of the unit sphere on both
# (the right hemisphere is the mirror image).
wall <- u[, 1] > 0.83
edges <- mesh_edges(s$faces, nv)
# Blobs: direction on the sphere and angular radius (radians).
blobs <- list(lh = rbind(c(-1, 0.3, 0.2, 0.16), c(-0.6, -0.7, 0.1, 0.12), c(-0.3, 0.5, -0.8, 0.1), c(0, -0.2, 1, 0.08), c(-0.8, -0.2, -0.6, 0.06)),
              rh = rbind(c(-0.9, -0.4, 0.2, 0.14), c(-0.5, 0.7, 0.3, 0.1), c(-0.2, -0.6, -0.7, 0.09), c(0.1, 0.6, 0.8, 0.07), c(-0.7, 0.1, 0.7, 0.05)))
set.seed(1)
data <- lapply(c(lh = "lh", rh = "rh"), function(h) t(hemisphere_maps(u, edges, n, wall, blobs[[h]])))
rm(edges)
data_bytes <- 8 * as.double(n) * 2 * nv

cat(sprintf("surface maps to cluster table: 2 hemispheres of %d vertices (%d triangles) each, n = %d subjects, B = %d, |z| > %s, %d threads\n\n",
            nv, nrow(s$faces), n, B, format(threshold), threads))

# From the maps in memory to the printed table.
started <- proc.time()[["elapsed"]]
res <- corvel_surface(data, surface, threshold = threshold, B = B, seed = 1, threads = threads)
printed <- capture.output(print(res))
total <- proc.time()[["elapsed"]] - started
m <- length(res$vertices)

# corvel_fit() alone on the same P, on as many threads.
fit <- measure(corvel_fit(res$fit$P, threads = threads))
fit$value <- NULL
invisible(gc())

seconds <- res$seconds
cat(sprintf("  m = %d vertices in the mask (default mask: the medial wall of %d vertices per hemisphere left out)\n", m, sum(wall)))
cat("  stages of corvel_surface():\n")
names_shown <- c(read = "checking the maps and meshes, masking", pvalues = "P (pvalues_signflip)",
                 fit = "fit (corvel_fit)", labels = "labelling the clusters on the mesh", sets = "bounds (corvel_sets)",
                 table = "table (areas, peaks, local maxima)")
for (st in names(seconds)) cat(sprintf("    %-38s %7.2f s\n", names_shown[[st]], seconds[[st]]))
cat(sprintf("    %-38s %7.2f s\n", "the rest (result, printing the table)", total - sum(seconds)))
cat(sprintf("  maps in memory to the printed table: %7.2f s = %5.2f x corvel_fit() alone on the same P (%.2f s; target <= 2.5)\n",
            total, total / fit$seconds, fit$seconds))
cat(sprintf("    without P: %.2f s = %.2f x corvel_fit()\n", total - seconds[["pvalues"]], (total - seconds[["pvalues"]]) / fit$seconds))
cat(sprintf("  %d clusters holding %d vertices (%.0f mm^2); the largest: %d vertices, %.0f mm^2, TD %d; rest of the mask: TD %d\n",
            nrow(res$table), sum(res$table$size), sum(res$table$area), res$table$size[1], res$table$area[1], res$table$TD[1], res$rest$TD))
cat(sprintf("  searches stopped at the budget (exact FALSE): %d of %d sets\n", sum(!res$sets$exact), nrow(res$sets)))

# TDP clusters on the mesh: the first query at 0.7 builds the tree.
query <- measure(corvel_tdp_clusters(res, tdp = 0.7, threads = threads))
cat(sprintf("\n  corvel_tdp_clusters() at TDP 0.7 (tree %.2f s + first query): %.2f s = %.2f x corvel_fit(); %d TDP clusters holding %d vertices\n",
            query$value$tree$seconds[["tree"]], query$seconds, query$seconds / fit$seconds, nrow(query$value$table), sum(query$value$table$size)))
rm(query)

# plot(): lateral and medial views to an 8 x 6 inch PNG, one hemisphere and
# both, at 80 and 150 dpi.
drawing <- function(dpi, hemispheres) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 8, height = 6, units = "in", res = dpi)
  on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
  measure(plot(res, hemispheres = hemispheres))$seconds
}
cat("\n  plot() to PNG, lateral and medial views coloured by TDP:\n")
for (h in list("lh", c("lh", "rh"))) {
  for (dpi in c(80, 150)) {
    cat(sprintf("    %-9s %3d dpi: %6.2f s\n", paste(h, collapse = " and "), dpi, drawing(dpi, h)))
  }
}

# Peak memory, in a child process, from one FreeSurfer curv file per subject
# and hemisphere and the meshes as FreeSurfer surfaces.
rm(res, fit)
invisible(gc())
dir <- tempfile("surface-bench-")
dir.create(dir)
files <- list(data = list(), surface = list())
for (h in c("lh", "rh")) {
  files$surface[[h]] <- file.path(dir, paste0(h, ".white"))
  freesurferformats::write.fs.surface(files$surface[[h]], surface[[h]]$vertices, surface[[h]]$faces)
  files$data[[h]] <- file.path(dir, sprintf("%s.subject%02d.thickness", h, seq_len(n)))
  for (i in seq_len(n)) freesurferformats::write.fs.curv(files$data[[h]][i], data[[h]][i, ])
}
rm(data, surface)
saveRDS(files, file.path(dir, "files.rds"))
# The peak of one fresh process on the files; with R_GC_MEM_GROW=0 too,
# R's heap grown least eagerly, which shows how much of the peak is garbage
# R has not yet collected.
memory_child <- function(env = character(0), precision = "double") {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--memory-child", file.path(dir, "files.rds"), "--lib", lib,
                                                        "--precision", precision),
                 stdout = TRUE, env = env)
  pairs <- strsplit(strsplit(trimws(out[length(out)]), " +")[[1]], "=", fixed = TRUE)
  stats::setNames(as.numeric(vapply(pairs, `[`, "", 2L)), vapply(pairs, `[`, "", 1L))
}
figures <- memory_child()
slow_growth <- memory_child("R_GC_MEM_GROW=0")
single <- memory_child(precision = "single")
unlink(dir, recursive = TRUE)
MB <- function(bytes) sprintf("%.0f MB", bytes / 2^20)
P_bytes <- 8 * as.double(B) * figures[["m"]]
allowed <- P_bytes + figures[["fit"]] + data_bytes
cat(sprintf("\n  from %d curv files and 2 FreeSurfer surfaces to the table: %.2f s, of which reading, checking and masking %.2f s\n",
            2L * n, figures[["seconds"]], figures[["read"]]))
cat(sprintf("  peak memory added by corvel_surface() on those files: %s = %.2f x P (%s; target <= 1.1)\n",
            MB(figures[["peak"]]), figures[["peak"]] / P_bytes, MB(P_bytes)))
cat(sprintf("    = %.2f x (P %s + the fit %s + the data %s = %s)\n",
            figures[["peak"]] / allowed, MB(P_bytes), MB(figures[["fit"]]), MB(data_bytes), MB(allowed)))
cat(sprintf("    in use once it has returned: R's objects %s (P, the result, the namespaces loaded to read the files) + the fit %s = %.2f x P; the rest of the peak, %s, is memory R freed or had yet to collect\n",
            MB(figures[["r_live"]]), MB(figures[["fit"]]), (figures[["r_live"]] + figures[["fit"]]) / P_bytes,
            MB(figures[["peak"]] - figures[["r_live"]] - figures[["fit"]])))
cat(sprintf("    with R_GC_MEM_GROW=0 (R's heap grown least eagerly): peak %s = %.2f x P, %.2f s\n",
            MB(slow_growth[["peak"]]), slow_growth[["peak"]] / P_bytes, slow_growth[["seconds"]]))
cat("    by stage (memory held when it starts, and its peak, above the resident size before the call):\n")
for (st in c(stages, "returned")) {
  held <- figures[[paste0("held.", st)]]
  peak <- figures[[paste0("peak.", st)]]
  cat(sprintf("      %-8s held %6.0f MB = %4.2f x P, peak %6.0f MB = %4.2f x P\n", st, held / 2^20, held / P_bytes, peak / 2^20, peak / P_bytes))
}
cat(sprintf("  with precision = \"single\" (rows stored sorted as floats, P never whole): peak %s = %.2f x P (target <= 1.1), %.2f s\n",
            MB(single[["peak"]]), single[["peak"]] / P_bytes, single[["seconds"]]))
