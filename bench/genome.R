# Benchmark of regions along the genome: a methylation array's sites,
# genome_adjacency() over them, and the TDP-cluster query of a fit on that
# graph, against corvel_fit() alone on the same P; peak memory against P.
#
#   Rscript bench/genome.R [--quick] [--lib DIR]
#
# The sites are array-like: m CpG sites on 22 chromosomes in islands of 1 to
# 20 sites (gaps of 20 to 300 bases) at least 1 kb apart (21 kb on
# average), given in a shuffled order as an array's manifest lists them.
# Signal: whole islands, 2.5% of the sites, shifted by 1.2 standard
# deviations. n = 20 subjects, two-sided sign flips, B = 1000,
# family "simes", max_gap 1000 bases, levels 0.7 then 0.9 (the tree kept),
# 2 threads. Everything runs in one child process started fresh, so that
# the peak resident memory of each step (measure() in bench/setup.R) is not
# hidden by memory that earlier steps freed; P (6.8 GB at full size) is
# made once by pvalues_signflip() from the 20 x m data and never copied.
#
# --quick: m = 5 x 10^4 sites; otherwise m = 8.5 x 10^5.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- if (quick) 50000L else 850000L
n <- 20L
B <- 1000L
threads <- 2L
max_gap <- 1000
levels <- c(0.7, 0.9)

# Array-like sites: chromosome, position (1-based) and whether the site is
# active, in shuffled order.
array_sites <- function(m, seed = 1) {
  set.seed(seed)
  chromosome <- paste0("chr", rep(1:22, times = diff(round(seq(0, m, length.out = 23L)))))
  sizes <- sample(1:20, m, replace = TRUE)
  island <- rep(seq_along(sizes), sizes)[seq_len(m)]
  first <- c(TRUE, island[-1L] != island[-m])
  gap <- ifelse(first, round(stats::rexp(m, 1 / 20000)) + 1000, sample(20:300, m, replace = TRUE))
  position <- stats::ave(gap, chromosome, FUN = cumsum)
  # whole islands active, drawn until 2.5% of the sites are
  drawn <- sample(unique(island))
  chosen <- drawn[cumsum(tabulate(island)[drawn]) <= 0.025 * m]
  active <- island %in% chosen
  shuffle <- sample(m)
  list(chromosome = chromosome[shuffle], position = position[shuffle], active = active[shuffle])
}

if (identical(args[1L], "--child")) {
  sites <- array_sites(m)
  X <- matrix(stats::rnorm(n * m), n, m)
  X[, sites$active] <- X[, sites$active] + 1.2
  made <- measure(pvalues_signflip(X, B = B, seed = 1, threads = threads))
  P <- made$value
  made$value <- NULL
  rm(X)
  fitted <- measure(corvel_fit(P, threads = threads))
  fit <- fitted$value
  rm(P)
  graph <- measure(genome_adjacency(sites$chromosome, sites$position, max_gap))
  first <- measure(corvel_tdp_clusters(fit, tdp = levels[1L], adjacency = graph$value, threads = threads))
  resident <- status_kb("VmRSS") * 1024
  again <- measure(corvel_tdp_clusters(fit, tdp = levels[2L], adjacency = graph$value, threads = threads))
  res <- first$value
  active <- vapply(res$regions$cluster, function(k) sum(sites$active[res$labels %in% k]), 0L)
  bed <- tempfile(fileext = ".bed")
  written <- measure(write_bed(res, bed))
  unlink(bed)
  cat(made$seconds, made$peak, fitted$seconds, fitted$peak, Corvel:::.corvel_problem_bytes(fit$core$ptr),
      graph$seconds, graph$peak, first$seconds, first$peak, first$value$tree$seconds[["tree"]],
      again$seconds, again$peak, written$seconds, nrow(res$regions), sum(res$regions$size), sum(res$regions$TD),
      sum(active), sum(res$regions$TD > active), nrow(again$value$regions), sum(sites$active), res$tree$clusters,
      sum(lengths(graph$value)) / 2, res$tree$searches, res$tree$seconds[["query"]], resident, "\n")
  print(utils::head(res$regions, 5L), row.names = FALSE)
  quit(save = "no")
}

cat(sprintf("regions along the genome: m = %d sites on 22 chromosomes, n = %d subjects, B = %d, max_gap %s bases, %d threads\n\n",
            m, n, B, format(max_gap), threads))
child <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", "--lib", lib, if (quick) "--quick"), stdout = TRUE)
f <- as.numeric(strsplit(trimws(child[1L]), " +")[[1]])
names(f) <- c("p_s", "p_peak", "fit_s", "fit_peak", "fit_bytes", "adj_s", "adj_peak", "q_s", "q_peak", "tree_s",
              "again_s", "again_peak", "bed_s", "regions", "sites_in", "TD", "active_in", "over", "regions_again",
              "active", "clusters", "links", "searches", "search_s", "resident")
P_bytes <- 8 * as.double(B) * m
mb <- function(bytes) bytes / 2^20
cat(sprintf("  P (B x m doubles): %.0f MB\n", mb(P_bytes)))
cat(sprintf("  pvalues_signflip() from the %d x %d data: %7.2f s, peak %6.0f MB = %.2f x P\n", n, m, f[["p_s"]], mb(f[["p_peak"]]), f[["p_peak"]] / P_bytes))
cat(sprintf("  corvel_fit():                          %7.2f s, peak %6.0f MB = %.2f x P (the fit's record %.0f MB)\n",
            f[["fit_s"]], mb(f[["fit_peak"]]), f[["fit_peak"]] / P_bytes, mb(f[["fit_bytes"]])))
cat(sprintf("  genome_adjacency() (%.0f links):       %7.2f s = %.3f x corvel_fit(), peak %6.0f MB = %.3f x P\n",
            f[["links"]], f[["adj_s"]], f[["adj_s"]] / f[["fit_s"]], mb(f[["adj_peak"]]), f[["adj_peak"]] / P_bytes))
cat(sprintf("  region query at TDP >= %s (tree %.2f s + query): %.2f s = %.3f x corvel_fit(), peak %.0f MB = %.3f x P\n",
            format(levels[1L]), f[["tree_s"]], f[["q_s"]], f[["q_s"]] / f[["fit_s"]], mb(f[["q_peak"]]), f[["q_peak"]] / P_bytes))
cat(sprintf("    of which the searches of the clusters examined (%d searches): %.2f s\n", as.integer(f[["searches"]]), f[["search_s"]]))
cat(sprintf("  again at TDP >= %s (tree kept): %.2f s = %.3f x corvel_fit(), peak %.0f MB = %.3f x P; %d regions\n",
            format(levels[2L]), f[["again_s"]], f[["again_s"]] / f[["fit_s"]], mb(f[["again_peak"]]), f[["again_peak"]] / P_bytes,
            as.integer(f[["regions_again"]])))
cat(sprintf("  write_bed(): %.2f s\n", f[["bed_s"]]))
cat(sprintf("  resident memory of the process after the query (data, P, fit, graph, tree, result): %.0f MB = %.2f x P\n",
            mb(f[["resident"]]), f[["resident"]] / P_bytes))
cat(sprintf("\n  %d supra-threshold clusters in the tree; at TDP >= %s: %d regions holding %d sites, TD %d in all;\n",
            as.integer(f[["clusters"]]), format(levels[1L]), as.integer(f[["regions"]]), as.integer(f[["sites_in"]]), as.integer(f[["TD"]])))
cat(sprintf("  %d of those sites truly active (of %d active sites); regions whose TD exceeds their active sites: %d\n",
            as.integer(f[["active_in"]]), as.integer(f[["active"]]), as.integer(f[["over"]])))
cat("  the largest regions:\n")
writeLines(paste0("  ", child[-1L]))
