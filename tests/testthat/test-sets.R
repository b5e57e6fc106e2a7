# A small sign-flip problem from the example data: 40 variables (the first
# 10 with a real effect in the example) and 100 flips, so that searches of
# every family stay short.
sets_P <- local({
  ex <- Corvel::corvel_example
  treated <- ex$group == "treated"
  D <- ex$X[treated, ] - ex$X[!treated, ]
  pvalues_signflip(D[, c(ex$effects[1:10], setdiff(seq_len(ncol(D)), ex$effects)[1:30])],
                   B = 100, seed = 3)
})

search_fields <- c("TD", "TD_heuristic", "exact", "iter", "Queue")

test_that("corvel_sets() gives, set by set, what separate corvel() calls give, for every family", {
  P <- sets_P
  saved <- P * 1
  m <- ncol(P)
  labels <- rep(c(3L, 1L, NA, 2L), length.out = m)
  by_label <- list("1" = which(labels == 1L), "2" = which(labels == 2L), "3" = which(labels == 3L))
  as_list <- list(top = order(P[1, ])[1:12], names = colnames(P)[c(2, 5, 30)],
                  mask = seq_len(m) %in% c(1:6, 35:40), 17L)
  for (family in c("simes", "aorc", "beta", "higher.criticism", "numerical")) {
    budget <- if (family == "simes") 10000L else 30L
    quiet <- function(expr) suppressWarnings(expr)
    fit <- quiet(corvel_fit(P, family = family, alpha = 0.1, uncalibrated = TRUE))
    for (sets in list(as_list, labels, factor(labels, levels = c(3, 1, 2)))) {
      table <- quiet(corvel_sets(fit, sets, budget = budget, sort = "none"))
      expect_s3_class(table, c("corvel_sets", "data.frame"))
      expected_sets <- if (is.list(sets)) as_list else by_label
      if (is.factor(sets)) expected_sets <- expected_sets[c("3", "1", "2")]
      expected_names <- if (is.list(sets)) c("top", "names", "mask", "4") else names(expected_sets)
      expect_identical(table$set, expected_names, label = family)
      for (i in seq_along(expected_sets)) {
        one <- quiet(corvel(P, expected_sets[[i]], family = family, alpha = 0.1, budget = budget,
                            uncalibrated = TRUE))
        label <- sprintf("%s, set %s", family, table$set[i])
        expect_identical(as.list(table[i, search_fields]), one[search_fields], label = label)
        expect_identical(table$TDP[i], one$TDP, label = label)
        expect_identical(table$completed[i], one$completed, label = label)
        expect_identical(table$size[i], one$size, label = label)
      }
    }
    # a matrix in place of the fit prepares it once, with the same results
    expect_identical(quiet(corvel_sets(P, as_list, family = family, alpha = 0.1, budget = budget,
                                       uncalibrated = TRUE))[, search_fields],
                     quiet(corvel_sets(fit, as_list, budget = budget))[, search_fields], label = family)
  }
  expect_identical(P, saved)
  expect_identical(attributes(corvel_sets(P, as_list))[c("family", "delta", "alpha", "budget")],
                   list(family = "simes", delta = 0L, alpha = 0.05, budget = 10000L))
})

test_that("bad sets are reported by name or position", {
  P <- sets_P
  cases <- list(
    list(sets = list(a = 1:3, b = c(1, NA)), msg = "in 'sets', set 2 (\"b\"): 'S' must not contain NA"),
    list(sets = list(ok = 1:3, far = 41L), msg = "in 'sets', set 2 (\"far\"): 'S' must hold column indices in 1..40"),
    list(sets = list(x = "nope"), msg = "in 'sets', set 1 (\"x\"): 'S' names columns that 'P' does not have: \"nope\""),
    list(sets = rep(1L, 39), msg = "a vector of cluster labels 'sets' must have length ncol(P) = 40; got length 39"),
    list(sets = rep(TRUE, 40), msg = "'sets' is a logical vector"),
    list(sets = matrix(1L, 2, 20), msg = "'sets' must be a list of sets or a vector of cluster labels")
  )
  for (case in cases) {
    expect_error(corvel_sets(P, case$sets), case$msg, fixed = TRUE, label = case$msg)
  }
  expect_identical(nrow(corvel_sets(P, rep(NA_integer_, 40))), 0L)
})

test_that("empty sets in a list give rows of size 0 and leave the other rows as they are", {
  P <- sets_P
  none <- which(P[1, ] < 0)
  sets <- list(top = order(P[1, ])[1:8], none = none, null = NULL, no_mask = rep(FALSE, 40),
               no_names = character(0), rest = 20:40)
  table <- corvel_sets(P, sets, sort = "none")
  expect_identical(table$set, names(sets))
  empty <- table[c(2:5), ]
  expect_identical(c(empty$size, empty$TD, empty$iter), rep(0L, 12L))
  expect_true(all(is.na(empty$TDP)))
  expect_true(all(empty$exact & empty$completed & !empty$stalled))
  fields <- setdiff(names(table), "seconds")
  expect_identical(table[c(1, 6), fields], corvel_sets(P, sets[c(1, 6)], sort = "none")[, fields], ignore_attr = "row.names")
  # corvel() itself still needs a set to bound
  expect_error(corvel(P, none), "'S' must select at least one hypothesis")
})

test_that("numeric labels 0 and NA are no cluster, as in the labels of brain_clusters()", {
  P <- sets_P
  labels <- rep(c(2, 0, 1, NA, 1), 8)
  table <- corvel_sets(P, labels, sort = "none")
  expect_identical(table$set, c("1", "2"))
  expect_identical(table$size, c(16L, 8L))
  as_na <- replace(labels, labels == 0, NA)
  fields <- setdiff(names(table), "seconds")
  expect_identical(table[, fields], corvel_sets(P, as_na, sort = "none")[, fields])
  # names are names, whatever they spell
  expect_identical(corvel_sets(P, as.character(labels), sort = "none")$set, c("0", "1", "2"))
})

test_that("numbers in sets are column numbers in a list and in a data frame alike", {
  P <- sets_P
  sets <- list(a = c(1L, 4L, 9L), b = 10:20)
  by_list <- corvel_sets(P, sets)
  long <- data.frame(set = rep(names(sets), lengths(sets)), gene = unlist(sets, use.names = FALSE))
  fields <- c("set", "size", "TD", "TD_heuristic")
  for (Q in list(unname(P), P)) {
    expect_identical(corvel_sets(Q, long)[, fields], by_list[, fields])
  }
  # digit names that are the column numbers themselves leave no doubt
  numbered <- P
  colnames(numbered) <- as.character(seq_len(40))
  expect_identical(corvel_sets(numbered, sets)[, fields], by_list[, fields])
  # with identifiers of digits, strings select by name
  entrez <- P
  colnames(entrez) <- as.character(100L + rev(seq_len(40)))
  by_name <- lapply(sets, function(s) colnames(entrez)[s])
  expect_identical(corvel_sets(entrez, by_name)[, fields], by_list[, fields])
  long$gene <- colnames(entrez)[long$gene]
  expect_identical(corvel_sets(entrez, long)[, fields], by_list[, fields])
  expect_error(corvel_sets(entrez, sets), "could be a column number or such an identifier")
})

test_that("a fit fixes family, delta and alpha, and says so when asked for others", {
  P <- sets_P
  fit <- corvel_fit(P, family = "Simes", delta = 1L, alpha = 0.1)
  expect_s3_class(fit, "corvel_fit")
  expect_identical(fit[c("family", "delta", "alpha", "B", "m")],
                   list(family = "simes", delta = 1L, alpha = 0.1, B = 100L, m = 40L))
  expect_identical(corvel(fit, 1:10), corvel(P, 1:10, delta = 1L, alpha = 0.1))
  # the same values, as passed or spelled otherwise, are accepted
  expect_identical(corvel(fit, 1:10, family = "SIMES", delta = 1, alpha = 0.1)$TD, corvel(fit, 1:10)$TD)
  cases <- list(
    list(args = list(family = "beta"), msg = "'family' is \"beta\" but the fit was prepared with family = \"simes\""),
    list(args = list(delta = 0L), msg = "'delta' is 0 but the fit was prepared with delta = 1"),
    list(args = list(alpha = 0.05), msg = "'alpha' is 0.05 but the fit was prepared with alpha = 0.1"),
    list(args = list(alpha = 2), msg = "'alpha' must be a single number in [0, 1)")
  )
  for (case in cases) {
    for (f in list(corvel, function(P, S, ...) corvel_sets(P, list(S), ...), function(P, S, ...) corvel_topk(P, 5, ...))) {
      expect_error(do.call(f, c(list(fit, 1:10), case$args)), case$msg, fixed = TRUE, label = case$msg)
    }
  }
  expect_output(print(fit), "40 hypotheses, B = 100 rows of P")
  expect_output(print(fit), "family \"simes\", delta 1; bounds with 90% confidence (alpha 0.1, B = 100 rows of P)", fixed = TRUE)
  expect_output(print(fit), "the prepared record holds [0-9.]+ KB beyond P")
})

test_that("a fit read back from a file is prepared again, and anything else is refused", {
  P <- sets_P
  fit <- corvel_fit(P, family = "higher.criticism")
  expected <- corvel(fit, 1:12, budget = 20L)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  back <- readRDS(file)
  expect_output(print(back), "not in memory")
  expect_identical(corvel(back, 1:12, budget = 20L), expected)
  expect_output(print(back), "the prepared record holds")
  expect_identical(corvel_sets(back, list(1:12), budget = 20L)$TD, expected$TD)

  broken <- list(
    structure(list(), class = "corvel_fit"),
    structure(list(P = P, family = "simes", delta = 0L, alpha = 0.05, core = 1), class = "corvel_fit"),
    structure(list(P = "P", family = "simes", delta = 0L, alpha = 0.05, core = new.env()), class = "corvel_fit")
  )
  for (bad in broken) {
    expect_error(corvel(bad, 1:3), "is not a fit made by corvel_fit()", fixed = TRUE)
  }
  # a pointer of another kind in a fit's place reaches the core's own check
  alien <- fit
  alien$core <- new.env()
  alien$core$ptr <- Corvel:::.corvel_prepare(P, "simes", 0L, 0.05)
  expect_identical(corvel(alien, 1:12, budget = 20L)$TD, corvel(P, 1:12, budget = 20L)$TD)
  expect_error(Corvel:::.corvel_search(new.env(), 1L, 1L, TRUE), "not a prepared Corvel problem", fixed = TRUE)
  expect_error(Corvel:::.corvel_search(fit$core$ptr, c(1L, 41L), 1L, TRUE), "in 1..40; got 41", fixed = TRUE)
})

test_that("a search stopped by a time limit returns control, and the fit stays usable", {
  ex <- Corvel::corvel_example
  treated <- ex$group == "treated"
  P <- pvalues_signflip(ex$X[treated, ] - ex$X[!treated, ], B = 400, seed = 2)
  fit <- corvel_fit(P, family = "beta")
  S <- order(P[1, ])[1:60]
  on.exit(setTimeLimit())
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 1, transient = TRUE)
  expect_error(corvel(fit, S, budget = 1e6L, patience = Inf), "reached elapsed time limit")
  setTimeLimit()
  # the search alone would run for minutes
  expect_lt(proc.time()[["elapsed"]] - started, 10)
  expect_identical(corvel(fit, S, budget = 3L), corvel(P, S, family = "beta", budget = 3L))
})

test_that("the progress bar shows only when asked for and there are more than a few sets", {
  P <- sets_P
  many <- as.list(1:12)
  expect_silent(corvel_sets(P, many))
  expect_output(corvel_sets(P, many, progress = TRUE), "100%")
  expect_silent(corvel_sets(P, many[1:5], progress = TRUE))
  expect_error(corvel_sets(P, many, progress = NA), "'progress' must be TRUE or FALSE", fixed = TRUE)
})

test_that("corvel_topk() takes a fit and gives what it gives on the matrix", {
  P <- sets_P
  fit <- corvel_fit(P, delta = 1L)
  expect_identical(corvel_topk(fit, K = 15), corvel_topk(P, K = 15, delta = 1L))
  expect_identical(nrow(corvel_topk(fit)), 40L)
})

test_that("sets searched on two threads give the serial table, and stalled searches stay honest", {
  P <- sets_P
  sets <- c(lapply(1:30, function(i) sort(unique(c(i, (i * 7) %% 40 + 1, (i * 13) %% 40 + 1)))),
            list(order(P[1, ])[1:25], 1:40))
  fields <- setdiff(names(corvel_sets(P, sets[1:2])), "seconds")
  for (family in c("simes", "higher.criticism", "beta")) {
    fit <- corvel_fit(P, family = family, alpha = 0.1)
    budget <- if (family == "beta") 20L else 400L
    serial <- corvel_sets(fit, sets, budget = budget, threads = 1L, patience = 5L)
    two <- corvel_sets(fit, sets, budget = budget, threads = 2L, patience = 5L)
    expect_identical(two[, fields], serial[, fields], label = family)
    full <- corvel_sets(fit, sets, budget = budget, threads = 2L, patience = Inf)
    # a stalled search stops early with a valid TD: never above the search
    # run to the budget, and exact only when it meets its own heuristic value
    expect_true(all(serial$iter <= full$iter), label = family)
    expect_true(all(serial$TD <= pmax(full$TD, full$TD_heuristic)), label = family)
    expect_identical(serial$exact, serial$TD == serial$TD_heuristic)
    expect_false(any(serial$completed & serial$Queue > 0L))
  }
  one <- corvel(P, order(P[1, ])[1:25], family = "higher.criticism", alpha = 0.1, budget = 400L, patience = 5L)
  expect_identical(one[c("TD", "TD_heuristic", "iter", "Queue")],
                   as.list(corvel_sets(P, list(order(P[1, ])[1:25]), family = "higher.criticism", alpha = 0.1,
                                       budget = 400L, patience = 5L)[1, c("TD", "TD_heuristic", "iter", "Queue")]))
  if (one$stalled) expect_match(capture.output(print(one)), "without progress \\(patience 5\\)", all = FALSE)
  expect_identical(corvel_sets(P, list(order(P[1, ])[1:25]), family = "higher.criticism", alpha = 0.1,
                               budget = 400L, patience = 5L)$stalled, one$stalled)
  expect_error(corvel(P, 1:3, patience = 0), "'patience' must be a single whole number of at least 1, Inf, or NULL")
  # the default patience follows the family, of the fit when given one
  beta <- corvel_fit(P, family = "beta", alpha = 0.1)
  expect_identical(c(corvel(P, 1:3)$patience, corvel(P, 1:3, family = "beta")$patience,
                     corvel(beta, 1:3, budget = 0L)$patience, corvel(P, 1:3, patience = 7)$patience),
                   c(1000L, 100L, 100L, 7L))
})

test_that("the advice printed for a search that stopped short follows why it stopped", {
  P <- sets_P
  fit <- corvel_fit(P, family = "higher.criticism", alpha = 0.1)
  sets <- list(top = order(P[1, ])[1:25], all = 1:40, three = 1:3)
  stalled <- corvel_sets(fit, sets, budget = 400L, patience = 5L)
  at_budget <- corvel_sets(fit, sets, budget = 3L, patience = Inf)
  expect_true(all(stalled$stalled & !stalled$exact))
  expect_true(all(!at_budget$stalled & !at_budget$exact & at_budget$iter == 3L))
  # a stalled search stopped before its budget: a larger one repeats it
  fields <- c("TD", "TD_heuristic", "iter", "Queue", "stalled")
  expect_identical(corvel_sets(fit, sets, budget = 40000L, patience = 5L)[, fields], stalled[, fields])
  budget_advice <- "a larger 'budget' may narrow the gap"
  stalled_advice <- "a larger 'budget' alone gives the same result"
  # printed lines are wrapped to the console's width
  printed <- function(x) gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))
  out <- printed(stalled)
  expect_match(out, "3 searches stopped without progress (patience 5) before the budget", fixed = TRUE)
  expect_match(out, stalled_advice, fixed = TRUE)
  expect_no_match(out, budget_advice, fixed = TRUE)
  out <- printed(at_budget)
  expect_match(out, "3 searches stopped at the budget of 3 iterations: a larger 'budget' may narrow the gap", fixed = TRUE)
  expect_no_match(out, stalled_advice, fixed = TRUE)
  expect_no_match(printed(corvel_sets(P, sets)), "TD below TD_heuristic")
  # one set, printed and summarised
  for (case in list(list(res = corvel(fit, sets$top, budget = 400L, patience = 5L), says = stalled_advice, not = budget_advice),
                    list(res = corvel(fit, sets$top, budget = 3L, patience = Inf), says = budget_advice, not = stalled_advice),
                    list(res = corvel(fit, sets$top, budget = 0L), says = "a 'budget' above 0 runs the search", not = stalled_advice))) {
    for (out in list(printed(case$res), paste(summary(case$res)$statement, collapse = " "))) {
      expect_match(out, case$says, fixed = TRUE)
      expect_no_match(out, case$not, fixed = TRUE)
    }
  }
})
