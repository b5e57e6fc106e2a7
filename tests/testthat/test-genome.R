# Connected components of a graph given as neighbour lists, numbered in
# order of their first member.
components_of <- function(neighbours) {
  m <- length(neighbours)
  comp <- rep(NA_integer_, m)
  k <- 0L
  for (s in seq_len(m)) {
    if (!is.na(comp[s])) next
    k <- k + 1L
    queue <- s
    comp[s] <- k
    while (length(queue) > 0L) {
      v <- queue[1L]
      queue <- queue[-1L]
      new <- neighbours[[v]][is.na(comp[neighbours[[v]]])]
      comp[new] <- k
      queue <- c(queue, new)
    }
  }
  comp
}

# Sites in islands along two chromosomes, given in shuffled order, with
# runs of active sites; `shift` is the effect of an active site.
methylation_sites <- function(seed, shift = 1.3, n = 12L, B = 200L) {
  set.seed(seed)
  island <- rep(1:16, each = 12L)
  chromosome <- ifelse(island <= 8L, "chr1", "chr7")
  position <- island * 5000 + ave(island, island, FUN = function(i) cumsum(sample(20:120, length(i))))
  active <- island %in% c(2L, 6L, 11L) & ave(island, island, FUN = seq_along) %in% 3:10
  X <- matrix(rnorm(n * length(island)), n)
  X[, active] <- X[, active] + shift
  shuffle <- sample(length(island))
  list(chromosome = chromosome[shuffle], position = position[shuffle], active = active[shuffle],
       P = pvalues_signflip(X[, shuffle], B = B, seed = seed))
}

test_that("consecutive sites within the gap give the components of all pairs within it, in the given order", {
  set.seed(3)
  m <- 90L
  chromosome <- sample(c("chr1", "chr2", "chrX"), m, replace = TRUE)
  position <- sample(0:2000, m, replace = TRUE)
  position[2] <- position[1]  # a tie, linked whatever its chromosome's other sites
  chromosome[2] <- chromosome[1]
  for (gap in c(0, 35, 120)) {
    adj <- genome_adjacency(factor(chromosome), position, max_gap = gap)
    brute <- lapply(seq_len(m), function(i) setdiff(which(chromosome == chromosome[i] & abs(position - position[i]) <= gap), i))
    expect_identical(components_of(unclass(adj)), components_of(brute), label = paste("components at gap", gap))
    for (i in seq_len(m)) {
      expect_true(all(adj[[i]] %in% brute[[i]]), label = paste("neighbours of site", i, "are pairs within the gap"))
      expect_true(all(vapply(adj[[i]], function(j) i %in% adj[[j]], TRUE)), label = paste("site", i, "listed back"))
    }
    expect_lte(max(lengths(adj)), 2L)
  }
  expect_true(2L %in% genome_adjacency(chromosome, position, 0)[[1]])
  expect_identical(attr(adj, "chromosome"), chromosome)
  expect_output(print(adj), "90 sites on 3 chromosomes")
})

test_that("TDP clusters along the genome are runs of nearby sites at their level, printed as regions", {
  d <- methylation_sites(1)
  adj <- genome_adjacency(d$chromosome, d$position, max_gap = 150)
  fit <- corvel_fit(d$P)
  res <- corvel_tdp_clusters(fit, tdp = 0.6, adjacency = adj)
  reg <- as.data.frame(res, what = "regions")
  expect_gt(nrow(reg), 0L)
  expect_equal(reg[c("cluster", "size", "TD", "TDP", "exact")], res$table[c("cluster", "size", "TD", "TDP", "exact")])
  expect_true(all(reg$TDP >= 0.6))
  sorted <- order(d$chromosome, d$position)
  for (k in reg$cluster) {
    members <- which(res$labels == k)
    expect_identical(unique(d$chromosome[members]), reg$chromosome[k])
    expect_identical(range(d$position[members]), c(reg$start[k], reg$end[k]))
    # a run of consecutive sites of one chromosome, each step within the gap
    rank <- match(members, sorted)
    expect_identical(sort(rank), seq(min(rank), max(rank)))
    expect_true(all(diff(sort(d$position[members])) <= 150))
  }
  printed <- capture.output(print(res))
  expect_true(any(grepl("chromosome +start +end +size +TD +TDP", printed)))
  expect_true(any(grepl(sprintf("%s +%.0f +%.0f", reg$chromosome[1], reg$start[1], reg$end[1]), printed)))
  # the same clusters as the graph without its genome attributes
  plain <- corvel_tdp_clusters(fit, tdp = 0.6, adjacency = lapply(unclass(adj), identity))
  expect_identical(plain$labels, res$labels)
  expect_null(plain$regions)
})

test_that("no region's TD exceeds its truly active sites more often than alpha allows", {
  runs <- 60L
  over <- vapply(seq_len(runs), function(seed) {
    d <- methylation_sites(seed)
    res <- suppressMessages(corvel_tdp_clusters(corvel_fit(d$P), tdp = 0.5, adjacency = genome_adjacency(d$chromosome, d$position, 150)))
    active <- vapply(res$regions$cluster, function(k) sum(d$active[res$labels %in% k]), 0L)
    any(res$regions$TD > active)
  }, TRUE)
  # simultaneous over regions: at most 5% of the runs in expectation, 3 of
  # 60; 8 or more has probability below 0.01
  expect_lte(sum(over), 7L)
})

test_that("write_bed() writes 0-based half-open regions sorted by chromosome and start", {
  d <- methylation_sites(2)
  res <- corvel_tdp_clusters(corvel_fit(d$P), tdp = 0.6, adjacency = genome_adjacency(d$chromosome, d$position, 150))
  reg <- res$regions
  expect_gt(nrow(reg), 1L)
  file <- tempfile(fileext = ".bed")
  on.exit(unlink(file))
  expect_identical(write_bed(res, file), file)
  bed <- utils::read.table(file, sep = "\t", header = FALSE, stringsAsFactors = FALSE, quote = "", comment.char = "")
  expect_identical(ncol(bed), 9L)
  expect_identical(order(bed$V1, bed$V2), seq_len(nrow(bed)))
  back <- reg[match(bed$V4, paste0("region", reg$cluster)), ]
  expect_identical(bed$V1, back$chromosome)
  expect_equal(bed$V2, back$start - 1)
  expect_equal(bed$V3, back$end)
  expect_equal(bed$V5, round(1000 * back$TDP))
  expect_identical(bed$V6, rep(".", nrow(bed)))
  expect_equal(bed[, 7:9], unname(back[c("size", "TD", "TDP")]), tolerance = 1e-6, ignore_attr = TRUE)
  # a one-site region spans one base
  write_bed(data.frame(cluster = 1L, chromosome = "chr2", start = 10, end = 10, size = 1L, TD = 1L, TDP = 1), file, overwrite = TRUE)
  expect_identical(readLines(file), "chr2\t9\t10\tregion1\t1000\t.\t1\t1\t1")
})

test_that("bad sites, gaps and BED targets are refused with a clear message", {
  d <- methylation_sites(1)
  fit <- corvel_fit(d$P)
  adj <- genome_adjacency(d$chromosome, d$position, 150)
  res <- corvel_tdp_clusters(fit, tdp = 0.6, adjacency = adj)
  plain <- corvel_tdp_clusters(fit, tdp = 0.6, adjacency = lapply(unclass(adj), identity))
  taken <- tempfile(fileext = ".bed")
  writeLines("x", taken)
  on.exit(unlink(taken))
  cases <- list(
    list(quote(genome_adjacency(c("chr1", "chr1"), 1:3, 10)), "'position' and 'chromosome' must have the same length, one per site; got 3 and 2"),
    list(quote(genome_adjacency(c("chr1", NA), 1:2, 10)), "'chromosome' must not hold NA; got 1 NA of 2"),
    list(quote(genome_adjacency(list("chr1", "chr2"), 1:2, 10)), "'chromosome' must be a character, factor or numeric vector"),
    list(quote(genome_adjacency(c("chr1", "chr1"), c(1, NA), 10)), "'position' must not hold NA; got 1 NA, the first at site 2"),
    list(quote(genome_adjacency(c("chr1", "chr1"), c(1, 2.5), 10)), "'position' must hold whole numbers at least 0 \\(bases\\); site 2 has 2.5"),
    list(quote(genome_adjacency(c("chr1", "chr1"), c(-1, 2), 10)), "site 1 has -1"),
    list(quote(genome_adjacency(c("chr1", "chr1"), c(1, Inf), 10)), "site 2 has Inf"),
    list(quote(genome_adjacency(c("chr1", "chr1"), c("1", "2"), 10)), "'position' must be a numeric vector"),
    list(quote(genome_adjacency(c("chr1", "chr1"), 1:2, -1)), "'max_gap' must be a single number at least 0 \\(bases\\); got -1"),
    list(quote(genome_adjacency(c("chr1", "chr1"), 1:2, c(1, 2))), "'max_gap' must be a single number"),
    list(quote(genome_adjacency(c("chr1", "chr1"), 1:2, NA)), "'max_gap' must be a single number"),
    list(quote(corvel_tdp_clusters(fit, adjacency = genome_adjacency(c("chr1", "chr1"), 1:2, 10))), "one element per hypothesis \\(ncol\\(P\\) = 192\\); got length 2"),
    list(quote(as.data.frame(plain, what = "regions")), "this result has no regions: give corvel_tdp_clusters\\(\\) a fit and an adjacency made by genome_adjacency\\(\\)"),
    list(quote(as.data.frame(res, what = "sites")), "'what' must be \"table\" or \"regions\""),
    list(quote(write_bed(plain, tempfile())), "'x' has no regions: give corvel_tdp_clusters\\(\\) an adjacency made by genome_adjacency\\(\\)"),
    list(quote(write_bed(fit, tempfile())), "'x' must be a result of corvel_tdp_clusters\\(\\) on a genome_adjacency\\(\\), or its regions data frame"),
    list(quote(write_bed(res, taken)), "'file' exists: .*; pass overwrite = TRUE to replace it"),
    list(quote(write_bed(res, NA_character_)), "'file' must be a single string"),
    list(quote(write_bed(res, file.path(tempfile(), "a.bed"))), "the directory of 'file' does not exist"),
    list(quote(write_bed(res, tempdir())), "'file' is a directory"),
    list(quote(write_bed(res, tempfile(), overwrite = NA)), "'overwrite' must be TRUE or FALSE"),
    list(quote(write_bed(transform(res$regions, chromosome = "chr 1"), tempfile())), "chromosome names must be non-empty and hold no spaces or tabs")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_identical(readLines(taken), "x")
})
