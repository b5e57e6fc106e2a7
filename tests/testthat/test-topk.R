# The example data's within-pair differences, tested by sign flips: 30 real
# effects among 300 variables, and simes searches that complete quickly.
example_P <- local({
  ex <- Corvel::corvel_example
  treated <- ex$group == "treated"
  pvalues_signflip(ex$X[treated, ] - ex$X[!treated, ], B = 200, seed = 1)
})

test_that("top-k bounds on the example data agree with corvel() set by set and never decrease", {
  top <- corvel_topk(example_P, K = 40)
  expect_s3_class(top, c("corvel_topk", "data.frame"))
  expect_identical(top$k, 1:40)
  ranking <- order(example_P[1, ])
  expect_identical(top$hypothesis, colnames(example_P)[ranking[1:40]])
  expect_identical(top$p, unname(example_P[1, ranking[1:40]]))
  for (k in top$k) {
    res <- corvel(example_P, S = ranking[seq_len(k)])
    expect_identical(as.list(top[k, c("TD", "TDP", "TD_heuristic", "completed")]),
                     res[c("TD", "TDP", "TD_heuristic", "completed")], label = paste("k =", k))
  }
  expect_true(all(top$completed))
  expect_true(all(diff(top$TD) >= 0))
  # the bound is informative here: most of the first 20 are found
  expect_gt(top$TD[20], 10)
  expect_identical(attributes(top)[c("family", "delta", "alpha", "budget")],
                   list(family = "simes", delta = 0L, alpha = 0.05, budget = 10000L))
})

test_that("with delta 2, TD never decreases where consecutive searches complete", {
  top <- corvel_topk(example_P, K = 30, delta = 2L)
  both <- top$completed[-1] & top$completed[-nrow(top)]
  expect_gt(sum(both), 20)
  expect_true(all(diff(top$TD)[both] >= 0))
  res <- corvel(example_P, S = order(example_P[1, ])[1:17], delta = 2L)
  expect_identical(top$TD[17], res$TD)
})

test_that("searches stopped at a small budget give flagged bounds between TD and TD_heuristic of the exact ones", {
  exact <- corvel_topk(example_P, K = 30)
  expect_true(all(exact$exact))
  small <- corvel_topk(example_P, K = 30, budget = 2L, search = "plain")
  expect_true(any(!small$completed))
  expect_true(all(small$TD <= exact$TD))
  expect_true(all(exact$TD <= small$TD_heuristic))
  expect_identical(attr(small, "budget"), 2L)
  # where TD meets TD_heuristic it is exact, completed or not
  sharp <- corvel_topk(example_P, K = 30, budget = 2L)
  expect_identical(sharp$exact, sharp$TD == sharp$TD_heuristic)
  expect_identical(sharp$TD[sharp$exact], exact$TD[sharp$exact])
})

test_that("the lists searched together give corvel()'s result list by list, on any number of threads, wherever the searches stop", {
  runs <- list(
    list(family = "beta", delta = 0L, budget = 3L, patience = NULL, threads = 3L),
    list(family = "higher.criticism", delta = 1L, budget = 10L, patience = NULL, threads = 1L),
    list(family = "simes", delta = 0L, budget = 50L, patience = 1, threads = 3L),
    list(family = "simes", delta = 2L, budget = 0L, patience = NULL, threads = 2L)
  )
  ranking <- order(example_P[1, ])
  columns <- c("TD", "TDP", "TD_heuristic", "exact", "completed", "timed_out")
  for (run in runs) {
    top <- do.call(corvel_topk, c(list(example_P, K = 12L), run))
    label <- paste(run$family, "budget", run$budget, "threads", run$threads)
    expect_identical(attr(top, "budget"), run$budget, label = label)
    for (k in c(1L, 5L, 12L)) {
      res <- do.call(corvel, c(list(example_P, S = ranking[seq_len(k)]), run))
      expect_identical(as.list(top[k, columns]), res[columns], label = paste(label, "k =", k))
    }
  }
})

test_that("long lists go to the set search in rounds that give the table of one call", {
  fit <- corvel_fit(example_P)
  ptr <- Corvel:::fit_pointer(fit)
  ranking <- order(example_P[1, ])[1:30]
  whole <- Corvel:::search_lists(ptr, ranking, 10000L, TRUE, 2L, 1000L, Inf)
  # rounds by 40 indices: lists 1..8, then 9..12, then 13..15, and so on
  rounds <- Corvel:::search_lists(ptr, ranking, 10000L, TRUE, 2L, 1000L, Inf, most = 40)
  keep <- setdiff(names(whole), "seconds")
  expect_identical(rounds[keep], whole[keep])
  expect_identical(whole$TD, corvel_topk(fit, K = 30)$TD)
})

test_that("ties are ranked by column number and unnamed columns are reported by number", {
  P <- rbind(c(0.2, 0.001, 0.2, 0.0005), matrix(0.05, 19, 4))
  top <- corvel_topk(P, K = 4)
  expect_identical(top$hypothesis, c(4L, 2L, 1L, 3L))
  expect_identical(top$p, c(0.0005, 0.001, 0.2, 0.2))
  # the 19 rows of 0.05 make the local test of J Simes' test at level 0.05
  expect_identical(top$TD, c(1L, 2L, 2L, 2L))
})

test_that("a warning of corvel() is passed on once, not once per k", {
  # no permutation row holds a p-value of 1: the "aorc" lambda is 0
  P <- rbind(c(0.001, 0.01, 0.3), matrix(0.5, 19, 3))
  seen <- character(0)
  withCallingHandlers(top <- corvel_topk(P, K = 3, family = "aorc"),
                      warning = function(w) {
                        seen <<- c(seen, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_length(seen, 1L)
  expect_match(seen, "calibrated lambda of family \"aorc\" is 0", fixed = TRUE)
  expect_identical(nrow(top), 3L)
})

test_that("bad arguments stop with a message", {
  cases <- list(
    list(quote(corvel_topk(example_P, K = 0)), "'K' must be a single whole number in 1..ncol(P) = 1..300; got 0"),
    list(quote(corvel_topk(example_P, K = 301)), "'K' must be a single whole number in 1..ncol(P) = 1..300; got 301"),
    list(quote(corvel_topk(example_P, K = c(5, 10))), "'K' must be a single whole number in 1..ncol(P) = 1..300; got 5, 10"),
    list(quote(corvel_topk(as.data.frame(example_P))), "'P' must be a numeric matrix (double or integer); got an object of class \"data.frame\""),
    list(quote(corvel_topk(example_P, K = 3, family = "none")), "'family' must be one of"),
    list(quote(corvel_topk(example_P[, 0])), "'P' must have at least one row and one column")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("plot() draws one or both panels, takes graphical parameters and restores par()", {
  top <- corvel_topk(example_P, K = 15, budget = 1L)
  pdf(NULL)
  on.exit(dev.off())
  before <- par("mfrow")
  expect_invisible(plot(top))
  expect_identical(par("mfrow"), before)
  plot(top, which = "TDP", main = "TDP of the top 15", cex = 0.5)
  expect_identical(par("mfrow"), before)
  expect_error(plot(top, which = "FDP"), "'arg' should be one of")
})
