# Observed p-values `obs` followed by 19 permutation rows that all hold 0.05.
# With B = 20 and alpha = 0.05 the calibrated lambda of a set J is the
# smallest of the 20 row minima over J. For delta = 0, 19 of them equal
# min_k 0.05 / k = 0.05 / |J|, so J is rejected exactly when the observed row
# minimum is at most that: the local test of J is Simes' test at level
# 0.05, reject J when its k-th smallest observed p-value is <= 0.05 k / |J|.
# For delta = 1 they equal min_{k >= 2} 0.05 / (k - 1) = 0.05 / (|J| - 1),
# and J is rejected when its k-th smallest p-value is <= 0.05 (k - 1) / (|J| - 1)
# for some k >= 2; a single hypothesis is never rejected.
# TD(S) is the smallest |S \ J| over the sets J that are not rejected.
simes_fixture <- function(obs) {
  P <- rbind(obs, matrix(0.05, 19, length(obs)), deparse.level = 0)
  colnames(P) <- c("a", "b", "c")
  P
}

test_that("corvel() gives the closed-testing bounds of small fixtures", {
  # A = (0.001, 0.004, 0.2), delta 0: every set holding 1 or 2 is rejected
  #   (0.001 and 0.004 are <= 0.05 / 3); {3} is not (0.2 > 0.05). Candidate
  #   sets: {} and {3}.
  # B = (0.001, 0.04, 0.2), delta 0: sets holding 1 are rejected, and so is
  #   {2} (0.04 <= 0.05); {3} and {2, 3} (0.04 > 0.025, 0.2 > 0.05) are not.
  #   Candidate sets: {}, {3}, {2, 3}.
  # C = (0.001, 0.002, 0.2), delta 1: {1, 2, 3} is rejected (0.002 <= 0.025),
  #   {1, 2} too (0.002 <= 0.05), but {1, 3} and {2, 3} (0.2 > 0.05) and all
  #   singletons are not.
  A <- c(0.001, 0.004, 0.2)
  B <- c(0.001, 0.04, 0.2)
  C <- c(0.001, 0.002, 0.2)
  cases <- list(
    list(obs = A, delta = 0L, S = 1:3, TD = 2L), list(obs = A, delta = 0L, S = 1:2, TD = 2L),
    list(obs = A, delta = 0L, S = 2:3, TD = 1L), list(obs = A, delta = 0L, S = 3L, TD = 0L),
    list(obs = B, delta = 0L, S = 1:3, TD = 1L), list(obs = B, delta = 0L, S = 1:2, TD = 1L),
    list(obs = B, delta = 0L, S = 2L, TD = 0L), list(obs = B, delta = 0L, S = 1L, TD = 1L),
    list(obs = C, delta = 0L, S = 1:3, TD = 2L), list(obs = C, delta = 1L, S = 1:3, TD = 1L),
    list(obs = C, delta = 1L, S = 1:2, TD = 1L), list(obs = C, delta = 1L, S = 1L, TD = 0L)
  )
  for (case in cases) {
    label <- sprintf("obs (%s), delta %d, S {%s}", toString(case$obs), case$delta, toString(case$S))
    res <- corvel(simes_fixture(case$obs), case$S, delta = case$delta)
    expect_s3_class(res, "corvel")
    expect_identical(res$TD, case$TD, label = label)
    expect_equal(res$TDP, case$TD / length(case$S), label = label)
    expect_identical(res[c("size", "completed")], list(size = length(case$S), completed = TRUE), label = label)
  }
  res <- corvel(simes_fixture(B), 1:3)
  expect_identical(res[c("family", "delta", "alpha", "budget", "B")],
                   list(family = "simes", delta = 0L, alpha = 0.05, budget = 10000L, B = 20L))
  expect_equal(res$level, 1 / 20)
})

test_that("S as indices, logical mask or column names selects the same set", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  expected <- corvel(P, c(1L, 3L))
  expect_identical(expected$TD, 1L)
  for (S in list(c(3, 1), c(TRUE, FALSE, TRUE), c("c", "a"))) {
    expect_identical(corvel(P, S), expected, label = deparse(S))
  }
})

test_that("family names match case-insensitively and reach the core in lower case", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  expect_identical(corvel(P, 1:3, family = "SiMeS"), corvel(P, 1:3))
  res <- corvel(P, 1:3, family = "Higher.Criticism")
  expect_identical(res$family, "higher.criticism")
  expect_identical(res[c("TD", "iter")], corvel(P, 1:3, family = "higher.criticism")[c("TD", "iter")])
})

test_that("a double P is passed on without a copy, an integer P is converted", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  tracemem(P)
  on.exit(untracemem(P))
  expect_silent(corvel(P, 1:3))
  untracemem(P)

  set.seed(3)
  Pint <- matrix(rbinom(40 * 5, 1, 0.6), 40, 5)
  Pint[1, ] <- c(0L, 0L, 1L, 1L, 0L)
  Pdbl <- Pint
  storage.mode(Pdbl) <- "double"
  expect_identical(corvel(Pint, 1:5, alpha = 0.1), corvel(Pdbl, 1:5, alpha = 0.1))
  expect_true(is.integer(Pint))
})

test_that("invalid arguments stop with a message naming the argument", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  Pnames2 <- P
  colnames(Pnames2) <- c("a", "a", "c")
  cases <- list(
    list(list(P = "x"), "'P' must be a numeric matrix \\(double or integer\\); got \"x\""),
    list(list(P = c(0.1, 0.2)), "'P' must be a numeric matrix"),
    list(list(P = P > 0.5), "'P' must be a numeric matrix .*a logical matrix"),
    list(list(P = as.data.frame(P)), "'P' must be a numeric matrix .*class \"data.frame\""),
    list(list(P = P[0, ]), "'P' must have at least one row"),
    list(list(P = replace(P, 7, NA)), "'P' must not contain NA or NaN values: it has 1, the first in row 7, column 1 \\(\"a\"\\)"),
    list(list(P = replace(P, c(45, 22), NaN)), "it has 2, the first in row 2, column 2 \\(\"b\"\\)"),
    list(list(P = unname(replace(P, 60, NA))), "it has 1, the first in row 20, column 3$"),
    list(list(P = replace(P, 7, 1.5)), "'P' must hold p-values in \\[0, 1\\]; its values range over \\[0.001, 1.5\\]"),
    list(list(P = replace(P, 7, -0.1)), "'P' must hold p-values in \\[0, 1\\]"),
    list(list(S = c(1, 4)), "'S' must hold column indices in 1..3; got 4"),
    list(list(S = c(1, 0)), "'S' must hold column indices in 1..3; got 0"),
    list(list(S = 1.5), "'S' must hold whole column numbers; got 1.5"),
    list(list(S = c(1, NA)), "'S' must not contain NA"),
    list(list(S = c(2, 1, 2)), "'S' must not select a hypothesis twice; repeated: 2"),
    list(list(S = c("a", "c", "a")), "'S' must not select a hypothesis twice; repeated: \"a\""),
    list(list(S = integer(0)), "'S' must select at least one hypothesis"),
    list(list(S = c(FALSE, FALSE, FALSE)), "'S' must select at least one hypothesis"),
    list(list(S = TRUE), "a logical 'S' must have length ncol\\(P\\) = 3; got length 1"),
    list(list(S = c("a", "d")), "'S' names columns that 'P' does not have: \"d\""),
    list(list(P = unname(P), S = "a"), "'S' holds column names but 'P' has none"),
    list(list(P = Pnames2, S = "a"), "'S' names columns whose name occurs more than once in colnames\\(P\\): \"a\""),
    list(list(S = list(1)), "'S' must be column indices, a logical vector .*class \"list\""),
    list(list(family = "bogus"), "'family' must be one of \"simes\", \"aorc\", \"beta\", \"higher.criticism\", \"numerical\"; got \"bogus\""),
    list(list(family = c("simes", "beta")), "'family' must be a single string"),
    list(list(family = NA_character_), "'family' must be a single string"),
    list(list(family = 1), "'family' must be a single string"),
    list(list(delta = -1L), "'delta' must be a single non-negative whole number; got -1"),
    list(list(delta = 1.5), "'delta' must be a single non-negative whole number; got 1.5"),
    list(list(delta = NA), "'delta' must be a single non-negative whole number; got NA"),
    list(list(delta = 0:1), "'delta' must be a single non-negative whole number; got 0, 1"),
    list(list(delta = "1"), "'delta' must be a single non-negative whole number"),
    list(list(alpha = 1), "'alpha' must be a single number in \\[0, 1\\); got 1"),
    list(list(alpha = -0.1), "'alpha' must be a single number in \\[0, 1\\); got -0.1"),
    list(list(alpha = NaN), "'alpha' must be a single number in \\[0, 1\\); got NaN"),
    list(list(alpha = NA_real_), "'alpha' must be a single number in \\[0, 1\\); got NA"),
    list(list(alpha = c(0.05, 0.1)), "'alpha' must be a single number"),
    list(list(alpha = "0.05"), "'alpha' must be a single number"),
    list(list(budget = -1L), "'budget' must be a single non-negative whole number; got -1"),
    list(list(budget = 2.5), "'budget' must be a single non-negative whole number"),
    list(list(budget = Inf), "'budget' must be a single non-negative whole number; got Inf"),
    list(list(budget = 3e9), "'budget' must be a single non-negative whole number"),
    list(list(threads = 0L), "'threads' must be a single whole number of at least 1; got 0"),
    list(list(threads = 1.5), "'threads' must be a single whole number of at least 1; got 1.5"),
    list(list(threads = NA), "'threads' must be a single whole number of at least 1; got NA"),
    list(list(threads = 1:2), "'threads' must be a single whole number of at least 1; got 1, 2")
  )
  for (case in cases) {
    args <- utils::modifyList(list(P = P, S = 1:3), case[[1]])
    expect_error(do.call(corvel, args), case[[2]], label = case[[2]])
  }
  # the session goes on: a valid call still returns the right bound
  expect_identical(corvel(P, 1:3)$TD, 1L)
})

test_that("messages about a likely slip say how to fix it, and the fix works", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  # alpha given in percent
  for (alpha in c(1, 5, 99.5)) {
    expect_error(corvel(P, 1:3, alpha = alpha),
                 sprintf("got %s; for a level of %s%%, use alpha = %s", alpha, alpha, alpha / 100),
                 fixed = TRUE, label = alpha)
  }
  for (alpha in c(100, 250, -5)) {
    expect_error(corvel(P, 1:3, alpha = alpha), paste0("\\[0, 1\\); got ", alpha, "$"), label = alpha)
  }
  # negative indices: the message shows code that selects the complement
  for (S in list(-1L, c(-3, -1), c(2, -3, -3))) {
    msg <- tryCatch(corvel(P, S), error = conditionMessage)
    expect_match(msg, "excluding columns is not supported", fixed = TRUE, label = toString(S))
    fix <- sub(".*use S = ", "", msg)
    kept <- eval(parse(text = fix), list(P = P))
    expect_identical(as.integer(kept), setdiff(1:3, -S[S < 0]), label = toString(S))
  }
  # a factor: its level codes are not its labels
  f <- factor(c("c", "a"))
  expect_error(corvel(P, f), "'S' is a factor.*as.character\\(S\\).*as.integer\\(as.character\\(S\\)\\)")
  expect_error(corvel_sets(P, list(f)), "in 'sets', set 1: 'S' is a factor")
  expect_identical(corvel(P, as.character(f)), corvel(P, c(1L, 3L)))
  expect_identical(corvel(P, as.integer(as.character(factor(c(3, 1))))), corvel(P, c(1L, 3L)))
})

test_that("the numerical family is refused unless asked for, and then says it has no error guarantee", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  refusal <- "family \"numerical\" carries no error guarantee.*uncalibrated = TRUE"
  expect_error(corvel(P, 1:3, family = "Numerical"), refusal)
  expect_error(corvel_fit(P, family = "numerical"), refusal)
  expect_error(corvel_sets(P, list(1:3), family = "numerical"), refusal)
  expect_error(corvel_topk(P, family = "numerical"), refusal)
  expect_error(corvel(P, 1:3, family = "numerical", uncalibrated = NA), "'uncalibrated' must be TRUE or FALSE")
  expect_warning(res <- corvel(P, 1:3, family = "Numerical", uncalibrated = TRUE), "not calibrated.*no error guarantee")
  # Its constant lambda rejects every set of more than delta hypotheses, so
  # it claims all of S where the simes bound is 1.
  expect_identical(res$TD, 3L)
  fit <- suppressWarnings(corvel_fit(P, family = "numerical", uncalibrated = TRUE))
  note <- "not calibrated on P: these bounds carry no error guarantee"
  printed <- list(res, fit, corvel_sets(fit, list(1:3)), corvel_topk(fit, K = 2))
  for (x in printed) expect_match(paste(capture.output(print(x)), collapse = " "), note, label = class(x)[1])
  expect_no_match(paste(capture.output(print(corvel(P, 1:3))), collapse = "\n"), note)
})

test_that("\"aorc\" warns when its calibrated lambda is 0, from every entry point, once", {
  # Rows of 0.05 only: each one's aorc lambda is 0 (its largest p-value is
  # below 1), so the calibrated lambda is 0 and only an observed p-value of
  # exactly 0 can be rejected.
  continuous <- simes_fixture(c(0.001, 0.04, 0.2))
  # A p-value of 1 in every permutation row keeps their lambdas above 0; the
  # observed row's is 0, so with 40 rows (two rejected at alpha = 0.05) the
  # calibrated lambda is that of the permutation rows.
  with_ones <- replace(continuous[c(1:20, 2:20, 2), ], cbind(2:40, 3), 1)
  calls <- list(
    corvel = function(P) corvel(P, 1:3, family = "aorc"),
    corvel_fit = function(P) corvel_fit(P, family = "AORC"),
    corvel_sets = function(P) corvel_sets(P, list(1:3, 1:2), family = "aorc"),
    corvel_topk = function(P) corvel_topk(P, K = 3, family = "aorc")
  )
  for (name in names(calls)) {
    seen <- character(0)
    withCallingHandlers(calls[[name]](continuous), warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(seen, 1L)
    expect_match(seen, "calibrated lambda of family \"aorc\" is 0.*TD is 0 for every set without one", label = name)
    expect_silent(calls[[name]](with_ones))
  }
  expect_identical(suppressWarnings(corvel(continuous, 1:3, family = "aorc"))$TD, 0L)
  expect_identical(corvel(with_ones, 1:3, family = "aorc")$TD, 1L)
  # an observed p-value of exactly 0 is still rejected, as the warning says
  expect_identical(suppressWarnings(corvel(replace(continuous, 1, 0), 1:3, family = "aorc"))$TD, 1L)
})

test_that("print shows the bound, the level and how the search ended", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  out <- capture.output(res <- print(corvel(P, 1:3)))
  expect_s3_class(res, "corvel")
  expect_match(out, "family \"simes\", delta 0; TD with 95% confidence (alpha 0.05, B = 20 rows of P)", fixed = TRUE, all = FALSE)
  expect_match(out, "set size 3", all = FALSE)
  expect_match(out, "TD +1$", all = FALSE)
  expect_match(out, "TDP +0.3333$", all = FALSE)
  expect_match(out, "search completed in 0 iterations: TD is the exact closed-testing bound", all = FALSE)
  expect_match(capture.output(print(corvel(P, 1:3, search = "plain"))),
               "search completed in 1 iteration: TD is the exact closed-testing bound", all = FALSE)

  # The higher-criticism search needs more than two iterations on this fixture.
  stopped <- corvel(P, 1:3, family = "higher.criticism", budget = 2L)
  expect_false(stopped$completed)
  expect_true(stopped$Queue > 0L && stopped$TD <= stopped$TD_heuristic)
  expect_match(capture.output(print(stopped)),
               sprintf("stopped at the budget of 2 iterations with %d nodes left: TD is valid .* TD_heuristic = %d",
                       stopped$Queue, stopped$TD_heuristic), all = FALSE)

  unsearched <- corvel(P, 1:3, family = "higher.criticism", budget = 0L)
  expect_false(unsearched$completed)
  expect_lt(unsearched$TD, unsearched$TD_heuristic)
  expect_false(unsearched$exact)
  expect_match(capture.output(print(unsearched)), "search not run \\(budget 0\\): TD is valid", all = FALSE)
  # the sharper heuristic meets the root's bound: exact without a search
  certified <- corvel(P, 1:3, budget = 0L)
  expect_identical(certified[c("TD", "TD_heuristic", "completed", "exact")],
                   list(TD = 1L, TD_heuristic = 1L, completed = FALSE, exact = TRUE))
  expect_match(capture.output(print(certified)),
               "search not run \\(budget 0\\), but TD equals TD_heuristic: TD is the exact closed-testing bound", all = FALSE)
})

test_that("summary() says what the bound means and whether it is exact", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  cases <- list(
    list(res = corvel(P, 1:3), says = c("With 95% confidence \\(alpha 0.05, B = 20 rows of P\\), at least",
                                        "at least 1 of the 3 hypotheses in the set are true discoveries", "TDP >= 0.3333",
                                        "simultaneously", "exact closed-testing bound: the search completed")),
    list(res = corvel(P, 1:3, budget = 0L), says = c("at least 1 of the 3", "exact closed-testing bound: TD equals TD_heuristic")),
    list(res = corvel(P, 1:3, family = "higher.criticism", budget = 2L),
         says = c("no true discovery can be claimed among the 3 hypotheses in the set: TD = 0",
                  "valid but may be below the exact closed-testing bound, which is at most TD_heuristic = 1",
                  "stopped at its budget of 2 iterations")),
    list(res = corvel(P, 1:3, family = "higher.criticism", budget = 0L), says = "was not run \\(budget 0\\)"),
    list(res = corvel(P, 3L), says = "among the 1 hypothesis in"),
    # 39 rows at alpha 0.1: 3 rejected, a level of 3 / 39 below alpha
    list(res = corvel(P[c(1, 1:19, 1:19), ], 1:3, alpha = 0.1),
         says = "With 90% confidence \\(alpha 0.1; with B = 39 rows of P the test's level is 0.07692\\), at least"),
    list(res = suppressWarnings(corvel(P, 1:3, family = "numerical", uncalibrated = TRUE)),
         says = c("not calibrated on P", "TD = 3 carries no error guarantee"), not = "confidence")
  )
  for (case in cases) {
    res <- case$res
    sm <- summary(res)
    expect_s3_class(sm, "summary.corvel")
    expect_identical(sm[c("TD", "TDP", "size", "exact", "completed", "level")], res[c("TD", "TDP", "size", "exact", "completed", "level")])
    expect_equal(sm$confidence, 1 - res$level)
    out <- paste(capture.output(expect_invisible(print(sm))), collapse = " ")
    label <- sprintf("%s, TD %d of %d, budget %d", res$family, res$TD, res$size, res$budget)
    for (says in case$says) expect_match(out, says, label = label)
    for (not in case$not) expect_no_match(out, not, label = label)
  }
})

test_that("as.data.frame() of a result is one row of a corvel_sets() table, and the tables stay data frames", {
  P <- simes_fixture(c(0.001, 0.04, 0.2))
  # the columns of a table with no statistic and no genes rejected one by
  # one, in the order of the sets
  table <- corvel_sets(P, list(two = 2:3, all = 1:3, stopped = 1:3), budget = 0L, sort = "none", rejected = FALSE)
  row <- as.data.frame(corvel(P, 1:3, budget = 0L), set = "all")
  expect_identical(class(row), "data.frame")
  expect_identical(names(row), names(table))
  expect_identical(vapply(row, class, ""), vapply(table, class, ""))
  expect_identical(row[, names(row) != "seconds"], as.data.frame(table)[2, names(row) != "seconds"], ignore_attr = "row.names")
  expect_true(is.na(row$seconds))
  both <- rbind(as.data.frame(table), as.data.frame(corvel(P, 1L)))
  expect_identical(both$set, c("two", "all", "stopped", "S"))
  expect_identical(both$TD, c(0L, 1L, 1L, 1L))
  expect_identical(rownames(as.data.frame(corvel(P, 1L), row.names = "first")), "first")
  expect_error(as.data.frame(corvel(P, 1L), set = 1), "'set' must be a single string")

  # the tables' own classes are dropped, their columns kept
  top <- corvel_topk(P, K = 3)
  for (x in list(table, top)) {
    plain <- as.data.frame(x)
    expect_identical(class(plain), "data.frame")
    expect_identical(as.list(plain), as.list(x))
    expect_identical(nrow(plain), nrow(x))
  }
})

test_that("the sharper and the plain search agree where both are exact, and 'search' is checked", {
  ex <- Corvel::corvel_example
  treated <- ex$group == "treated"
  P <- pvalues_signflip(ex$X[treated, ] - ex$X[!treated, ], B = 200, seed = 4)
  fit <- corvel_fit(P)
  for (S in list(order(P[1, ])[1:25], ex$effects, c(ex$effects[1:10], 101:120))) {
    plain <- corvel(fit, S, search = "plain")
    sharp <- corvel(fit, S)
    expect_identical(sharp$search, "sharp")
    expect_lte(sharp$TD_heuristic, plain$TD_heuristic)
    expect_lte(sharp$iter, plain$iter)
    if (plain$exact && sharp$exact) expect_identical(sharp$TD, plain$TD)
    expect_identical(plain$exact, plain$TD == plain$TD_heuristic)
  }
  expect_error(corvel(P, 1:3, search = "fast"), "'search' must be \"sharp\" or \"plain\"; got \"fast\"", fixed = TRUE)
})

test_that("results are the same on one and two threads, the default taken from the option", {
  set.seed(13)
  m <- 90
  P <- matrix(round(runif(120 * m), 2), 120, m)  # ties in every row
  P[1, 1:15] <- P[1, 1:15] / 500
  S <- c(1:20, 60:70)
  fields <- c("TD", "TD_heuristic", "TDP", "iter", "Queue")
  for (family in c("simes", "beta", "higher.criticism")) {
    one <- corvel(P, S, family = family, budget = 30, threads = 1)
    two <- corvel(P, S, family = family, budget = 30, threads = 2)
    expect_identical(two[fields], one[fields], label = family)
    fit <- corvel_fit(P, family = family, threads = 2)
    expect_identical(corvel(fit, S, budget = 30, threads = 1)[fields], one[fields], label = family)
    sets <- corvel_sets(fit, list(S, 1:5), budget = 30, threads = 2, progress = FALSE)
    expect_identical(sets$TD[1], one$TD, label = family)
  }
  old <- options(Corvel.threads = 0)
  on.exit(options(old))
  expect_error(corvel(P, S), "'threads' must be a single whole number of at least 1; got 0")
  options(Corvel.threads = 2)
  expect_identical(corvel(P, S, budget = 30)[fields], corvel(P, S, budget = 30, threads = 1)[fields])
})
